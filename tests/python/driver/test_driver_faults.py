"""The ring driver when its ring calls fail: a failure of the pump's calls that is
neither an OSError nor a panic (a MemoryError, raised or from one failed
allocation), and a ring that panics while callers wait, for slots too."""

import asyncio
import gc
import os
import threading

import pytest

import _uring
from driver_support import inside, quiesce

_testcapi = pytest.importorskip("_testcapi")

# The faults are injected into the dispatcher's pump, which is the same on every
# library; the bodies drive it with asyncio's own loop and tasks.
pytestmark = pytest.mark.asyncio_only


@pytest.fixture(autouse=True)
def collected():
    """Cycles the failures make (tracebacks holding the wrapper and its ring) are
    collected here, on the rings' own thread."""
    yield
    gc.collect()


def panic_type():
    """The module's panic, as a ring used from another thread raises it (made when a
    test asks: on a machine that refuses io_uring, no ring can be made at import)."""
    ring = _uring.Ring(4)
    caught = []

    def elsewhere():
        try:
            ring.inflight
        except BaseException as exc:  # a PanicException is a BaseException
            caught.append(exc)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join()
    return type(caught[0])


class FailingRing:
    """A real ring whose method `name` fails while `armed` (a count of calls, or
    None for every call): `fail(method, args)` makes the failure."""

    def __init__(self, ring, name, fail):
        self._ring, self._name, self._fail = ring, name, fail
        self.armed = 0
        self.failed = 0

    def __getattr__(self, attr):
        method = getattr(self._ring, attr)
        if attr != self._name:
            return method

        def call(*args):
            if self.armed is None or self.armed > 0:
                if self.armed is not None:
                    self.armed -= 1
                self.failed += 1
                return self._fail(method, args)
            return method(*args)

        return call


def raise_memory_error(method, args):
    raise MemoryError("injected")


def raise_panic(method, args):
    raise panic_type()("injected: PyObject pointer is null")


def one_failed_allocation(k):
    def fail(method, args):
        _testcapi.set_nomemory(k, k + 1)
        try:
            return method(*args)
        finally:
            _testcapi.remove_mem_hooks()

    return fail


@pytest.fixture
def files(tmp_path):
    paths = []
    for i in range(6):
        path = tmp_path / f"f{i}"
        path.write_bytes(b"%d" % i * (i + 1))
        paths.append(path)
    return paths


async def callers(driver, files, pipe, wrapper, when):
    """Whole-file reads, a statx and a pipe read whose data comes later (the eventfd
    handler reaps it); `wrapper` armed once before they start ("flush") or once the
    pipe read waits ("eventfd"). Their outcomes, none left waiting."""
    r, w = pipe
    if when == "flush":
        wrapper.armed = 1
    tasks = [asyncio.ensure_future(driver.read_file(p)) for p in files]
    tasks.append(asyncio.ensure_future(driver.statx(files[0])))
    reader = asyncio.ensure_future(driver.read(r, -1, 5))
    await asyncio.sleep(0.05)
    if when == "eventfd":
        wrapper.armed = 1
    os.write(w, b"hello")
    done, pending = await asyncio.wait([*tasks, reader], timeout=3)
    assert not pending, f"{len(pending)} callers still waiting"
    return [t.exception() or t.result() for t in [*tasks, reader]]


POINTS = pytest.mark.parametrize(("name", "when"), [
    ("submit", "flush"), ("reap", "flush"), ("reap", "eventfd"), ("drain_eventfd", "eventfd"),
])


@POINTS
def test_one_memory_error_of_the_pump_is_retried(run, files, pipe, name, when):
    async def body(driver):
        real = inside(driver).ring
        wrapper = inside(driver).ring = FailingRing(real, name, raise_memory_error)
        outcomes = await callers(driver, files, pipe, wrapper, when)
        assert wrapper.failed == 1
        assert outcomes[:len(files)] == [p.read_bytes() for p in files]
        assert outcomes[-2].size == files[0].stat().st_size
        assert outcomes[-1] == b"hello"
        await quiesce(driver)
        assert inside(driver).all_slots_free
        assert not driver._flush_pending
        inside(driver).ring = real

    run(body)


def test_a_pump_that_keeps_failing_fails_its_callers_and_recovers(run, files):
    async def body(driver):
        real = inside(driver).ring
        wrapper = inside(driver).ring = FailingRing(real, "submit", raise_memory_error)
        wrapper.armed = None
        tasks = [asyncio.ensure_future(driver.read_file(p)) for p in files]
        done, pending = await asyncio.wait(tasks, timeout=3)
        assert not pending
        assert all(isinstance(t.exception(), MemoryError) for t in tasks)
        wrapper.armed = 0
        assert await driver.read_file(files[1]) == files[1].read_bytes()
        await quiesce(driver)
        assert inside(driver).all_slots_free
        inside(driver).ring = real

    run(body)


# The ring writes the MemoryError of a failed reap to sys.unraisablehook as it panics.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@POINTS
def test_one_failed_allocation_in_the_pump_wedges_nothing(run_loop, files, pipe, name, when):
    """Each allocation of the ring call in turn fails once: every caller gets its
    data or an exception, and the driver either goes on (every slot back) or, the
    ring having panicked, refuses every call with the panic's RuntimeError."""
    from palvek_uring import UringDriver

    async def main():
        driver = UringDriver()
        outcomes = set()
        for k in range(40):
            real = inside(driver).ring
            wrapper = inside(driver).ring = FailingRing(real, name, one_failed_allocation(k))
            for outcome in await callers(driver, files, pipe, wrapper, when):
                if isinstance(outcome, BaseException):
                    assert isinstance(outcome, (MemoryError, RuntimeError)), repr(outcome)
                    outcomes.add(type(outcome).__name__)
            if driver._broken is not None:
                with pytest.raises(RuntimeError, match="io_uring ring failed"):
                    await driver.read_file(files[0])
                outcomes.add("broken")
                inside(driver).ring = real
                await driver.aclose()
                driver = UringDriver()
                continue
            inside(driver).ring = real
            assert await driver.read_file(files[2]) == files[2].read_bytes()
            await quiesce(driver)
            assert inside(driver).all_slots_free
        await driver.aclose()
        return outcomes

    run_loop(main)


# -- a ring that panics --------------------------------------------------------

@pytest.mark.parametrize("name", ["submit", "reap", "submit_close_fixed", "submit_read_fixed"])
def test_a_panic_fails_every_waiter_and_refuses_later_calls(run, tmp_path, name):
    """One slot, and callers waiting for it: all of them get the panic's
    RuntimeError, none waits; every later call is refused with it; aclose()
    returns."""
    small = tmp_path / "small"
    small.write_bytes(b"data")
    large = tmp_path / "large"  # a short first read: a read of the slot follows
    large.write_bytes(b"x" * 100_000)

    async def body(driver):
        real = inside(driver).ring
        wrapper = inside(driver).ring = FailingRing(real, name, raise_panic)
        wrapper.armed = None
        target = large if name == "submit_read_fixed" else small
        tasks = [asyncio.ensure_future(driver.read_file(target)) for _ in range(6)]
        tasks.append(asyncio.ensure_future(driver.statx(small)))
        done, pending = await asyncio.wait(tasks, timeout=3)
        assert not pending, f"{len(pending)} callers still waiting"
        # The statx needs no slot, and may be done before the ring breaks.
        errors = [t.exception() for t in tasks[:-1]]
        assert wrapper.failed
        panic = panic_type()
        assert all(isinstance(e, RuntimeError) and not isinstance(e, panic) for e in errors), errors
        assert driver._broken is not None
        for call in (lambda: driver.read_file(small), lambda: driver.statx(small),
                     lambda: driver.read(0, 0, 1)):
            with pytest.raises(RuntimeError, match="io_uring ring failed"):
                await asyncio.wait_for(call(), 2)
        inside(driver).ring = real
        del errors, tasks, done
        gc.collect()

    run(body, slots=1)
