"""Temporary files and directories, the standard streams and wrapped files:
what tempfile, sys.stdout and a built-in file object do, asynchronously."""

import asyncio
import os
import subprocess
import sys
import tempfile

import pytest

import palvek_uring
from palvek_uring import tempfile as atempfile
from descriptors import fd_links
from driver_support import LOOPS


def open_descriptors():
    return set(fd_links())


@pytest.mark.parametrize(("mode", "data"), [("w+b", b"bytes\n"), ("w+", "text\n")])
def test_temporary_file_has_no_name_and_leaves_nothing(tmp_path, run, mode, data):
    async def body():
        async with atempfile.TemporaryFile(mode, dir=tmp_path) as f:
            await f.write(data * 3)
            await f.seek(0)
            assert await f.readline() == data
            assert os.listdir(tmp_path) == []
            return f.name

    run(body)  # a loop's first run may keep descriptors of its own
    before = open_descriptors()
    assert isinstance(run(body), int)
    assert open_descriptors() == before and os.listdir(tmp_path) == []


@pytest.mark.parametrize(("kwargs", "exists_after_close"), [
    ({}, False),
    ({"delete": False}, True),
    ({"delete_on_close": False}, True),
])
def test_named_temporary_file(tmp_path, run, kwargs, exists_after_close):
    async def body():
        async with atempfile.NamedTemporaryFile(
            "w", suffix=".txt", prefix="pre", dir=tmp_path, **kwargs
        ) as f:
            name = f.name
            assert os.path.basename(name).startswith("pre") and name.endswith(".txt")
            await f.write("named")
            await f.flush()
            with open(name) as g:
                assert g.read() == "named"
            await f.close()
            assert os.path.exists(name) == exists_after_close
        return name

    name = run(body)
    assert os.path.exists(name) == bool(kwargs.get("delete") is False)


@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_spooled_temporary_file_rolls_over(tmp_path, run, mode):
    line = b"0123456789\n" if "b" in mode else "0123456789\n"

    async def body():
        async with atempfile.SpooledTemporaryFile(50, mode, dir=tmp_path) as f:
            await f.write(line * 3)
            assert not f._rolled and os.listdir(tmp_path) == []
            await f.write(line * 3)
            assert f._rolled
            assert await f.tell() == 66
            await f.seek(0)
            assert await f.read() == line * 6
            spool = atempfile.SpooledTemporaryFile(mode=mode)
            await spool.write(line)
            fd = await spool.fileno()
            assert isinstance(fd, int) and spool._rolled
            await spool.seek(0)
            assert await spool.read() == line
            await spool.close()

    run(body)
    assert os.listdir(tmp_path) == []


def test_temporary_directory(tmp_path, run):
    async def body():
        async with atempfile.TemporaryDirectory(prefix="tmpd", dir=tmp_path) as name:
            assert os.path.isdir(name) and os.path.basename(name).startswith("tmpd")
            os.makedirs(os.path.join(name, "a", "b"))
            with open(os.path.join(name, "a", "f"), "w") as f:
                f.write("x")
        assert not os.path.exists(name)
        kept = await atempfile.TemporaryDirectory(dir=tmp_path, delete=False)
        async with kept as name2:
            pass
        assert os.path.isdir(name2)
        await kept.cleanup()
        assert not os.path.exists(name2)

    run(body)


def test_cancelled_cleanup_still_removes_the_tree(tmp_path, run):
    async def body():
        tmp = await atempfile.TemporaryDirectory(dir=tmp_path)
        for i in range(200):
            os.makedirs(os.path.join(tmp.name, str(i), "x"))
        task = asyncio.ensure_future(tmp.cleanup())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return tmp.name

    name = run(body)
    assert not os.path.exists(name)


STREAMS = """
import asyncio, sys
import palvek_uring

async def main(kind):
    if kind == "text":
        lines = [line async for line in palvek_uring.stdin]
        await palvek_uring.stdout.write(f"{len(lines)} lines, last {lines[-1]!r}\\n")
    else:
        data = await palvek_uring.stdin_bytes.read()
        await palvek_uring.stdout_bytes.write(b"%d bytes\\n" % len(data))
    await palvek_uring.stderr.writelines(["to ", "stderr\\n"])

async def again():
    # Another loop, another driver: a file of its own on the same descriptor.
    await palvek_uring.stdout.write("second loop\\n")

print("printed first", flush=True)
asyncio.run(main(sys.argv[1]))
asyncio.run(again())
"""


@pytest.mark.parametrize("kind", ["text", "bytes"])
@pytest.mark.parametrize("output", ["pipe", "file"])
def test_standard_streams(tmp_path, output, kind):
    out = subprocess.PIPE if output == "pipe" else open(tmp_path / "out", "w")
    done = subprocess.run([sys.executable, "-c", STREAMS, kind],
                          input=b"first\nsecond\nthird\n", stdout=out, stderr=subprocess.PIPE,
                          timeout=30, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    text = done.stdout if output == "pipe" else (tmp_path / "out").read_bytes()
    middle = b"3 lines, last 'third\\n'\n" if kind == "text" else b"19 bytes\n"
    assert text == b"printed first\n" + middle + b"second loop\n"
    assert done.stderr == b"to stderr\n"


@pytest.mark.parametrize("mode", ["r+b", "r+", "a", "rb"])
def test_wrap_a_builtin_file(tmp_path, run, mode):
    path = tmp_path / "f"
    path.write_bytes(b"head\nrest\n")
    builtin = open(path, mode)
    if "a" not in mode:
        builtin.readline()

    async def body():
        async with palvek_uring.wrap(builtin) as f:
            assert f.name == str(path)
            if "a" in mode:
                await f.write("tail\n")
                return None
            if "b" in mode and "+" in mode:
                await f.write(b"REST")
            elif "+" in mode:
                await f.write("REST")
            else:
                return await f.read()
        return None

    result = run(body)
    assert builtin.closed
    if mode == "rb":
        assert result == b"rest\n"
    expected = {"r+b": b"head\nREST\n", "r+": b"head\nREST\n", "a": b"head\nrest\ntail\n",
                "rb": b"head\nrest\n"}[mode]
    assert path.read_bytes() == expected


@pytest.mark.parametrize(("mode", "data"), [
    ("w", "text"), ("wb", b"bytes"), ("a", "added"), ("r+b", b"over"),
])
def test_a_wrapped_file_leaves_nothing_unwritten_when_its_object_closes(tmp_path, run, mode, data):
    # The object's own `with` ends before the async file is closed: what the
    # awaited writes took is in the file all the same, and nothing is left to
    # go to the descriptor's number, which another file may have by then.
    path = tmp_path / "f"
    path.write_bytes(b"")

    async def body():
        with open(path, mode) as builtin:
            f = await palvek_uring.wrap(builtin)
            assert await f.write(data) == len(data)
            await f.write(data)
        written = path.read_bytes()
        await f.close()
        return written

    assert run(body) == (data if isinstance(data, bytes) else data.encode()) * 2


def test_wrap_a_descriptor(tmp_path, run):
    path = tmp_path / "f"
    path.write_bytes(b"data")
    fd = os.open(path, os.O_RDONLY)

    async def body():
        async with palvek_uring.wrap(fd, closefd=False) as f:
            return await f.read()

    try:
        assert run(body) == b"data"
        os.fstat(fd)
    finally:
        os.close(fd)


def test_builtin_tempfile_arguments_are_taken():
    # Every argument of the tempfile module's own calls is accepted by name.
    import inspect

    for name in ("TemporaryFile", "NamedTemporaryFile", "SpooledTemporaryFile",
                 "TemporaryDirectory"):
        theirs = set(inspect.signature(getattr(tempfile, name)).parameters)
        ours = set(inspect.signature(getattr(atempfile, name)).parameters)
        assert theirs <= ours, (name, theirs - ours)


@pytest.mark.parametrize("make", [
    lambda d: atempfile.NamedTemporaryFile(dir=d),
    lambda d: atempfile.TemporaryDirectory(dir=d),
    lambda d: atempfile.SpooledTemporaryFile(dir=d).rollover(),
], ids=["named", "directory", "spooled-rollover"])
def test_cancelled_making_leaves_nothing(tmp_path, run, make):
    # Cancelled at every step of its making in turn, the temporary file or
    # directory is either handed over or never there.
    async def body():
        palvek_uring.default_driver()  # its ring and eventfd are not the files'
        for steps in range(1, 12):
            before = open_descriptors()
            task = asyncio.ensure_future(_awaited(make(tmp_path)))
            for _ in range(steps):
                await asyncio.sleep(0)
            task.cancel()
            try:
                made = await task
            except asyncio.CancelledError:
                await asyncio.sleep(0.01)
                assert os.listdir(tmp_path) == [] and open_descriptors() == before, steps
                continue
            if hasattr(made, "cleanup"):
                await made.cleanup()
            elif made is not None:
                await made.close()
            assert os.listdir(tmp_path) == []

    run(body)


async def _awaited(made):
    return await made
