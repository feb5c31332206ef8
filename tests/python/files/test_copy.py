"""palvek_uring.copyfile against shutil.copyfile, and the os-style kernel
copies (sendfile, copy_file_range): same content, modes, errors; a cancelled
copy leaves nothing writing."""

import asyncio
import os
import shutil

import pytest

import palvek_uring
from palvek_uring import _copy
from palvek_uring import os as aos
from driver_support import LOOPS, content
from files_support import key, tree


pytestmark = pytest.mark.asyncio_only


def build(root):
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    (root / "small").write_bytes(content(5000))
    (root / "big").write_bytes(content(300_000))
    (root / "empty").write_bytes(b"")
    (root / "old").write_bytes(b"to be replaced, a longer text than what replaces it")
    (root / "old").chmod(0o600)
    (root / "d").mkdir()
    (root / "ln").symlink_to("small")
    os.mkfifo(root / "fifo")


@pytest.fixture
def small_limits(monkeypatch):
    """The ring's share made small, and the kernel's pieces too, so that
    'big' goes the way of a file of gigabytes."""
    monkeypatch.setattr(_copy, "RING_COPY_LIMIT", 100_000)
    monkeypatch.setattr(_copy, "COPY_PIECE", 64 * 1024)


CASES = [
    ("small", "new", {}),
    ("big", "new", {}),
    ("empty", "new", {}),
    ("small", "old", {}),
    ("big", "old", {}),
    ("ln", "new", {}),
    ("ln", "new", {"follow_symlinks": False}),
    ("small", "ln", {}),
    ("small", "small", {}),
    ("small", "d", {}),
    ("small", "missing/new", {}),
    ("small", "missing/", {}),
    ("d", "new", {}),
    ("missing", "new", {}),
    ("fifo", "new", {}),
    ("small", "fifo", {}),
    ("/proc/self/mounts", "new", {}),
]


@pytest.mark.parametrize(("src", "dst", "kwargs"), CASES,
                         ids=[f"{s}-{d}-{len(k)}" for s, d, k in CASES])
def test_against_shutil(tmp_path, run_driver, small_limits, src, dst, kwargs):
    root = tmp_path / "t"
    paths = [os.path.join(root, name) for name in (src, dst)]
    old_umask = os.umask(0o002)
    try:
        build(root)
        try:
            expected = ("ok", os.path.relpath(shutil.copyfile(*paths, **kwargs), root))
        except Exception as exc:
            expected = key(exc) if isinstance(exc, OSError) and not isinstance(
                exc, shutil.Error) else (type(exc).__name__, str(exc))
        expected_tree = tree(root)
        build(root)

        async def body(driver):
            try:
                done = await palvek_uring.copyfile(*paths, driver=driver, **kwargs)
                return ("ok", os.path.relpath(done, root))
            except Exception as exc:
                if isinstance(exc, OSError) and not isinstance(exc, shutil.Error):
                    return key(exc)
                return (type(exc).__name__, str(exc))

        got = run_driver(body)
    finally:
        os.umask(old_umask)
    if src.startswith("/proc"):
        # The file's content is the moment's; that it was read whole is what counts.
        expected_tree = got_tree = [e[:2] for e in expected_tree]
        assert (root / "new").read_bytes().endswith(b"\n")
        assert len((root / "new").read_bytes()) > 100
    else:
        got_tree = tree(root)
    assert (got, got_tree) == (expected, expected_tree)


def test_cancelled_copy_stops_writing(tmp_path, run_driver, monkeypatch):
    monkeypatch.setattr(_copy, "RING_COPY_LIMIT", 0)
    monkeypatch.setattr(_copy, "COPY_PIECE", 4096)
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(content(8 << 20))

    async def body(driver):
        task = asyncio.ensure_future(palvek_uring.copyfile(src, dst, driver=driver))
        while not dst.exists() or dst.stat().st_size == 0:
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        size = dst.stat().st_size
        await asyncio.sleep(0.05)
        return size

    size = run_driver(body)
    assert 0 < size < 8 << 20
    assert dst.stat().st_size == size
    assert dst.read_bytes() == src.read_bytes()[:size]


def test_kernel_copies(tmp_path, run_driver):
    data = content(200_000)
    (tmp_path / "src").write_bytes(data)

    async def body(driver):
        src = os.open(tmp_path / "src", os.O_RDONLY)
        out = os.open(tmp_path / "out", os.O_WRONLY | os.O_CREAT, 0o644)
        other = os.open(tmp_path / "other", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            sent = await aos.sendfile(out, src, 1000, 50_000, driver=driver)
            copied = await aos.copy_file_range(src, other, 10, 5, driver=driver)
            with pytest.raises(OSError) as raised:
                await aos.sendfile(out, -1, 0, 10, driver=driver)
            return sent, copied, raised.value.errno
        finally:
            for fd in (src, out, other):
                os.close(fd)

    sent, copied, error = run_driver(body)
    assert (sent, copied, error) == (50_000, 10, 9)
    assert (tmp_path / "out").read_bytes() == data[1000:51000]
    assert (tmp_path / "other").read_bytes() == data[5:15]


def test_cancelled_sendfile_to_a_stalled_pipe_returns(tmp_path, run_driver):
    # Nobody reads the pipe: the sendfile blocks until it is closed.
    (tmp_path / "src").write_bytes(content(1 << 20))

    async def body(driver):
        src = os.open(tmp_path / "src", os.O_RDONLY)
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        try:
            while True:
                os.write(writer, bytes(65536))
        except BlockingIOError:
            os.set_blocking(writer, True)
        try:
            send = asyncio.ensure_future(aos.sendfile(writer, src, 0, 1 << 20, driver=driver))
            await asyncio.sleep(0.05)
            assert not send.done()
            send.cancel()
            started = asyncio.get_running_loop().time()
            with pytest.raises(asyncio.CancelledError):
                await send
            return asyncio.get_running_loop().time() - started
        finally:
            os.close(reader)  # the thread's sendfile ends with EPIPE
            os.close(writer)
            os.close(src)

    assert run_driver(body) < 1
