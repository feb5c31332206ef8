import asyncio
import errno
import os

import _uring
from driver_support import gather, timeout

CHUNK = 64
OPERATIONS = 300


class RingDriver:
    """Drives a Ring from an asyncio loop the way palvek does: the eventfd wakes a reader
    that drains it and reaps, futures are keyed by user_data, and everything pushed during
    one loop tick goes to the kernel with a single submit() at the next."""

    def __init__(self, ring):
        self.ring = ring
        self.loop = asyncio.get_running_loop()
        self.futures = {}
        self.flush_scheduled = False
        self.loop.add_reader(ring.eventfd, self.on_completions)

    def close(self):
        self.loop.remove_reader(self.ring.eventfd)

    def schedule_flush(self):
        if not self.flush_scheduled:
            self.flush_scheduled = True
            self.loop.call_soon(self.flush)

    def flush(self):
        self.flush_scheduled = False
        self.ring.submit()

    def on_completions(self):
        self.ring.drain_eventfd()
        for user_data, result, payload in self.ring.reap():
            self.futures.pop(user_data).set_result((result, payload))
        if self.futures:
            # Completions the kernel could not post while the ring was full arrive with
            # the next io_uring_enter.
            self.schedule_flush()

    def track(self, user_data):
        future = self.loop.create_future()
        self.futures[user_data] = future
        self.schedule_flush()
        return future

    def read(self, fd, offset, length):
        return self.track(self.ring.submit_read(fd, offset, length))

    def write(self, fd, offset, data):
        return self.track(self.ring.submit_write(fd, offset, data))

    def fsync(self, fd, datasync):
        return self.track(self.ring.submit_fsync(fd, datasync=datasync))

    def close_fd(self, fd):
        return self.track(self.ring.submit_close(fd))


async def one_operation(driver, i, source_fd, source, target_fd, written):
    offset = i * CHUNK
    match i % 4:
        case 0:
            expected = source[offset : offset + CHUNK]
            assert await driver.read(source_fd, offset, CHUNK) == (CHUNK, expected)
        case 1:
            data = written[offset : offset + CHUNK]
            assert await driver.write(target_fd, offset, data) == (CHUNK, None)
            assert await driver.read(target_fd, offset, CHUNK) == (CHUNK, data)
        case 2:
            assert await driver.fsync(target_fd, datasync=i % 8 == 2) == (0, None)
        case 3:
            assert await driver.close_fd(-1) == (-errno.EBADF, None)


def test_driver_completes_hundreds_of_mixed_operations(tmp_path):
    source = os.urandom(OPERATIONS * CHUNK)
    written = os.urandom(OPERATIONS * CHUNK)
    (tmp_path / "source.bin").write_bytes(source)
    source_fd = os.open(tmp_path / "source.bin", os.O_RDONLY)
    target_fd = os.open(tmp_path / "target.bin", os.O_RDWR | os.O_CREAT, 0o644)

    async def main():
        ring = _uring.Ring(32)
        driver = RingDriver(ring)
        try:
            async with timeout(20):
                await gather(
                    *(
                        one_operation(driver, i, source_fd, source, target_fd, written)
                        for i in range(OPERATIONS)
                    )
                )
        finally:
            driver.close()
        assert ring.inflight == 0 and not driver.futures

    try:
        asyncio.run(main())
        for i in range(1, OPERATIONS, 4):
            assert os.pread(target_fd, CHUNK, i * CHUNK) == written[i * CHUNK : (i + 1) * CHUNK]
    finally:
        os.close(source_fd)
        os.close(target_fd)
