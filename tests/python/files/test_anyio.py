"""palvek_uring under anyio, on its asyncio and trio backends: the file
objects, Path, the os-style calls, tempfile and copies through the default
driver (the ring's, on both), and anyio's cancel scopes reaching the kernel."""

import os

import anyio
import pytest

import palvek_uring
from descriptors import fd_links
from palvek_uring import os as aos
from palvek_uring import tempfile as atempfile


@pytest.fixture(params=["asyncio", "trio"])
def run(request):
    def run(main, *args):
        return anyio.run(main, *args, backend=request.param)

    return run


def test_files_paths_and_os_calls(run, tmp_path):
    async def main():
        assert palvek_uring.default_driver().kind == "uring"
        path = palvek_uring.Path(tmp_path) / "a.txt"
        await path.write_text("hello\nworld\n")
        async with palvek_uring.open(path) as f:
            lines = [line async for line in f]
        async with palvek_uring.open(path, "r+b") as f:
            await f.seek(6)
            await f.write(b"WORLD")
            await f.seek(0)
            head = await f.read(5)
        await aos.makedirs(tmp_path / "d" / "e")
        await aos.rename(path, tmp_path / "d" / "b.txt")
        await palvek_uring.copyfile(tmp_path / "d" / "b.txt", tmp_path / "d" / "c.txt")
        names = sorted(await aos.listdir(tmp_path / "d"))
        size = (await aos.stat(tmp_path / "d" / "c.txt")).st_size
        text = await aos.read_text(tmp_path / "d" / "c.txt")
        async with atempfile.TemporaryDirectory() as scratch:
            await aos.write_bytes(os.path.join(scratch, "t"), b"temp")
            temp = await palvek_uring.Path(scratch, "t").read_bytes()
        await aos.remove(tmp_path / "d" / "c.txt")
        gone = not await palvek_uring.Path(tmp_path, "d", "c.txt").exists()
        return lines, head, names, size, text, temp, gone, os.path.exists(scratch)

    assert run(main) == (
        ["hello\n", "world\n"], b"hello", ["b.txt", "c.txt", "e"], 12, "hello\nWORLD\n",
        b"temp", True, False,
    )


def test_many_tasks_share_the_default_driver(run, tmp_path):
    paths = []
    for i in range(100):
        p = tmp_path / f"f{i}"
        p.write_bytes(bytes([i]) * (i * 100 + 1))
        paths.append(p)

    async def main():
        got = {}
        drivers = set()

        async def one(p):
            got[p] = await palvek_uring.Path(p).read_bytes()
            drivers.add(id(palvek_uring.default_driver()))

        async with anyio.create_task_group() as group:
            for p in paths:
                group.start_soon(one, p)
        return got, drivers

    got, drivers = run(main)
    assert got == {p: p.read_bytes() for p in paths} and len(drivers) == 1


def test_a_cancel_scope_reaches_the_kernel_and_consumes_nothing(run, tmp_path):
    """A read of a FIFO cancelled by anyio's scope: it returns once the kernel
    is done, nothing is read from the FIFO, and the file stays usable."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    keeper = os.open(path, os.O_RDWR)
    before = fd_links()

    async def main():
        async with palvek_uring.open(path, "rb", buffering=0) as f:
            with anyio.move_on_after(0.05) as scope:
                await f.read(5)
            assert scope.cancelled_caught
            os.write(keeper, b"hello")
            return await f.read(5)

    try:
        assert run(main) == b"hello"
        assert fd_links() == before
    finally:
        os.close(keeper)
