"""A write cancelled after the kernel took part of its data says what it
wrote: a short count, the cancellation landing at the caller's next
suspension point, every byte the reader gets counted."""

import asyncio
import os
import threading
import time

import pytest

import palvek_uring
from driver_support import LOOPS, content

pytestmark = pytest.mark.asyncio_only


BIG = 4 << 20


class Drainer(threading.Thread):
    """Reads a pipe to its end, `piece` bytes every millisecond."""

    def __init__(self, fd, piece):
        super().__init__(daemon=True)
        self.fd, self.piece, self.got = fd, piece, bytearray()

    def run(self):
        while chunk := os.read(self.fd, self.piece):
            self.got += chunk
            time.sleep(0.001)


async def cancelled_write(f, data, after):
    """The count a write of `data` returns when cancelled `after` seconds in
    (0 when it raised), and whether the task went on past its next await."""
    outcome = {"count": 0, "went on": False}

    async def writer():
        outcome["count"] = await f.write(data)
        await asyncio.sleep(0)
        outcome["went on"] = True

    task = asyncio.ensure_future(writer())
    await asyncio.sleep(after)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return outcome["count"], outcome["went on"]


# (mode, open()'s text arguments, the data): for text, what the count says
# is characters written whole, also where one encodes as several bytes and
# a line end is translated to two.
KINDS = {
    "binary": ("wb", {}, content(BIG)),
    "text": ("w", {"encoding": "ascii"}, content(BIG).hex()[:BIG]),
    "text-translated": ("w", {"encoding": "utf-8", "newline": "\r\n"}, "añú\n€" * (BIG // 8)),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("drained", ["slowly", "never"])
def test_cancelled_pipe_write_counts_every_byte(run_driver, kind, drained):
    mode, kwargs, data = KINDS[kind]
    r, w = os.pipe()
    drainer = Drainer(r, 16384)
    if drained == "slowly":
        drainer.start()

    async def body(driver):
        async with palvek_uring.open(w, mode, driver=driver, **kwargs) as f:
            # The close that ends the block has nothing left to write, so it
            # does not wait for a reader that never comes.
            return await cancelled_write(f, data, 0.05)

    try:
        count, went_on = run_driver(body)
        if drained == "never":
            drainer.start()
        drainer.join(10)
    finally:
        os.close(r)
    assert not went_on, "the cancellation did not land at the next suspension point"
    assert 0 < count < len(data)
    if mode == "wb":
        assert drainer.got == data[:count]
    else:
        whole = data[:count].replace("\n", kwargs.get("newline") or "\n").encode(kwargs["encoding"])
        # Past the characters written whole, at most a part of the next one.
        assert drainer.got.startswith(whole)
        assert len(drainer.got) - len(whole) < len(data[count].encode(kwargs["encoding"])) + 1
