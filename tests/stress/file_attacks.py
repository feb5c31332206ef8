"""The file layer attacked: descriptor offsets against the built-in, truncation under
the text layer, cancelled writes into pipes, temporary files under cancellation
storms and the garbage collector.

Each attack runs in a child process of its own (`test_file_attacks.py` starts it), as
the driver's attacks do (`driver_attacks.py`, whose watchdog and report it uses):

    python3.14 tests/stress/file_attacks.py ATTACK LOOP KIND

prints one line, ``RESULT {json}``: the attack's figures, or "hung"/"error".
"""

import asyncio
import gc
import os
import random
import sys
import tempfile
import threading
import time
import traceback
import warnings
from collections import Counter

import palvek_uring
from palvek_uring import tempfile as atempfile
from driver_attacks import closes_within, done_within, make_driver, progress, report, run_on, watchdog
from stress_support import budget, open_fds

DIFFERENCES_KEPT = 5


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


async def async_outcome(call):
    try:
        return ("ok", await call())
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


class Differences:
    """Cases whose figures differ from the built-in's: counted, the first few kept."""

    def __init__(self):
        self.count = 0
        self.kept = []

    def check(self, case, ours, theirs):
        if ours != theirs:
            self.count += 1
            if len(self.kept) < DIFFERENCES_KEPT:
                self.kept.append({"case": repr(case)[:400], "ours": repr(ours)[:400],
                                  "built-in": repr(theirs)[:400]})


# -- descriptor offsets: open(fd) and wrap(fd) against the built-in ----------------

# (flags, modes a file made of such a descriptor may take)
DESCRIPTORS = [
    (os.O_RDONLY, ["rb", "r"]),
    (os.O_RDWR, ["r+b", "r+", "ab", "a+b", "wb"]),
    (os.O_WRONLY, ["wb", "ab", "w"]),
    (os.O_RDWR | os.O_APPEND, ["r+b", "a+b", "wb", "r+"]),
    (os.O_WRONLY | os.O_APPEND, ["wb", "ab"]),
]


def random_ops(rng, mode):
    ops = []
    for _ in range(rng.randrange(1, 7)):
        op = rng.choice(["read", "read", "readline", "write", "write", "tell", "seek", "flush"])
        if op == "read":
            ops.append(("read", rng.choice([-1, 0, 1, 3, 7, 50])))
        elif op == "write":
            payload = bytes(rng.choice(b"ABCDEFGH") for _ in range(rng.randrange(1, 12)))
            ops.append(("write", payload if "b" in mode else payload.decode()))
        elif op == "seek":
            # Relative seeks of a text file are the built-in's to refuse alike.
            ops.append(("seek", rng.randrange(0, 30), rng.choice([0, 1, 2])))
        else:
            ops.append((op,))
    return ops


def fair(ops, appending, text):
    """The calls where the built-in's answer is its file's state, not a quirk of its
    buffering: an appending built-in learns where an append went only when it
    flushes, so a tell, a read or a relative seek is asked after a flush; a built-in text file
    writes after a read at the end of what it read ahead, so a seek comes between;
    a text file seeks to 0 or the end only."""
    result = []
    unflushed = read = False
    for op in ops:
        if text and op[0] == "seek":
            op = ("seek", 0, 0 if op[2] == 0 else 2)
        if appending and unflushed and (op[0] in ("tell", "read", "readline")
                                        or op[:1] == ("seek",) and op[2] == 1):
            result.append(("flush",))
        if text and read and op[0] == "write":
            result.append(("seek", 0, 2))
        result.append(op)
        unflushed = (unflushed or op[0] == "write") and op[0] not in ("flush", "seek")
        read = (read or op[0] in ("read", "readline")) and op[0] != "seek"
    return result


async def descriptor_offsets(kind):
    """Random descriptors (flags, offset, content) made into files by open(fd) and
    wrap(fd), random calls on them; results and the file's content must be the
    built-in's. Pipes: a file made of a pipe reads on after what was read of it."""
    rng = random.Random(5)
    cases = budget(1500, 10000)
    directory = tempfile.mkdtemp(prefix="offsets-")
    path = os.path.join(directory, "f")
    d = make_driver(kind)
    differences = Differences()
    stats = progress.setdefault("offsets", Counter())
    for case_number in range(cases):
        flags, modes = rng.choice(DESCRIPTORS)
        mode = rng.choice(modes)
        content = bytes(rng.choice(b"0123456789\n") for _ in range(rng.randrange(0, 60)))
        offset = rng.randrange(0, len(content) + 5)
        ops = random_ops(rng, mode)
        how = "open" if "b" not in mode else rng.choice(["open", "wrap"])
        kwargs = {} if "b" in mode else {"encoding": "ascii", "newline": ""}
        ops = fair(ops, "a" in mode or bool(flags & os.O_APPEND), "b" not in mode)

        def descriptor():
            with open(path, "wb") as f:
                f.write(content)
            fd = os.open(path, flags)
            os.lseek(fd, offset, os.SEEK_SET)
            return fd

        fd = descriptor()
        with open(fd, mode, **kwargs) as f:
            theirs = [outcome(lambda: getattr(f, op)(*args)) for op, *args in ops]
        with open(path, "rb") as f:
            theirs.append(f.read())
        fd = descriptor()
        opening = (palvek_uring.open(fd, mode, driver=d, **kwargs) if how == "open"
                   else palvek_uring.wrap(fd, mode, driver=d))
        async with opening as f:
            ours = [await async_outcome(lambda: getattr(f, op)(*args)) for op, *args in ops]
        with open(path, "rb") as f:
            ours.append(f.read())
        differences.check((flags, mode, offset, content, ops, how), ours, theirs)
        stats["cases"] = case_number + 1

    for _ in range(budget(100, 1000)):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
        already = rng.randrange(0, len(data) + 1)
        sizes = [rng.choice([-1, 1, 5, 64]) for _ in range(3)]
        r, w = os.pipe()
        os.write(w, data)
        os.close(w)
        os.read(r, already)
        async with palvek_uring.open(r, "rb", driver=d) as f:
            ours = [await f.read(n) for n in sizes]
        left = data[already:]
        theirs, at = [], 0
        for n in sizes:
            piece = left[at:] if n < 0 else left[at:at + n]
            theirs.append(piece)
            at += len(piece)
        differences.check(("pipe", already, sizes), ours, theirs)
        stats["pipes"] += 1
    await closes_within(10, d)
    return {"cases": cases, "pipes": stats["pipes"], "differ": differences.count,
            "first differences": differences.kept}


# -- truncation under the text layer -------------------------------------------------

def builtin_cookie(cookie):
    """(start, bytes to feed, characters to skip) of the built-in text file's tell()
    cookie, packed as its C structure is: an off_t, then 32-bit fields."""
    return cookie & (1 << 64) - 1, cookie >> 96 & 0xFFFFFFFF, cookie >> 128 & 0xFFFFFFFF


async def text_truncation(kind):
    """r+ text files read a little (their read-ahead holding much more), truncated
    anywhere, then read, told and written: the built-in, made to drop its read-ahead
    before the truncation (seek(tell())), is the reference; a read never returns text
    the file no longer holds."""
    rng = random.Random(6)
    cases = budget(800, 6000)
    directory = tempfile.mkdtemp(prefix="truncate-")
    path = os.path.join(directory, "f")
    d = make_driver(kind)
    differences = Differences()
    stats = progress.setdefault("truncation", Counter())
    pieces = ["line", "ñandú", "\r\n", "\n", "\r", "€", "x" * 40, " "]
    for case_number in range(cases):
        encoding = rng.choice(["utf-8", "utf-16", "latin-1"])
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 3000)))
        if encoding == "latin-1":
            text = text.replace("€", "e")
        newline = rng.choice([None, "", "\n", "\r\n"])
        data = text.encode(encoding)
        first = rng.choice([("readline",), ("read", rng.randrange(0, 200))])
        size = rng.choice([None, 0, rng.randrange(0, len(data) + 1), len(data) + 10])
        if encoding == "utf-16" and size:
            size -= size % 2
        then = rng.choice([[("read",)], [("read", 7), ("tell",), ("readline",)],
                           [("seek", 0, 2), ("write", "AB"), ("seek", 0), ("read",)],
                           [("readline",)]])
        ops = [first, ("truncate", size), *then]
        kwargs = {"encoding": encoding, "newline": newline}

        with open(path, "wb") as f:
            f.write(data)
        theirs = []
        past_the_end = False
        with open(path, "r+", **kwargs) as f:
            for op, *args in ops:
                if op == "truncate":
                    start, feed, skip = builtin_cookie(f.tell())
                    past_the_end = size is not None and (start + feed if skip else start) > size
                    f.seek(f.tell())
                theirs.append(outcome(lambda: getattr(f, op)(*args)))
        with open(path, "rb") as f:
            theirs.append(f.read())

        with open(path, "wb") as f:
            f.write(data)
        ours = []
        async with palvek_uring.open(path, "r+", driver=d, **kwargs) as f:
            for op, *args in ops:
                ours.append(await async_outcome(lambda: getattr(f, op)(*args)))
        with open(path, "rb") as f:
            ours.append(f.read())
        for results in (ours, theirs):
            for i, (op, *_) in enumerate(ops):
                if op == "tell" and results[i][0] == "ok" and results[i][1] >= 1 << 64:
                    results[i] = ("ok", "cookie")
        case = (encoding, newline, len(data), ops)
        if past_the_end:
            # The position is past the new end, where the built-in decodes again
            # (from the file, or a "\r" it held back) text that is gone: every
            # read finds the end, until a write (whose landing past the end is
            # this file's own) makes some.
            stats["past the end"] += 1
            reads = []
            for (op, *_), result in zip(ops[2:], ours[2:]):
                if op == "write":
                    break
                if op in ("read", "readline"):
                    reads.append(result)
            differences.check(case, [ours[0], *reads], [theirs[0]] + [("ok", "")] * len(reads))
        else:
            differences.check(case, ours, theirs)
        stats["cases"] = case_number + 1
    await closes_within(10, d)
    return {"cases": cases, "past the end": stats["past the end"], "differ": differences.count,
            "first differences": differences.kept}


# -- cancelled writes into pipes -----------------------------------------------------

class Drainer(threading.Thread):
    """Reads a pipe to its end, `piece` bytes at a time with `pause` seconds between."""

    def __init__(self, fd, piece, pause):
        super().__init__(daemon=True)
        self.fd, self.piece, self.pause, self.got = fd, piece, pause, bytearray()

    def run(self):
        while chunk := os.read(self.fd, self.piece):
            self.got += chunk
            if self.pause:
                time.sleep(self.pause)


async def cancelled_pipe_writes(kind):
    """Rounds of: a pipe drained fast, slowly or only at the end; a writer task
    writing large and small blocks (binary or text) through one file, cancelled at
    random and started again; each write's count is what it reported (nothing when it
    raised). Every byte the reader gets must be counted, in order, and none more."""
    rng = random.Random(7)
    rounds = budget(24, 200)
    d = make_driver(kind)
    stats = progress.setdefault("pipe writes", Counter())
    lost = extra = 0
    for round_number in range(rounds):
        r, w = os.pipe()
        drained = rng.choice(["fast", "slowly", "at the end"])
        drainer = Drainer(r, rng.choice([4096, 65536]), 0 if drained == "fast" else 0.001)
        if drained != "at the end":
            drainer.start()
        text = rng.random() < 0.3
        f = await palvek_uring.open(w, "w" if text else "wb", driver=d,
                                    **({"encoding": "ascii"} if text else {}))
        expected = bytearray()
        blocked = False

        async def writer():
            nonlocal blocked
            while not blocked:
                size = rng.choice([100, 70000, 1 << 20, 4 << 20])
                data = bytes(rng.choice(b"abcdefgh") for _ in range(64)) * (size // 64)
                payload = data.decode() if text else data
                count = 0
                try:
                    count = await f.write(payload)
                finally:
                    expected.extend(data[:count])
                    stats["writes"] += 1
                    if count < len(data):
                        stats["short" if count else "nothing written"] += 1
                        # Never drained, the pipe holds no more: stop there.
                        blocked = drained == "at the end" and count > 0
                await f.flush()

        for _ in range(rng.randrange(1, 6)):
            task = asyncio.ensure_future(writer())
            await asyncio.sleep(rng.choice([0, 0.001, 0.005, 0.02]))
            task.cancel()
            await done_within(10, [task], "a cancelled pipe write")
            if not task.cancelled() and task.exception() is not None:
                raise task.exception()
            stats["cancelled"] += task.cancelled()
            if blocked:
                break
        closing = asyncio.ensure_future(f.close())
        if drained == "at the end":
            drainer.start()
        await done_within(10, [closing], "the close of a pipe's file after cancelled writes")
        closing.result()
        drainer.join(10)
        os.close(r)
        got = bytes(drainer.got)
        if got != bytes(expected):
            common = os.path.commonprefix([got, bytes(expected)])
            lost += max(len(expected) - len(common), 0)
            extra += max(len(got) - len(common), 0)
        stats["rounds"] = round_number + 1
    await closes_within(10, d)
    return {"rounds": rounds, "writes": stats["writes"], "short writes": stats["short"],
            "cancelled": stats["cancelled"], "lost": lost, "extra": extra}


# -- temporary files under cancellation storms and the collector ----------------------

async def temporary_storm(kind):
    """Tasks making named temporary files (removed on close or at the block's end)
    and temporary directories, writing and leaving their blocks, while a canceller
    cancels them at random, some again and again; others dropped unclosed and
    collected. Nothing may be left in the directory, and no descriptor open."""
    rng = random.Random(8)
    tasks_n = budget(1500, 12000)
    where = tempfile.mkdtemp(prefix="temporary-")
    d = make_driver(kind)  # made first: its ring and eventfd are not the files'
    fds = open_fds()
    stats = progress.setdefault("temporary", Counter())
    dropped = []

    async def user(i):
        choice = i % 4
        if choice == 3:
            async with atempfile.TemporaryDirectory(dir=where) as name:
                with open(os.path.join(name, "inside"), "wb") as inner:
                    inner.write(b"x")
                await asyncio.sleep(0)
            return
        made = atempfile.NamedTemporaryFile(
            "w+b" if choice != 2 else "w+", dir=where, delete_on_close=choice != 1, driver=d)
        async with made as f:
            await f.write(b"y" * rng.choice([10, 70000]) if choice != 2 else "y" * 70000)
            await asyncio.sleep(0)
            await f.flush()

    async def dropper():
        f = await atempfile.NamedTemporaryFile(dir=where, delete_on_close=rng.random() < 0.5,
                                               driver=d)
        dropped.append(f.name)
        directory = await atempfile.TemporaryDirectory(dir=where)
        dropped.append(directory.name)
        del f, directory

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        pending = set()
        for i in range(tasks_n):
            task = asyncio.ensure_future(user(i) if i % 10 else dropper())
            pending.add(task)
            for _ in range(rng.randrange(0, 4)):
                await asyncio.sleep(0)
            for t in list(pending):
                if t.done():
                    pending.discard(t)
                elif rng.random() < 0.3:
                    t.cancel()
                    stats["cancels"] += 1
            if rng.random() < 0.05:
                # A storm: one task cancelled at every loop pass until it ends.
                storm = rng.choice(list(pending)) if pending else None
                while storm is not None and not storm.done():
                    storm.cancel()
                    stats["storm cancels"] += 1
                    await asyncio.sleep(0)
        await done_within(30, pending, "temporary file users")
        for t in pending:
            if not t.cancelled() and t.exception() is not None:
                raise t.exception()
        # A cancelled task keeps its CancelledError, whose frames keep what a
        # dropper made (as they would keep a built-in file): the tasks go first.
        pending.clear()
        task = storm = t = None
        gc.collect()
    left = sorted(os.listdir(where))
    descriptors_left = open_fds() - fds
    await closes_within(10, d)
    return {"tasks": tasks_n, "cancels": stats["cancels"], "storm cancels": stats["storm cancels"],
            "dropped": len(dropped), "left": left[:10], "left count": len(left),
            "descriptors left": descriptors_left}


ATTACKS = {
    "descriptor_offsets": descriptor_offsets,
    "text_truncation": text_truncation,
    "cancelled_pipe_writes": cancelled_pipe_writes,
    "temporary_storm": temporary_storm,
}


def main(name, loop_name, kind):
    # Every directory an attack makes lies under this one, which report() removes.
    tempfile.tempdir = tempfile.mkdtemp(prefix="file-attack-")
    watchdog(budget(60, 900))
    try:
        result = run_on(loop_name, ATTACKS[name], kind)
    except BaseException as exc:
        result = {"error": f"{type(exc).__name__}: {exc}"[:500],
                  "where": traceback.format_exc().splitlines()[-3:], "progress": dict(progress)}
    report(result)


if __name__ == "__main__":
    main(*sys.argv[1:])
