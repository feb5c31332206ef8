"""`wrap()` of any file object: the built-in's files on a descriptor go
through the driver, in-memory files are called at once (no thread), other
objects in the thread pool; anything else is refused at the call."""

import asyncio
import concurrent.futures
import gc
import gzip
import io
import pathlib
import tempfile
import threading
import warnings

import pytest

import palvek_uring


NAME_HINT = "; to open a file by its name, use palvek_uring.open()"


@pytest.mark.parametrize(("value", "told"), [
    ([1, 2, 3], "not 'list'"),
    (None, "not 'NoneType'"),
    (3.5, "not 'float'"),
    (object(), "not 'object'"),
    (io.FileIO, "not 'type'"),  # the class, not a file of it
    ("notes.txt", "not 'str'" + NAME_HINT),
    (b"notes.txt", "not 'bytes'" + NAME_HINT),
    (pathlib.Path("notes.txt"), "not 'PosixPath'" + NAME_HINT),
])
def test_what_is_no_file_is_refused_at_the_call(value, told):
    # No loop runs here: the refusal cannot wait for an await.
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an un-awaited coroutine would warn
        with pytest.raises(TypeError) as raised:
            palvek_uring.wrap(value)
        gc.collect()
    assert str(raised.value) == "wrap() takes a descriptor or an open file object, " + told


@pytest.mark.parametrize(("make", "kwargs", "error"), [
    (lambda: io.BytesIO(), {"mode": "rb"}, "takes no mode for a BytesIO object"),
    (lambda: _closed(io.StringIO()), {}, "I/O operation on closed file"),
])
def test_bad_objects_are_refused_at_the_call(make, kwargs, error):
    with pytest.raises(ValueError, match=error):
        palvek_uring.wrap(make(), **kwargs)


def _closed(f):
    f.close()
    return f


class NoThreads(concurrent.futures.ThreadPoolExecutor):
    def submit(self, *args, **kwargs):
        raise AssertionError("an in-memory file's call went to a thread")


def on_a_loop_without_threads(main):
    async def runner():
        asyncio.get_running_loop().set_default_executor(NoThreads())
        return await main()

    return asyncio.run(runner())


SCRIPTS = {
    io.BytesIO: (b"first\nsecond\r\nthird", [
        ("readline",), ("read1", 3), ("tell",), ("seek", 0, 2), ("write", b"\nmore"),
        ("seek", 1), ("readinto", 4), ("readlines",), ("truncate", 5), ("seek", 0),
        ("read",), ("writelines", [b"a", b"b"]), ("readable",), ("seekable",), ("isatty",),
        ("fileno",), ("read", -5), ("getvalue",),
    ]),
    io.StringIO: ("first\nsecond\r\nthird", [
        ("readline",), ("read", 3), ("tell",), ("seek", 0, 2), ("write", "\nmore"),
        ("seek", 1), ("readlines", 8), ("truncate", 5), ("seek", 0), ("read",),
        ("write", b"bytes"), ("newlines",), ("read1", 1), ("seek", 3, 1), ("getvalue",),
    ]),
}


def step(f, op, *args):
    """The call of `op` on `f`, and what makes its result comparable."""
    if op == "readinto":
        buffer = bytearray(args[0])
        return (lambda: f.readinto(buffer)), (lambda n: (n, bytes(buffer)))
    if op == "newlines":
        return (lambda: f.newlines), None
    return (lambda: getattr(f, op)(*args)), None


def outcome(f, op):
    call, finish = step(f, *op)
    try:
        value = call()
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return finish(value) if finish else value


async def async_outcome(f, op):
    call, finish = step(f, *op)
    try:
        value = call()
        if asyncio.iscoroutine(value):
            value = await value
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return finish(value) if finish else value


@pytest.mark.parametrize("kind", SCRIPTS, ids=lambda k: k.__name__)
def test_an_in_memory_file_answers_as_itself_without_a_thread(kind):
    content, ops = SCRIPTS[kind]
    theirs = kind(content)
    expected = [outcome(theirs, op) for op in ops]

    async def main():
        mine = kind(content)
        async with palvek_uring.wrap(mine) as f:
            assert f.wrapped is mine
            got = [await async_outcome(f, op) for op in ops]
            await f.seek(0)
            got += [[line async for line in f]]
        return got, mine.closed

    got, closed = on_a_loop_without_threads(main)
    theirs.seek(0)
    assert got == [*expected, list(theirs)]
    assert closed


@pytest.mark.parametrize("closefd", [True, False])
def test_closefd_decides_whether_the_object_is_closed(closefd):
    text = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")

    async def main():
        f = await palvek_uring.wrap(text, closefd=closefd)
        await f.write("kept")
        await f.aclose()
        assert f.closed
        with pytest.raises(ValueError, match="closed file"):
            await f.write("more")

    on_a_loop_without_threads(main)
    assert text.closed is closefd
    if not closefd:
        assert text.buffer.getvalue() == b"kept"  # flushed all the same


def test_a_compressed_file_gives_its_own_bytes_not_its_descriptors(tmp_path):
    path = tmp_path / "f.gz"
    lines = [f"line {i}\n".encode() for i in range(2000)]
    with gzip.open(path, "wb") as f:
        f.writelines(lines)

    async def main():
        async with palvek_uring.wrap(gzip.open(path, "rb")) as f:
            first = await f.readline()
            rest = [line async for line in f]
        async with palvek_uring.wrap(gzip.open(path, "rt", encoding="ascii")) as f:
            text = await f.read()
            assert f.encoding == "ascii"
        return [first, *rest], text

    got, text = asyncio.run(main())
    assert got == lines
    assert text == b"".join(lines).decode()


class SlowFile(io.RawIOBase):
    """Reads that wait at a gate, to be cancelled while a thread runs them."""

    def __init__(self, data):
        self.data = io.BytesIO(data)
        self.entered = threading.Event()
        self.gate = threading.Event()

    def readable(self):
        return True

    def read(self, size=-1):
        self.entered.set()
        self.gate.wait(10)
        return self.data.read(size)


def test_a_cancelled_call_in_a_thread_keeps_what_the_object_read():
    slow = SlowFile(b"abcdef")

    async def main():
        f = await palvek_uring.wrap(slow)
        task = asyncio.create_task(f.read(3))
        await asyncio.to_thread(slow.entered.wait, 10)
        task.cancel()
        await asyncio.sleep(0)
        slow.gate.set()
        # The object consumed three bytes: the call returns them.
        assert await task == b"abc"
        assert await f.read() == b"def"
        await f.close()

    asyncio.run(main())
    assert slow.closed


@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_a_named_temporary_file_is_wrapped_as_what_it_holds(tmp_path, mode):
    kwargs = {} if "b" in mode else {"encoding": "latin-1"}
    named = tempfile.NamedTemporaryFile(mode, dir=tmp_path, **kwargs)
    named.write(b"\xe9t\xe9" if "b" in mode else "été")

    async def main():
        async with palvek_uring.wrap(named) as f:
            assert isinstance(f, palvek_uring.BinaryFile if "b" in mode else palvek_uring.TextFile)
            await f.write(b"!" if "b" in mode else "!")
            await f.seek(0)
            return await f.read(), getattr(f, "encoding", None)

    assert asyncio.run(main()) == ((b"\xe9t\xe9!", None) if "b" in mode else ("été!", "latin-1"))
    assert named.closed and not list(tmp_path.iterdir())  # closed, so removed
