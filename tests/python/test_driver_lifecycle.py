"""Closing, misuse from the wrong thread, loop or process, and the fallback
where the kernel refuses io_uring."""

import asyncio
import errno
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _uring
from conftest import fd_links
from driver_support import loop_factory, run, run_loop  # noqa: F401
from palvek_uring import ThreadPoolDriver, UringDriver


@pytest.fixture
def blocked(tmp_path):
    """Calls that stay in the kernel until cancelled: a read of an empty pipe,
    and opens of a FIFO without a peer (plain, and a whole-file chain)."""
    r, w = os.pipe()
    # Two FIFOs: on one, the two opens would be each other's peer.
    fifos = [tmp_path / "fifo-r", tmp_path / "fifo-w"]
    for fifo in fifos:
        os.mkfifo(fifo)

    def calls(driver):
        return [
            driver.read(r, -1, 10),
            driver.open(fifos[0], os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC),
            driver.write_file(fifos[1], b"data"),
        ]

    yield calls
    os.close(r)
    os.close(w)


def test_aclose_cancels_work_in_flight_without_blocking_the_loop(run_loop, blocked):
    before = fd_links()

    async def main():
        loop = asyncio.get_running_loop()
        driver = UringDriver()
        eventfd = driver._ring.eventfd
        tasks = [asyncio.ensure_future(call) for call in blocked(driver)]
        await asyncio.sleep(0.05)
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        beat = asyncio.create_task(ticker())
        started = time.monotonic()
        await driver.aclose()
        took = time.monotonic() - started
        beat.cancel()
        assert took < 1 and driver.closed
        for task in tasks:
            with pytest.raises(asyncio.CancelledError):
                await task
        assert not loop.remove_reader(eventfd)  # uvloop says None
        with pytest.raises(RuntimeError, match="closed"):
            await driver.read_file("/etc/hostname")
        await driver.aclose()  # a second close does nothing
        driver.close()

    run_loop(main)
    assert fd_links() == before


def test_aclose_closes_the_descriptor_an_unreaped_open_returned(run_loop, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    before = fd_links()

    async def main():
        driver = UringDriver()
        task = asyncio.create_task(driver.open(tmp_path / "f"))
        await asyncio.sleep(0)  # queued; the kernel opens it at the next flush
        await driver.aclose()
        with pytest.raises(asyncio.CancelledError):
            await task

    run_loop(main)
    assert fd_links() == before


def test_close_cancels_through_the_ring_before_its_teardown(run_loop, blocked):
    async def main():
        driver = UringDriver()
        tasks = [asyncio.ensure_future(call) for call in blocked(driver)]
        await asyncio.sleep(0.05)
        started = time.monotonic()
        driver.close()
        assert time.monotonic() - started < 0.5
        for task in tasks:
            with pytest.raises(asyncio.CancelledError):
                await task

    run_loop(main)


def test_close_after_the_loop_is_gone(loop_factory):
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        driver = runner.run(_make_driver())
    driver.close()
    assert driver.closed


async def _make_driver(cls=UringDriver):
    return cls()


# -- misuse -------------------------------------------------------------------

DRIVERS = pytest.mark.parametrize("cls", [UringDriver, ThreadPoolDriver], ids=["uring", "threads"])


def _assert_names_the_loop(exc, driver):
    assert isinstance(exc, RuntimeError) and not isinstance(exc, _uring.PanicException if hasattr(_uring, "PanicException") else ())
    assert repr(driver.loop) in str(exc)


@DRIVERS
def test_call_from_another_thread_is_refused_before_the_ring(run_loop, tmp_path, cls):
    (tmp_path / "f").write_bytes(b"x")

    async def main():
        driver = cls()
        caught = []

        def elsewhere():
            for call in (lambda: asyncio.run(driver.read_file(tmp_path / "f")), driver.close):
                try:
                    call()
                except BaseException as exc:  # a PanicException is a BaseException
                    caught.append(exc)

        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join()
        assert len(caught) == 2
        for exc in caught:
            _assert_names_the_loop(exc, driver)
        assert "another thread" in str(caught[0])
        assert await driver.read_file(tmp_path / "f") == b"x"  # still fine at home
        await driver.aclose()

    run_loop(main)


@DRIVERS
def test_call_from_another_loop_is_refused(loop_factory, tmp_path, cls):
    (tmp_path / "f").write_bytes(b"x")
    with asyncio.Runner(loop_factory=loop_factory) as home:
        driver = home.run(_make_driver(cls))
        with asyncio.Runner(loop_factory=loop_factory) as other:
            with pytest.raises(RuntimeError) as caught:
                other.run(driver.read_file(tmp_path / "f"))
        _assert_names_the_loop(caught.value, driver)
        assert home.run(driver.read_file(tmp_path / "f")) == b"x"
        home.run(driver.aclose())


@DRIVERS
def test_forked_child_is_refused(run_loop, tmp_path, cls):
    (tmp_path / "f").write_bytes(b"x")

    async def main():
        driver = cls()
        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            status = 3
            try:
                asyncio.run(driver.read_file(tmp_path / "f"))
                status = 1
            except RuntimeError as exc:
                status = 0 if "forked child" in str(exc) else 2
            except BaseException:
                status = 4
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert await driver.read_file(tmp_path / "f") == b"x"
        await driver.aclose()

    with pytest.warns() if False else _no_fork_warning():
        run_loop(main)


class _no_fork_warning:
    """Forking with the executor's threads alive warns; the child execs nothing
    and leaves through os._exit, so that is harmless here."""

    def __enter__(self):
        import warnings
        self._catch = warnings.catch_warnings()
        self._catch.__enter__()
        warnings.simplefilter("ignore", DeprecationWarning)

    def __exit__(self, *exc):
        return self._catch.__exit__(*exc)


# -- falling back where io_uring is refused ----------------------------------

# A seccomp filter (classic BPF) that fails io_uring_setup (425 on x86-64)
# with ERRNO and allows everything else.
SECCOMP_PRELUDE = """
import ctypes, errno, struct
class sock_filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]
class sock_fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(sock_filter))]
ALLOW, RET_ERRNO = 0x7FFF0000, 0x00050000
program = [
    (0x20, 0, 0, 4),                  # load the architecture
    (0x15, 1, 0, 0xC000003E),         # x86-64? then skip the next
    (0x06, 0, 0, ALLOW),
    (0x20, 0, 0, 0),                  # load the system call number
    (0x15, 0, 1, 425),                # io_uring_setup?
    (0x06, 0, 0, RET_ERRNO | ERRNO),
    (0x06, 0, 0, ALLOW),
]
filters = (sock_filter * len(program))(*(sock_filter(*row) for row in program))
prog = sock_fprog(len(program), filters)
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0                       # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.byref(prog), 0, 0) == 0, ctypes.get_errno()  # PR_SET_SECCOMP, FILTER
"""

CHILD = """
import asyncio, logging, sys
logging.basicConfig(level=logging.INFO, format="LOG %(levelname)s %(name)s %(message)s")
from palvek_uring import UringDriver, open_driver
async def main():
    try:
        UringDriver()
    except OSError as exc:
        print("refused", exc.errno)
    async with open_driver() as driver:
        print("kind", driver.kind, type(driver).__name__)
        print("read", await driver.read_file(sys.argv[1]))
        async for path, content in driver.read_files([sys.argv[1]]):
            print("streamed", content)
asyncio.run(main())
"""


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the filter names x86-64 system calls")
@pytest.mark.parametrize("code", [errno.EPERM, errno.ENOSYS], ids=errno.errorcode.get)
def test_open_driver_falls_back_under_a_seccomp_filter(tmp_path, code):
    (tmp_path / "f").write_bytes(b"data")
    script = SECCOMP_PRELUDE.replace("ERRNO)", f"{code})") + CHILD
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "f")],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"refused {code}",
        "kind threads ThreadPoolDriver",
        "read b'data'",
        "streamed b'data'",
    ]
    logged = [line for line in done.stderr.splitlines() if line.startswith("LOG")]
    assert len(logged) == 1 and "palvek_uring" in logged[0] and "thread pool" in logged[0]


def test_open_driver_gives_the_ring_where_it_is_allowed(run_loop):
    from palvek_uring import open_driver

    async def main():
        async with open_driver(64, slots=4) as driver:
            assert driver.kind == "uring" and driver._slot_count == 4

    run_loop(main)
