"""The native completion path (palvek_uring._dispatch): the Wait a task sleeps on,
and what the dispatcher does with completions whose owners are gone, with more
completions than the ring holds, and with a ring that panics."""

import asyncio
import contextvars
import gc
import os
import threading

import pytest

import _uring
from palvek_uring import UringDriver
from palvek_uring._dispatch import Batch, Dispatcher, Slot, Wait

from driver_support import content, gather, inside, quiesce, sleep, start
from palvek_uring._driver import FIRST_READ
from palvek_uring._slots import PROBING


@pytest.fixture(autouse=True)
def collected():
    """Cycles these tests make (a cancelled caller's traceback, a panic's) go here, on
    the thread of the rings they hold, not in whichever thread collects next."""
    yield
    gc.collect()


# -- the Wait, alone ------------------------------------------------------------------

@pytest.fixture
def driver(run_loop):
    """A driver made and closed on a running loop; the body runs on that loop."""
    holder = {}

    def with_driver(body):
        async def main():
            async with UringDriver() as d:
                holder["d"] = d
                return await body(d)

        return run_loop(main)

    return with_driver


RESOLUTIONS = {
    # name: (resolve, what result() does, exception())
    "result": (lambda w: w.set_result((1, 2, b"x")), (1, 2, b"x"), None),
    "exception": (lambda w: w.set_exception(KeyError("k")), KeyError, KeyError),
    "cancel": (lambda w: w.cancel(), asyncio.CancelledError, asyncio.CancelledError),
    "cancel with a message": (lambda w: w.cancel("why"), asyncio.CancelledError,
                              asyncio.CancelledError),
}


@pytest.mark.parametrize("how", RESOLUTIONS)
def test_wait_answers_as_a_future(driver, how):
    resolve, expected, exception = RESOLUTIONS[how]

    async def body(d):
        wait = Wait(d)
        assert not wait.done() and not wait.cancelled()
        with pytest.raises(asyncio.InvalidStateError):
            wait.result()
        resolve(wait)
        assert wait.done()
        assert wait.cancelled() == (how.startswith("cancel"))
        if isinstance(expected, type):
            with pytest.raises(expected) as caught:
                wait.result()
            if how == "cancel with a message":
                assert caught.value.args == ("why",)
        else:
            assert wait.result() == expected
        if exception is asyncio.CancelledError:
            with pytest.raises(asyncio.CancelledError):
                wait.exception()
        elif exception is None:
            assert wait.exception() is None
        else:
            assert isinstance(wait.exception(), exception)
        # Resolved once only.
        with pytest.raises(asyncio.InvalidStateError):
            wait.set_result(None)
        assert wait.cancel() is False

    driver(body)


@pytest.mark.asyncio_only
@pytest.mark.parametrize("value", [(7, 0, b"tuple"), ValueError("as a value"), None, b"bytes"])
@pytest.mark.parametrize("when", ["before the await", "while the task sleeps"])
def test_awaiting_a_wait_gives_its_value_whatever_it_is(driver, value, when):
    # A tuple or an exception returned through StopIteration would be taken for its
    # arguments; the value comes back as it was set.
    async def body(d):
        wait = Wait(d)
        if when == "before the await":
            wait.set_result(value)
        else:
            asyncio.get_running_loop().call_later(0.01, wait.set_result, value)
        got = await wait
        assert got is value

    driver(body)


@pytest.mark.asyncio_only
def test_a_resolved_wait_wakes_its_task_in_the_task_context(driver):
    var = contextvars.ContextVar("var", default="outside")

    async def sleeper(wait):
        var.set("the task's")
        await wait
        return var.get()

    async def body(d):
        wait = Wait(d)
        task = start(sleeper(wait))
        await sleep(0)
        wait.set_result(None)
        assert await task == "the task's"
        assert var.get() == "outside"

    driver(body)


def test_a_wait_has_one_waiter_and_checks_its_arguments(driver):
    async def body(d):
        wait = Wait(d)
        wait.add_done_callback(lambda w: None)
        with pytest.raises(RuntimeError, match="one waiter"):
            wait.add_done_callback(lambda w: None)
        with pytest.raises(TypeError):
            wait.add_done_callback(print, bogus=1)
        with pytest.raises(TypeError):
            wait.set_exception("not an exception")
        with pytest.raises(TypeError):
            wait.cancel("a", "b")
        with pytest.raises(TypeError):
            Wait(object())

    driver(body)


@pytest.mark.asyncio_only
def test_a_cancelled_task_cancels_its_wait(driver):
    async def sleeper(wait):
        return await wait

    async def body(d):
        wait = Wait(d)
        task = start(sleeper(wait))
        await sleep(0)
        task.cancel("stop")
        with pytest.raises(asyncio.CancelledError):
            await task
        assert wait.cancelled()
        with pytest.raises(asyncio.CancelledError, match="stop"):
            wait.result()

    driver(body)


def test_a_wait_cycle_is_collected(driver):
    async def body(d):
        wait = Wait(d)
        wait.set_result(wait)  # a cycle through the value
        del wait
        gc.collect()

    driver(body)


# -- the dispatcher, through the driver ------------------------------------------------

def test_records_keep_what_the_slower_paths_file_on_them():
    slot = Slot(3)
    assert (slot.index, slot.state, slot.owner) == (3, 0, None)
    slot.note = "anything"  # the driver's slower paths may file more
    assert slot.note == "anything"
    with pytest.raises(ValueError):
        Slot(-1)
    batch = Batch()
    assert (batch.active, batch.gone, batch.paths, len(batch.results)) == (0, False, None, 0)


@pytest.mark.parametrize(
    "entries, in_flight",
    [
        # A ring of 8 entries (16 completions) with 200 files open at a time, three
        # completions each: most wait in the kernel's overflow list.
        (8, 200),
        # A ring of 1024 entries and 500 files at a time: one flush posts more
        # completions than the dispatcher reaps in one round.
        (1024, 500),
    ],
)
def test_more_files_in_flight_than_the_completion_ring_holds(run, tmp_path, entries, in_flight):
    paths = []
    for i in range(600):
        p = tmp_path / f"f{i}"
        p.write_bytes(os.urandom(i % 9000))
        paths.append(str(p))

    async def body(driver):
        got = {}
        async for path, data in driver.read_files(paths, in_flight=in_flight):
            got[path] = data
        singles = await gather(*(driver.read_file(p) for p in paths[:300]))
        assert singles == [open(p, "rb").read() for p in paths[:300]]
        assert got == {p: open(p, "rb").read() for p in paths}
        await quiesce(driver)
        assert inside(driver).idle

    run(body, entries=entries)


def test_completions_whose_owners_are_gone(run, tmp_path):
    # A read_files consumer that leaves with files in flight, and read_file callers
    # cancelled after their chains were queued: their completions find no owner, and
    # every slot still comes back.
    paths = []
    for i in range(64):
        p = tmp_path / f"f{i}"
        p.write_bytes(b"x" * (i * 1000))
        paths.append(str(p))

    async def body(driver):
        async for _ in driver.read_files(paths, in_flight=32):
            break
        tasks = [start(driver.read_file(p)) for p in paths]
        await sleep(0)
        for task in tasks[::2]:
            task.cancel()
        results = await gather(*tasks, return_exceptions=True)
        for path, result in zip(paths, results):
            assert isinstance(result, asyncio.CancelledError) or result == open(path, "rb").read()
        await quiesce(driver)
        assert inside(driver).idle

    run(body)


@pytest.mark.parametrize("kind", ["iterator", "async iterator"])
def test_paths_that_raise_reach_the_read_files_consumer(run, tmp_path, kind):
    (tmp_path / "f").write_bytes(b"data")

    def paths():
        for _ in range(100):
            yield str(tmp_path / "f")
        raise KeyError("from the paths")

    async def async_paths():
        for path in paths():
            yield path

    async def body(driver):
        seen = 0
        source = paths() if kind == "iterator" else async_paths()
        with pytest.raises(KeyError, match="from the paths"):
            async for _, data in driver.read_files(source, in_flight=8):
                assert data == b"data"
                seen += 1
        assert seen <= 100
        await quiesce(driver)
        assert inside(driver).all_slots_free

    run(body)


def test_mixed_paths_in_one_batch(run, tmp_path):
    # str paths are started by the dispatcher, others by the consumer, in one batch.
    names = []
    for i in range(50):
        p = tmp_path / f"f{i}"
        p.write_bytes(str(i).encode())
        names.append(str(p) if i % 3 else os.fsencode(p) if i % 2 else p)

    async def body(driver):
        got = {}
        async for path, data in driver.read_files(names, in_flight=4):
            got[os.fsdecode(path)] = data
        assert got == {os.fsdecode(n): str(i).encode() for i, n in enumerate(names)}

    run(body, slots=3)


def _panic_type():
    ring = _uring.Ring(4)
    caught = []
    thread = threading.Thread(target=lambda: _catch(caught, lambda: ring.inflight))
    thread.start()
    thread.join()
    return type(caught[0])


def _catch(caught, call):
    try:
        call()
    except BaseException as exc:  # a PanicException is a BaseException
        caught.append(exc)


class PanickingRing:
    """A real ring whose reap() panics from the `after`-th call on."""

    def __init__(self, ring, panic, after):
        self._ring, self._panic, self._after = ring, panic, after

    def reap(self):
        if self._after:
            self._after -= 1
            return self._ring.reap()
        raise self._panic("reap: PyObject pointer is null")

    def __getattr__(self, name):
        return getattr(self._ring, name)


def test_a_ring_panic_never_reaches_the_callers(run, tmp_path):
    panic = _panic_type()
    assert not issubclass(panic, Exception)
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        assert await driver.read_file(tmp_path / "f") == b"data"
        real = inside(driver).ring
        inside(driver).ring = PanickingRing(real, panic, 0)
        results = await gather(
            driver.read_file(tmp_path / "f"), driver.statx(tmp_path), return_exceptions=True
        )
        for result in results:
            assert isinstance(result, Exception) and not isinstance(result, panic), result
            assert isinstance(result, RuntimeError)
        inside(driver).ring = real
        # The panic's traceback holds the wrapper, and with it the ring, in a
        # cycle: collect it here, on the ring's own thread.
        del results
        gc.collect()

    run(body)


# -- large files, read whole -----------------------------------------------------------

class CountingRing:
    """A real ring that counts the reads and statx queued through it and, when the
    statx of `path` is reaped, lets `change(path)` alter the file before the driver
    sees the size (the read that follows meets the changed file)."""

    def __init__(self, ring, change=None, reread=None):
        self._ring, self._change, self._reread = ring, change, reread
        self.reads, self.statx, self._sizing = 0, 0, set()

    def submit_read_fixed(self, slot, offset, length):
        self.reads += 1
        if offset == 0 and self._reread is not None:
            # A file below 1 MiB read again whole once its end was found.
            self._reread()
        return self._ring.submit_read_fixed(slot, offset, length)

    def submit_statx(self, path, follow=True):
        self.statx += 1
        user_data = self._ring.submit_statx(path, follow)
        self._sizing.add((user_data, path))
        return user_data

    def reap(self):
        completions = self._ring.reap()
        reaped = {c[0] for c in completions}
        for entry in [e for e in self._sizing if e[0] in reaped]:
            self._sizing.discard(entry)
            if self._change is not None:
                self._change(entry[1])
        return completions

    def __getattr__(self, name):
        return getattr(self._ring, name)


# size: the statx the driver queues for it (below 1 MiB, none: the end is found by
# reads the kernel answers inline)
SIZES = {FIRST_READ - 1: 0, FIRST_READ: 0, FIRST_READ + 1: 0, 3 * FIRST_READ + 7: 0,
         (1 << 20) - 1: 0, 1 << 20: 1, 5 << 20: 1}


@pytest.mark.parametrize("size", SIZES)
def test_a_file_is_read_whole_without_statx_below_a_mebibyte(run, tmp_path, size):
    data = content(size)
    (tmp_path / "f").write_bytes(data)

    async def body(driver):
        counting = inside(driver).ring = CountingRing(inside(driver).ring)
        assert await driver.read_file(tmp_path / "f") == data
        assert counting.statx == SIZES[size]
        async for _, got in driver.read_files([str(tmp_path / "f")] * 3, in_flight=3):
            assert got == data
        assert counting.statx == 4 * SIZES[size]
        inside(driver).ring = counting._ring
        await quiesce(driver)
        assert inside(driver).idle

    run(body)


def test_a_chain_s_read_is_sized_by_the_files_read_lately(run, tmp_path):
    # Small files ask for small buffers; a run of larger ones for larger, up to the
    # driver's first read.
    small, large = tmp_path / "small", tmp_path / "large"
    small.write_bytes(content(3000))
    large.write_bytes(content(40_000))

    async def body(driver):
        asked = []
        real = inside(driver).ring

        class Sizes:
            def submit_open_read(self, path, flags, mode, length, slot):
                asked.append(length)
                return real.submit_open_read(path, flags, mode, length, slot)

            def __getattr__(self, name):
                return getattr(real, name)

        inside(driver).ring = Sizes()
        for path in [small] * 3 + [large] * 3 + [small]:
            assert await driver.read_file(path) == path.read_bytes()
        inside(driver).ring = real
        assert asked[0] == asked[1] == 16 << 10
        assert asked[-2] == 64 << 10 and asked[-1] <= FIRST_READ

    run(body)


CHANGES = {
    # name: what happens to the file between its statx and its read
    "grows by a byte": lambda p, d: open(p, "ab").write(b"+"),
    "grows by 300 KiB": lambda p, d: open(p, "ab").write(content(300 << 10, 1)),
    "shrinks by a byte": lambda p, d: os.truncate(p, len(d) - 1),
    "shrinks below the first read": lambda p, d: os.truncate(p, 1000),
    "empties": lambda p, d: os.truncate(p, 0),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("size", [(1 << 20) + 2 * FIRST_READ + 5, 2 * FIRST_READ + 5],
                         ids=["sized by statx", "end found by reads"])
def test_a_file_changed_between_its_size_and_its_read(run, tmp_path, change, size):
    path = tmp_path / "f"
    data = content(size)
    path.write_bytes(data)

    async def body(driver):
        if size >= 1 << 20:
            inside(driver).ring = CountingRing(inside(driver).ring, lambda p: CHANGES[change](p, data))
        else:
            inside(driver).ring = CountingRing(inside(driver).ring, reread=lambda: CHANGES[change](path, data))
        got = await driver.read_file(path)
        assert got == path.read_bytes()
        await quiesce(driver)
        assert inside(driver).all_slots_free

    run(body)


# -- cancellation at every step of a chain ---------------------------------------------

@pytest.fixture
def talking_fifo(tmp_path):
    """A FIFO and its writer's descriptor: reads of it block until the test writes."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)
    yield path, writer
    os.close(writer)


STEPS = {
    # name: what the FIFO has been given when the caller is cancelled
    "queued, not yet submitted": None,
    "the chain's read in the kernel": b"",
    "the read that looks for the end": b"first piece",
    # A fresh driver's chain reads 16 KiB: this fills it, and a read past it waits.
    "the read past a full first read": b"x" * (16 << 10),
}


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("how", ["read_file", "read_files"])
def test_cancelled_at_each_step_of_a_chain(run, talking_fifo, step, how):
    path, writer = talking_fifo

    async def reader(driver):
        if how == "read_file":
            return await driver.read_file(path)
        async for _, got in driver.read_files([str(path)]):
            return got

    async def body(driver):
        task = start(reader(driver))
        if STEPS[step] is not None:
            await sleep(0.02)
            if STEPS[step]:
                os.write(writer, STEPS[step])
                await sleep(0.02)  # the first piece is in; the next read waits
                if len(STEPS[step]) == 16 << 10:
                    assert [w.state for w in inside(driver).owners] == [PROBING]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await quiesce(driver)
        # The slot was closed and came back; the kernel holds nothing of the caller's.
        assert inside(driver).idle
        assert inside(driver).in_flight == 0
        # Nothing of the caller's still reads: what is written now stays for others.
        os.write(writer, b"later")
        assert os.read(writer, 100).endswith(b"later")

    run(body, slots=2)


@pytest.mark.asyncio_only
def test_an_error_raised_by_a_wake_up_reaches_the_loop_and_no_other_caller(run, tmp_path):
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _, context: reported.append(context["exception"]))

        def raiser(wait):
            raise ValueError("from a callback")

        # Resolved in the same flush as the callers' files, and woken first.
        wait = driver._queue(inside(driver).ring.submit_close, -1)
        wait.add_done_callback(raiser)
        got = await gather(*(driver.read_file(tmp_path / "f") for _ in range(5)))
        assert got == [b"data"] * 5
        await sleep(0)
        assert [str(e) for e in reported] == ["from a callback"]
        assert wait.result()[1] < 0

    run(body)


# -- hostile Python code --------------------------------------------------------------

# What Python code may do to the records' attributes, public or underscored: each case
# ends in an exception or returns, never in a crash. The body runs in a coroutine on a
# fresh driver `d`; FILE is a small file.
HOSTILE = {
    "del _wakes, then hand wakes over": "del d._wakes\nd._run_wakes()",
    "a non-Wait among the wakes": "d._wakes.append(1)\nd._run_wakes()",
    "_unclosed an int, then flush": "d._unclosed = 0\nd._flush()",
    "del _unclosed, then flush": "del d._unclosed\nd._flush()",
    "_waiters a list, then dispatch": "d._waiters = []\nd._dispatch([(1, 0, None)])",
    "del _waiters, then read": "del d._waiters\nawait d.read_file(FILE)",
    "_wakes None": "d._wakes = None",
    "_free None, then read": "d._free = None\nawait d.read_file(FILE)",
    "a non-Slot in _free, then read_files":
        "d._free.append('x')\n[item async for item in d.read_files([FILE, FILE])]",
    "_first_read a str, then read": "d._first_read = 'x'\nawait d.read_file(FILE)",
    "del _slot_read_flags, then read": "del d._slot_read_flags\nawait d.read_file(FILE)",
    "_slot_waiters None, then a slot closes":
        "d._slot_waiters = None\nawait d.read_file(FILE)\nawait asyncio.sleep(0.05)",
    "del _ring, then flush": "del d._ring\nd._flush()",
    "del _loop, then schedule": "del d._loop\nd._schedule()",
    "del Batch.wake, then a file given back": "b = Batch()\nb.wake = Wait(d)\ndel b.wake\nb.released()",
    "Batch.wake an int, then a file given back": "b = Batch()\nb.wake = 1\nb.released()",
    "del Batch.error, then a pool read fails":
        "b = Batch()\ndel b.error\nf = asyncio.get_running_loop().create_future()\n"
        "f.set_exception(MemoryError())\nb.pool_done(f)",
    "del Batch.paths, then refill": "b = Batch()\ndel b.paths\nd._refill(b)",
    "del Slot.owner, then settle": "s = Slot(0)\ndel s.owner\nd._owner(s)\nd._settle(s, 1, b'')",
    "del Slot.chunks, then its read completes":
        "s = Slot(0)\ns.state = 1\ndel s.chunks\nd._waiters[5] = s\nd._dispatch([(5, 0, b'')])",
    "a bare Dispatcher flushed with a wrong ring": "x = Dispatcher()\nx._ring = 1\nx._flush()",
    "a bare Dispatcher refilling a batch":
        "x = Dispatcher()\nx._ring = 1\nx._free.append(Slot(0))\nb = Batch()\n"
        "b.paths = iter([FILE])\nx._refill(b)",
}

HOSTILE_CHILD = """
import asyncio, json, os, sys, textwrap
import uvloop
from palvek_uring import UringDriver
from palvek_uring._dispatch import Batch, Dispatcher, Slot, Wait

FILE, LOOP, CASES = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

async def main():
    for name, body in CASES.items():
        print("START", name, flush=True)
        d = UringDriver()
        scope = dict(asyncio=asyncio, Batch=Batch, Dispatcher=Dispatcher, Slot=Slot, Wait=Wait,
                     FILE=FILE)
        exec("async def case(d):\\n" + textwrap.indent(body, "    "), scope)
        try:
            await asyncio.wait_for(scope["case"](d), 5)
            outcome = "returned"
        except Exception as exc:
            outcome = type(exc).__name__
        print("DONE", json.dumps([name, outcome]), flush=True)
        # Left in whatever state the case made: dropped without waiting on it.
        try:
            d.close()
        except Exception:
            pass

asyncio.run(main(), loop_factory=uvloop.new_event_loop if LOOP == "uvloop" else None)
os._exit(0)
"""


@pytest.fixture(scope="module", params=["asyncio", "uvloop"])
def hostile_outcomes(request, tmp_path_factory):
    """{case: its outcome, or how the child ended in it}: a child runs the cases in
    turn, and after a crash a new one goes on with the cases after it."""
    import json
    import subprocess
    import sys

    path = tmp_path_factory.mktemp("hostile") / "small"
    path.write_bytes(b"small file")
    outcomes, left = {}, dict(HOSTILE)
    while left:
        child = subprocess.run(
            [sys.executable, "-c", HOSTILE_CHILD, str(path), request.param, json.dumps(left)],
            capture_output=True, text=True, timeout=120,
        )
        lines = child.stdout.splitlines()
        outcomes.update(json.loads(line[5:]) for line in lines if line.startswith("DONE "))
        started = [line[6:] for line in lines if line.startswith("START ")]
        crashed = next((name for name in started if name not in outcomes), None)
        if crashed is None:
            break
        outcomes[crashed] = f"CRASH (exit {child.returncode}): {child.stderr[-1500:]}"
        left = {name: body for name, body in left.items() if name not in outcomes}
    return outcomes


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_attribute_changes_raise_instead_of_crashing(hostile_outcomes, case):
    outcome = hostile_outcomes.get(case, "never run")
    assert not outcome.startswith(("CRASH", "never")), outcome


# -- a whole file into one object ----------------------------------------------------

@pytest.mark.parametrize("told", [0, 1, 99_999, 100_000, 100_001, 300_000],
                         ids=["none", "grown-a-lot", "grown-by-one", "exact", "shrunk-by-one",
                              "shrunk"])
def test_read_whole_returns_the_file_whatever_size_it_was_told(tmp_path, told):
    """The size a caller found may be stale by the read: the file as it is now,
    from its start, comes back all the same."""
    from palvek_uring._dispatch import read_whole

    data = content(100_000)
    (tmp_path / "f").write_bytes(data)
    fd = os.open(tmp_path / "f", os.O_RDONLY)
    try:
        os.read(fd, 10)  # the descriptor's position plays no part
        assert read_whole(fd, told) == data
    finally:
        os.close(fd)
    with pytest.raises(OSError):
        read_whole(fd, 10)


@pytest.mark.asyncio_only
def test_a_failure_that_cannot_reach_its_caller_reaches_the_loop_s_handler(run):
    # As asyncio's futures hand over an error nobody retrieved: to the handler the
    # program may have set, not only to a log.
    async def body(driver):
        reported = []
        asyncio.get_running_loop().set_exception_handler(
            lambda _, context: reported.append(context))
        driver._completion_failed(object(), (1, 0, None), ValueError("lost"))
        assert [c["message"] for c in reported] == [
            "a completion could not be handled: (1, 0, None)"]
        assert isinstance(reported[0]["exception"], Exception)

    run(body)
