"""Misuse of _uring that the stub must reject: each marked line is one expected error."""

import os

import _uring

ring = _uring.Ring()
fd = os.open("/dev/null", os.O_RDONLY)

ring.submit_raed(fd, 0, 4096)  # rejected: attr-defined
ring.submit_read(fd, 0)  # rejected: call-arg
ring.submit_read(fd, offset=0, length=1)  # rejected: call-arg
ring.submit_open(b"/etc/hosts", os.O_RDONLY, 0)  # rejected: arg-type
ring.submit_write(fd, 0, "text")  # rejected: arg-type
ring.submit_writev(fd, 0, b"one buffer")  # rejected: arg-type
ring.submit_fsync(fd, datasync=1)  # rejected: arg-type
ring.fixed_slots = 4  # rejected: misc
queued = ring.submit()  # rejected: func-returns-value
data: bytes = ring.submit_read(fd, 0, 1)  # rejected: assignment
open_id: int = ring.submit_open_read("/etc/hosts", os.O_RDONLY, 0, 4096, 0)  # rejected: assignment
for user_data, result, payload in ring.reap():
    payload.decode()  # rejected: union-attr


class MyRing(_uring.Ring):  # rejected: misc
    pass
