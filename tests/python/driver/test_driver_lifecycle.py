"""Closing, misuse from the wrong thread, loop or process, and the fallback
where the kernel refuses io_uring."""

import asyncio
import contextlib
import errno
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _uring
from descriptors import fd_links
from driver_support import gather, inside, quiesce, sleep, start, unfinished, wait_for
from palvek_uring import DriverClosedError, ThreadPoolDriver, UringDriver


@pytest.fixture
def blocked(tmp_path):
    """Calls that stay in the kernel until cancelled: a read of an empty pipe,
    a write to a full one, opens of a FIFO without a peer (plain, and a whole-file
    chain), and a whole-file read of a pipe that stays open."""
    r, w = os.pipe()
    # A full pipe: a write to it waits for room.
    filled_r, filled_w = os.pipe()
    os.set_blocking(filled_w, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(filled_w, bytes(4096))
    os.set_blocking(filled_w, True)
    # Two FIFOs: on one, the two opens would be each other's peer.
    fifos = [tmp_path / "fifo-r", tmp_path / "fifo-w"]
    for fifo in fifos:
        os.mkfifo(fifo)

    # A whole-file read looking past a first read it filled: a pipe holding just a
    # first read's worth (16 KiB for a driver that has read nothing yet), its writer
    # still open.
    full_r, full_w = os.pipe()
    os.write(full_w, b"x" * 16384)

    def calls(driver):
        return [
            driver.read(r, -1, 10),
            driver.write(filled_w, 0, b"data"),
            driver.open(fifos[0], os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC),
            driver.write_file(fifos[1], b"data"),
            driver.read_file(f"/proc/self/fd/{full_r}"),
        ]

    yield calls
    for fd in (r, w, filled_r, filled_w, full_r, full_w):
        os.close(fd)


def test_aclose_cancels_work_in_flight_without_blocking_the_loop(run_loop, blocked):
    before = fd_links()

    async def main():
        driver = UringDriver()
        loop = driver.loop
        eventfd = inside(driver).ring.eventfd
        tasks = [start(call) for call in blocked(driver)]
        await sleep(0.05)
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await sleep(0.001)

        beat = start(ticker())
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


# The order of one tick is asyncio's: a trio task may start after the close.
@pytest.mark.asyncio_only
def test_aclose_closes_the_descriptor_an_unreaped_open_returned(run_loop, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    before = fd_links()

    async def main():
        driver = UringDriver()
        task = start(driver.open(tmp_path / "f"))
        await sleep(0)  # queued; the kernel opens it at the next flush
        await driver.aclose()
        with pytest.raises(asyncio.CancelledError):
            await task

    run_loop(main)
    assert fd_links() == before


def test_close_cancels_through_the_ring_before_its_teardown(run_loop, blocked):
    async def main():
        driver = UringDriver()
        tasks = [start(call) for call in blocked(driver)]
        await sleep(0.05)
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
            assert driver.kind == "uring" and inside(driver).slots == 4

    run_loop(main)


# -- closing while slots change hands -------------------------------------


@pytest.fixture
def two_files(tmp_path):
    paths = [tmp_path / "one", tmp_path / "two"]
    for i, path in enumerate(paths):
        path.write_bytes(bytes([i]) * 1000)
    return paths


@pytest.mark.parametrize("closing", ["close", "aclose"])
def test_slot_handed_over_in_the_closing_flush_starts_nothing(run_loop, two_files, closing):
    """The slot freed by one caller's file is handed to a waiter in the flush
    whose wake-ups close the driver: the waiter must not queue its chain on a
    ring that nobody reaps any more."""
    one, two = two_files
    fd = os.open(one, os.O_RDONLY)

    async def main():
        driver = UringDriver(slots=1)

        async def closer():
            await driver.read_file(one)
            await driver.read(fd, 0, 1)
            if closing == "close":
                driver.close()
            else:
                await driver.aclose()

        waiters = [driver.read_file(two) for _ in range(12)]
        got = await wait_for(gather(closer(), *waiters, return_exceptions=True), 5)
        assert got[0] is None and driver.closed
        for result in got[1:]:
            assert result == two.read_bytes() or isinstance(
                result, (DriverClosedError, asyncio.CancelledError)
            ), result

    try:
        run_loop(main)
    finally:
        os.close(fd)


@pytest.mark.parametrize("ticks", [0, 1, 3, 10, 30])
def test_close_amid_thousands_of_calls_leaves_none_waiting(run_loop, two_files, tmp_path, ticks):
    one, two = two_files
    fd = os.open(one, os.O_RDONLY)

    async def main():
        driver = UringDriver(slots=4)
        calls = []
        for i in range(3000):
            kind = i % 4
            if kind == 0:
                calls.append(driver.read_file(one if i % 8 else two))
            elif kind == 1:
                calls.append(driver.read(fd, 0, 10))
            elif kind == 2:
                calls.append(driver.write_file(tmp_path / f"w{i % 16}", b"w" * i))
            else:
                calls.append(driver.statx(one))
        tasks = [start(call) for call in calls]
        for _ in range(ticks):
            await sleep(0)
        await driver.aclose()
        pending = await unfinished(tasks, 5)
        assert not pending, f"{len(pending)} calls still waiting"

    try:
        run_loop(main)
    finally:
        os.close(fd)


# -- a failure while handling one completion --------------------------------


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory needs far more address space than the limit leaves",
)
def test_failure_handling_one_completion_reaches_its_caller_only(tmp_path):
    """A large file read under an address-space limit fails with MemoryError
    inside the completion handling: its caller gets the error, the small files
    of the same batches are read, and every slot comes back."""
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(96 << 20)
    smalls = []
    for i in range(20):
        path = tmp_path / f"s{i}"
        path.write_bytes(bytes([i]) * (100 + i))
        smalls.append(str(path))
    script = textwrap.dedent(f"""
        import asyncio, resource
        from palvek_uring import UringDriver

        async def main():
            async with UringDriver(slots=8) as driver:
                size = int(open("/proc/self/statm").read().split()[0]) * 4096
                soft, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), hard))
                try:
                    got = await asyncio.wait_for(asyncio.gather(
                        driver.read_file({str(big)!r}),
                        *(driver.read_file(p) for p in {smalls!r}),
                        return_exceptions=True), 20)
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                for _ in range(500):
                    if not driver._ring.inflight:
                        break
                    await asyncio.sleep(0.002)
                small_ok = all(g == bytes([i]) * (100 + i) for i, g in enumerate(got[1:]))
                # Through read_files, the consumer gets the error from the iterator.
                resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), hard))
                try:
                    async for _ in driver.read_files([{str(big)!r}, *{smalls!r}], in_flight=8):
                        pass
                except MemoryError:
                    batch = "MemoryError"
                else:
                    batch = "nothing raised"
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                for _ in range(500):
                    if not driver._ring.inflight:
                        break
                    await asyncio.sleep(0.002)
                again = [item async for item in driver.read_files({smalls!r}, in_flight=8)]
                print(type(got[0]).__name__, small_ok, batch, len(driver._free), len(again))

        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["MemoryError", "True", "MemoryError", "8", "20"], done.stdout + done.stderr[-2000:]


# -- FIFOs opened through the ring ------------------------------------------


@pytest.mark.parametrize("flags", [os.O_WRONLY, os.O_RDONLY], ids=["write", "read"])
def test_fifo_open_waits_for_its_partner_as_os_open_does(run_any, tmp_path, flags):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    heard = []

    def partner():
        time.sleep(0.1)
        if flags == os.O_WRONLY:
            with open(path, "rb") as f:
                heard.append(f.read())
        else:
            with open(path, "wb") as f:
                f.write(b"from the writer")

    thread = threading.Thread(target=partner)
    thread.start()

    async def body(driver):
        started = time.monotonic()
        fd = await driver.open(path, flags | os.O_CLOEXEC)
        waited = time.monotonic() - started
        try:
            if flags == os.O_WRONLY:
                await driver.write(fd, -1, b"to the reader")
                return waited, None
            data = b""
            while chunk := await driver.read(fd, -1, 100):
                data += chunk
            return waited, data
        finally:
            os.close(fd)

    try:
        waited, data = run_any(body)
    finally:
        thread.join(10)
    assert waited > 0.05
    if flags == os.O_WRONLY:
        assert heard == [b"to the reader"]
    else:
        assert data == b"from the writer"
