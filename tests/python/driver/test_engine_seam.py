"""The native seam between the driver's dispatcher and the ring: a `_uring` built
apart from `_dispatch` is refused at import, and the ring's owner thread and
exclusive borrow hold for the dispatcher's calls as for the ring's methods."""

import asyncio
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import _uring
from palvek_uring import _dispatch

from driver_support import inside

SKEW_DIR = pathlib.Path(_uring.__file__).parent / "seam_skew"


@pytest.fixture
def skew():
    """The stand-in for a `_uring` built apart: `skew(field)` makes that field of
    its exported table differ ("none": as built); its Ring type is `.Ring`."""
    if not any(SKEW_DIR.glob("_seam_skew*.so")):
        pytest.skip("the stand-in module is built with the tree, not in a wheel")
    sys.path.insert(0, str(SKEW_DIR))
    try:
        import _seam_skew
    finally:
        sys.path.remove(str(SKEW_DIR))
    yield _seam_skew
    _seam_skew.skew("none")


@pytest.mark.parametrize(
    "field, message",
    [
        ("version", "built for another _uring"),
        ("size", "built for another _uring"),
        ("fingerprint", "built for another _uring"),
        ("type", "serves"),
    ],
)
def test_a_ring_module_with_another_seam_is_refused(skew, field, message):
    skew.skew("none")
    _dispatch._check_ring_type(skew.Ring)  # as built, the stand-in passes
    skew.skew(field)
    with pytest.raises(ImportError, match=message):
        _dispatch._check_ring_type(skew.Ring)


@pytest.mark.parametrize("ring_type", [int, type("Ring", (), {}), "Ring"], ids=repr)
def test_a_type_without_the_seam_is_refused(ring_type):
    with pytest.raises(ImportError):
        _dispatch._check_ring_type(ring_type)


def test_the_import_refuses_a_mismatched_uring(skew):
    # The whole package import, with a `_uring` whose seam has another fingerprint.
    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(SKEW_DIR)!r})\n"
        "import _seam_skew\n"
        "_seam_skew.skew('fingerprint')\n"
        "sys.modules['_uring'] = _seam_skew\n"
        "try:\n"
        "    import palvek_uring\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "else:\n"
        "    print('imported')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "built for another _uring" in done.stdout and "_seam_skew" in done.stdout


def _panic_type():
    ring = _uring.Ring(4)
    caught = []

    def touch():
        try:
            ring.inflight
        except BaseException as error:  # the module's PanicException
            caught.append(error)

    thread = threading.Thread(target=touch)
    thread.start()
    thread.join()
    return type(caught[0])


def test_the_seam_keeps_the_ring_to_its_thread(run, tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    panic = _panic_type()

    async def body(driver):
        slot = driver._free.pop()
        raised = []

        def push():
            try:
                driver._start_read(slot, str(tmp_path / "f"), None)
            except BaseException as error:
                raised.append(error)

        before = inside(driver).in_flight
        thread = threading.Thread(target=push)
        thread.start()
        thread.join()
        # The ring refused the other thread as its methods do, nothing was queued, and
        # the driver, whose ring panicked, refuses further calls with that error.
        assert isinstance(raised[0], RuntimeError)
        assert isinstance(raised[0].__cause__, panic) and "unsendable" in str(raised[0].__cause__)
        assert inside(driver).in_flight == before
        with pytest.raises(RuntimeError, match="unsendable"):
            await driver.read_file(tmp_path / "f")

    run(body)


def test_the_seam_waits_for_the_ring_s_borrow(run, tmp_path):
    # A ring method holds its borrow while it converts its arguments; a flush of the
    # dispatcher run from inside that conversion finds the ring borrowed ("Already
    # borrowed"), counts a failure of its pump and tries again at the next tick.
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        seen = []

        class Buffers(list):
            def __iter__(self):
                driver._flush()
                seen.append(driver._pump_failures)
                return super().__iter__()

        inside(driver).ring.submit_writev(-1, 0, Buffers([b"x"]))  # fails in the kernel: EBADF
        assert seen == [1]
        assert await driver.read_file(tmp_path / "f") == b"data"
        assert driver._pump_failures == 0

    run(body)
