"""The ring is released on its own thread, whoever keeps the frames of a
failed call: an exception kept in a reference cycle holds every frame it
passed through, and the collector may free that cycle on any thread (the one
whose allocation ran it). A ring released elsewhere cannot be torn down, and
its descriptors and mappings would stay for the life of the process."""

import asyncio
import gc
import sys
import threading

import pytest

from descriptors import io_uring_fds
from palvek_uring import UringDriver

CALLS = {
    "open": lambda d, tmp: d.open(tmp / "missing"),
    "read": lambda d, tmp: d.read(-1, 0, 10),
    "write": lambda d, tmp: d.write(-1, 0, b"x"),
    "fsync": lambda d, tmp: d.fsync(-1),
    "statx": lambda d, tmp: d.statx(tmp / "missing"),
    "unlink": lambda d, tmp: d.unlink(tmp / "missing"),
    "rename": lambda d, tmp: d.rename(tmp / "missing", tmp / "other"),
    "read_file": lambda d, tmp: d.read_file(tmp / "missing"),
    "write_file": lambda d, tmp: d.write_file(tmp / "no" / "such", b"x"),
    "read_files": lambda d, tmp: _drain(d.read_files([tmp / "ok", "bad\0name"])),
}


async def _drain(items):
    return [item async for item in items]


def _handling_fails(size, got):
    raise MemoryError("no room for the next read")


@pytest.mark.parametrize("slots", [None, 0])
@pytest.mark.parametrize("call", [*CALLS, "completion handling"])
def test_a_failed_call_kept_in_a_cycle_leaves_the_ring_to_its_thread(
    tmp_path, monkeypatch, call, slots
):
    (tmp_path / "ok").write_bytes(b"fine")
    calls = dict(CALLS)
    if call == "completion handling":
        # A failure inside the dispatch reaches the caller with the frames of
        # the transitions it passed through.
        (tmp_path / "big").write_bytes(bytes(1 << 20))
        monkeypatch.setattr("palvek_uring._slots.next_read_size", _handling_fails)
        monkeypatch.setattr("palvek_uring._driver.next_read_size", _handling_fails)
        calls[call] = lambda d, tmp: d.read_file(tmp / "big")
    unraisable = []
    before = io_uring_fds()

    async def main():
        async with UringDriver(slots=slots) as driver:
            try:
                await calls[call](driver, tmp_path)
            except (OSError, ValueError, MemoryError) as exc:
                kept = [exc]
                kept.append(kept)  # the frame that caught it is in its traceback

    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    gc.disable()
    try:
        asyncio.run(main())
        elsewhere = threading.Thread(target=gc.collect)
        elsewhere.start()
        elsewhere.join()
    finally:
        gc.enable()
        sys.unraisablehook = hook
    assert [str(u.exc_value) for u in unraisable] == []
    assert io_uring_fds() == before
