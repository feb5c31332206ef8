"""A long run of mixed operations: every completion checked off once, the data read back
compared with what was written, and resident memory, open descriptors and `inflight`
sampled along the way; all three must stay flat.
  python3.14 tests/stress/soak.py [--ops N]"""

import argparse
import errno
import os
import random
import sys
import tempfile
import time

import _uring
from stress_support import Completions, open_fds, rss_kib

# Resident memory may wander by allocator noise; a leak of even a few bytes per
# operation shows as many megabytes over millions of operations.
RSS_TOLERANCE_KIB = 4096


def batch(ring, done, rng, fd, work, blocks, drain):
    """About a hundred operations of every kind; returns how many, and what was written
    where. Writes that may be in flight together go to distinct blocks of the file."""
    written = {}
    waiting_before = len(done.waiting)
    first = 64 if drain else 0
    for slot in rng.sample(range(first, first + 64), rng.randrange(8, 24)):
        data = blocks[rng.randrange(len(blocks))]
        written[slot] = data
        done.expect(ring.submit_write(fd, slot * 4096, data), ("write", len(data)))
    done.expect(ring.submit_writev(fd, 128 * 4096 + first * 4096, [blocks[0], blocks[1]]),
                ("write", len(blocks[0]) + len(blocks[1])))
    for _ in range(rng.randrange(10, 30)):
        done.expect(ring.submit_close(-1), ("fail", -errno.EBADF))
        done.expect(ring.submit_cancel(2**64 - 1), ("fail", -errno.ENOENT))
    done.expect(ring.submit_fstatx(fd), ("statx", 0))
    done.expect(ring.submit_statx(work), ("statx", 0))
    done.expect(ring.submit_open(os.path.join(work, "data"), os.O_RDONLY, 0), ("open", None))
    done.expect(ring.submit_open(os.path.join(work, "missing"), os.O_RDONLY, 0),
                ("fail", -errno.ENOENT))
    done.expect(ring.submit_mkdir(os.path.join(work, "dir")), ("any", None))
    done.expect(ring.submit_fsync(fd, True), ("write", 0))
    count = len(done.waiting) - waiting_before
    # Every second batch goes to the kernel while the one before may still be running.
    if not drain:
        ring.submit()
        return count, written
    for (kind, expected), result, payload in done.drain(ring):
        check(kind, expected, result, payload)
    return count, written


def check(kind, expected, result, payload):
    if kind == "open":
        assert result >= 0, result
        os.close(result)
    elif kind == "statx":
        assert result == 0 and len(payload) == 13
    elif kind == "read":
        assert result == len(expected) and payload == expected, "data read back differs"
    elif kind != "any":
        assert result == expected, (kind, result, expected)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=5_000_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    blocks = [rng.randbytes(rng.choice([1, 512, 4096])) for _ in range(32)]

    with tempfile.TemporaryDirectory() as work:
        fd = os.open(os.path.join(work, "data"), os.O_RDWR | os.O_CREAT, 0o600)
        ring, done = _uring.Ring(256), Completions()
        fds = open_fds()
        samples = []
        ops = 0
        next_sample = 0
        start = time.monotonic()
        drained = True
        while ops < args.ops:
            drained = not drained
            count, written = batch(ring, done, rng, fd, work, blocks, drained)
            ops += count
            if drained:
                for slot, data in written.items():
                    done.expect(ring.submit_read(fd, slot * 4096, len(data)), ("read", data))
                ops += len(written)
                for (kind, expected), result, payload in done.drain(ring):
                    check(kind, expected, result, payload)
                if ops >= next_sample:
                    samples.append((ops, time.monotonic() - start, rss_kib(), open_fds(),
                                    ring.inflight))
                    next_sample += args.ops // 10
        for (kind, expected), result, payload in done.drain(ring):
            check(kind, expected, result, payload)
        samples.append((ops, time.monotonic() - start, rss_kib(), open_fds(), ring.inflight))
        del ring
        os.close(fd)

    for sample_ops, seconds, rss, descriptors, inflight in samples:
        print(f"soak: {sample_ops:>9} ops {seconds:7.1f}s  rss {rss} KiB  fds {descriptors}  "
              f"inflight {inflight}")
    steady = [rss for _, _, rss, _, _ in samples[1:]]
    growth = max(steady) - min(steady)
    elapsed = samples[-1][1]
    print(f"soak: {ops} operations, {done.seen} completions in {elapsed:.1f}s "
          f"({ops / elapsed:,.0f} ops/s); rss after warm-up within {growth} KiB")
    failures = []
    if growth > RSS_TOLERANCE_KIB:
        failures.append(f"resident memory grew by {growth} KiB")
    if any(d != fds for _, _, _, d, _ in samples):
        failures.append("open descriptors changed")
    if any(i != 0 for _, _, _, _, i in samples):
        failures.append("operations left in flight")
    if done.seen != ops:
        failures.append(f"{ops} operations but {done.seen} completions")
    if failures:
        sys.exit("soak: " + "; ".join(failures))


if __name__ == "__main__":
    main()
