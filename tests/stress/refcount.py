"""Reference and allocation counts over every kind of operation, on the debug interpreter.

Each case runs a warm-up, then several rounds of iterations; a case leaks when its
total reference count (sys.gettotalrefcount), its allocated blocks
(sys.getallocatedblocks) or the C heap in use (mallinfo2) grows in every round. Run as
  python3.14d tests/stress/refcount.py [--rounds N] [--iterations N]
with the module built for that interpreter (with Py_DEBUG, so that the module's own
increments and decrements are counted too)."""

import argparse
import ctypes
import errno
import gc
import os
import select
import sys
import tempfile

import _uring

O_READ = os.O_RDONLY


class Boom(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Boom("index")


class ReenteringIndex:
    def __init__(self, ring):
        self.ring = ring

    def __index__(self):
        try:
            self.ring.submit()
        except RuntimeError:
            pass
        return 0


class FailingSequence:
    def __getitem__(self, i):
        if i == 1:
            raise Boom("item")
        return b"ok"


class ClaimsHugeLength(list):
    def __len__(self):
        return 2**40


Stray = type("Stray", (), {"__module__": 42})


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def c_heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def drain(ring, count):
    """Submits and reaps `count` completions; returns them."""
    got = []
    ring.submit()
    while len(got) < count:
        select.select([ring.eventfd], [], [], 5)
        ring.drain_eventfd()
        got += ring.reap()
        ring.submit()
    return got


def expect(exc_type, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{call} did not raise {exc_type.__name__}")


def build_cases(ring, work):
    file_path = os.path.join(work, "data")
    with open(file_path, "wb") as f:
        f.write(os.urandom(8192))
    fd = os.open(file_path, os.O_RDWR)
    null = os.open(os.devnull, os.O_WRONLY)
    r, w = os.pipe()
    data = os.urandom(3000)
    slots = ring.fixed_slots
    path = os.path.join(work, "p")

    def ok(count, submit):
        def case():
            submit()
            results = drain(ring, count)
            assert len(results) == count
        return case

    def submitted_and_dropped(fill, submit_first):
        def case():
            own = _uring.Ring(8)
            fill(own)
            if submit_first:
                own.submit()
            del own
        return case

    def fill_mixed(own):
        own.submit_write(fd, 0, data)
        own.submit_writev(fd, 0, [data, b"x"])
        own.submit_read(fd, 0, 4096)
        own.submit_fstatx(fd)
        own.submit_open(file_path, O_READ, 0)
        own.submit_open_read(file_path, O_READ, 0, 100, 0)
        own.submit_statx(file_path)

    def mkdir_then_rmdir():
        ring.submit_mkdir(path)
        drain(ring, 1)
        ring.submit_unlink(path, True)
        drain(ring, 1)

    def links():
        ring.submit_symlink(file_path, path)
        ring.submit_unlink(path)
        ring.submit_link(file_path, path)
        ring.submit_rename(path, path + "2")
        ring.submit_unlink(path + "2")
        drain(ring, 5)

    def open_and_close():
        ring.submit_open(file_path, O_READ, 0)
        [(_, opened, _)] = drain(ring, 1)
        ring.submit_close(opened)
        assert drain(ring, 1)[0][1] == 0

    def chain_and_fixed():
        ring.submit_open_read(file_path, O_READ, 0, 100, 0)
        ring.submit_read_fixed(0, 100, 100)
        ring.submit_write_fixed(0, 0, b"")
        ring.submit_close_fixed(0)
        drain(ring, 5)
        ring.submit_open_write(os.path.join(work, "w"), os.O_WRONLY | os.O_CREAT, 0o600, data, 1)
        ring.submit_close_fixed(1)
        drain(ring, 3)

    def cancel_a_stuck_read():
        target = ring.submit_read(r, 0, 10)
        ring.submit_cancel(target)
        results = {result for _, result, _ in drain(ring, 2)}
        assert -errno.ECANCELED in results

    def overflowing():
        for _ in range(40):  # more than the completion ring holds
            ring.submit_close(-1)
        drain(ring, 40)

    return {
        # operations that succeed
        "read": ok(1, lambda: ring.submit_read(fd, 0, 4096)),
        "short read": ok(1, lambda: ring.submit_read(fd, 8000, 4096)),
        "write": ok(1, lambda: ring.submit_write(fd, 0, data)),
        "writev": ok(1, lambda: ring.submit_writev(fd, 0, [data, b"", data])),
        "fsync": ok(1, lambda: ring.submit_fsync(fd, True)),
        "ftruncate": ok(1, lambda: ring.submit_ftruncate(fd, 8192)),
        "statx": ok(1, lambda: ring.submit_statx(file_path, False)),
        "fstatx": ok(1, lambda: ring.submit_fstatx(fd)),
        "open and close": open_and_close,
        "mkdir and rmdir": mkdir_then_rmdir,
        "symlink, link, rename, unlink": links,
        "chains and slots": chain_and_fixed,
        "cancel": cancel_a_stuck_read,
        "completion ring overflow": overflowing,
        "drain_eventfd and attributes": lambda: (ring.drain_eventfd(), ring.inflight,
                                                 ring.eventfd, ring.fixed_slots),
        # operations the kernel fails
        "read of a bad descriptor": ok(1, lambda: ring.submit_read(-1, 0, 10)),
        "write to a read-only pipe end": ok(1, lambda: ring.submit_write(r, 0, data)),
        "writev of too many buffers": ok(1, lambda: ring.submit_writev(null, 0, [b"x"] * 1025)),
        "open of a missing path": ok(1, lambda: ring.submit_open(path + "missing", O_READ, 0)),
        "statx of a missing path": ok(1, lambda: ring.submit_statx(path + "missing")),
        "failed chain": ok(2, lambda: ring.submit_open_read(path + "missing", O_READ, 0, 10, 2)),
        "chain beyond the slot table": ok(2, lambda: ring.submit_open_read(
            file_path, O_READ, 0, 10, slots)),
        "close of a bad descriptor": ok(1, lambda: ring.submit_close(-1)),
        # arguments refused
        "wrong argument count": lambda: expect(TypeError, ring.submit_read, 1),
        "unknown keyword": lambda: expect(TypeError, ring.submit_read, 1, 2, 3, bogus=1),
        "int out of range": lambda: expect(OverflowError, ring.submit_read, 2**31, 0, 1),
        "int beyond 64 bits": lambda: expect(OverflowError, ring.submit_read, 2**80, 0, 1),
        "negative offset": lambda: expect(OverflowError, ring.submit_write, fd, -1, data),
        "raising __index__": lambda: expect(Boom, ring.submit_read, fd, RaisingIndex(), 1),
        "re-entering __index__": ok(1, lambda: ring.submit_read(fd, ReenteringIndex(ring), 1)),
        "flag of a wrong type": lambda: expect(TypeError, ring.submit_fsync, fd, 1),
        "flag with a non-str module": lambda: expect(TypeError, ring.submit_fsync, fd, Stray()),
        "path of a wrong type": lambda: expect(TypeError, ring.submit_statx, b"/"),
        "unencodable path": lambda: expect(UnicodeEncodeError, ring.submit_statx, "\ud800"),
        "path with a NUL": lambda: expect(OSError, ring.submit_open, "a\0b", O_READ, 0),
        "invalid slot": lambda: expect(OSError, ring.submit_open_write, path, 0, 0, data, 2**32 - 1),
        "data of a wrong type": lambda: expect(TypeError, ring.submit_write, fd, 0, bytearray(1)),
        "bufs of a wrong type": lambda: expect(TypeError, ring.submit_writev, fd, 0, "ab"),
        "bufs item of a wrong type": lambda: expect(TypeError, ring.submit_writev, fd, 0,
                                                    [data, 1]),
        "bufs failing midway": lambda: expect(Boom, ring.submit_writev, fd, 0, FailingSequence()),
        "bufs claiming a huge length": lambda: expect(TypeError, ring.submit_writev, fd, 0,
                                                      ClaimsHugeLength([data, None])),
        "range as bufs": lambda: expect(TypeError, ring.submit_writev, fd, 0, range(10**12)),
        "refused ring size": lambda: expect(OSError, _uring.Ring, 0),
        # teardown with work in flight
        "teardown of an idle ring": lambda: _uring.Ring(4),
        "teardown of queued work": submitted_and_dropped(fill_mixed, False),
        "teardown of unreaped work": submitted_and_dropped(fill_mixed, True),
    }, (fd, null, r, w)


def measure(case, rounds, iterations):
    for _ in range(iterations):  # warm-up: caches, free lists, interned names
        case()
    # Made first, so they are not counted; the first round only brings the counting's own
    # locals into being, and is left out.
    deltas = [[0, 0, 0] for _ in range(rounds + 1)]
    for delta in deltas:
        gc.collect()
        refs, blocks, heap = sys.gettotalrefcount(), sys.getallocatedblocks(), c_heap_in_use()
        for _ in range(iterations):
            case()
        gc.collect()
        delta[0] = sys.gettotalrefcount() - refs
        delta[1] = sys.getallocatedblocks() - blocks
        delta[2] = c_heap_in_use() - heap
    return deltas[1:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args()

    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refcount: needs the debug interpreter (python3.14d)")
    with open(_uring.__file__, "rb") as module:
        if b"_Py_INCREF_IncRefTotal" not in module.read():
            sys.exit(f"refcount: {_uring.__file__} was built without Py_DEBUG: its reference "
                     "changes would not be counted")

    leaks = []
    with tempfile.TemporaryDirectory() as work:
        ring = _uring.Ring(16)
        cases, fds = build_cases(ring, work)
        for name, case in cases.items():
            deltas = measure(case, args.rounds, args.iterations)
            grew = [all(d[k] > 0 for d in deltas) for k in range(3)]
            refs, blocks, heap = ([d[k] for d in deltas] for k in range(3))
            mark = "LEAK" if any(grew) else "ok"
            print(f"{mark:4} {name:32} refs {refs} blocks {blocks} heap {heap}")
            if any(grew):
                leaks.append(name)
        del ring
        for fd in fds:
            os.close(fd)
    total = len(cases) * args.iterations * (args.rounds + 2)
    print(f"refcount: {len(cases)} operation kinds, {total} iterations, "
          f"{len(leaks)} leaking{': ' + ', '.join(leaks) if leaks else ''}")
    sys.exit(1 if leaks else 0)


if __name__ == "__main__":
    main()
