"""Typed use of _uring that the stub must accept under mypy --strict."""

import os
import select
import stat

import _uring

CURRENT_POSITION = 2**64 - 1


def read_head(path: str, size: int = 4096) -> bytes:
    ring = _uring.Ring(entries=64)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        read_id: int = ring.submit_read(fd, 0, size)
        stat_id = ring.submit_fstatx(fd=fd)
        ring.submit()
        data = b""
        while ring.inflight:
            select.select([ring.eventfd], [], [])
            ring.drain_eventfd()
            for user_data, result, payload in ring.reap():
                if result < 0:
                    raise OSError(-result, os.strerror(-result), path)
                if user_data == read_id and isinstance(payload, bytes):
                    data = payload
                elif user_data == stat_id and isinstance(payload, tuple):
                    mode, _ino, _dev, _nlink, _uid, _gid, file_size, *_rest = payload
                    assert stat.S_ISREG(mode) and file_size >= 0
        return data
    finally:
        os.close(fd)


def queue_everything(ring: _uring.Ring, directory: str, fd: int) -> list[int]:
    ids = [
        ring.submit_write(fd, CURRENT_POSITION, b"appended"),
        ring.submit_writev(fd, 0, [b"a", b"b"]),
        ring.submit_writev(fd, 0, (b"tuple", b"too")),
        ring.submit_fsync(fd),
        ring.submit_fsync(fd, datasync=True),
        ring.submit_ftruncate(fd, 0),
        ring.submit_open(os.path.join(directory, "x"), os.O_RDONLY, 0),
        ring.submit_statx(directory),
        ring.submit_statx(directory, follow=False),
        ring.submit_mkdir(os.path.join(directory, "d")),
        ring.submit_mkdir(os.path.join(directory, "e"), mode=0o700),
        ring.submit_unlink(os.path.join(directory, "d"), remove_dir=True),
        ring.submit_rename(src=directory + "/a", dst=directory + "/b"),
        ring.submit_symlink("b", directory + "/c"),
        ring.submit_link(directory + "/b", directory + "/l"),
        ring.submit_close(fd),
    ]
    ids.append(ring.submit_cancel(ids[0]))
    if ring.fixed_slots:
        open_id, read_id = ring.submit_open_read(directory + "/b", os.O_RDONLY, 0, 4096, 0)
        ids += [open_id, read_id, ring.submit_read_fixed(0, 4096, 4096)]
        ids.append(ring.submit_close_fixed(slot=0))
        pair: tuple[int, int] = ring.submit_open_write(
            directory + "/w", os.O_WRONLY | os.O_CREAT, 0o644, b"data", 1
        )
        ids += [*pair, ring.submit_write_fixed(1, 4, b"more"), ring.submit_close_fixed(1)]
    return ids
