"""Where reads and writes go, against the built-in open(): a file made of a
descriptor starts where the descriptor stands, and a text file read after a
truncation sees only what the file still holds."""

import asyncio
import inspect
import os

import pytest

import palvek_uring
from driver_support import LOOPS


pytestmark = pytest.mark.asyncio_only


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


async def async_outcome(call):
    try:
        result = call()
        return ("ok", await result if inspect.isawaitable(result) else result)
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


DIGITS = b"0123456789"

# (how the descriptor is opened, the mode of the file made of it, the calls);
# every descriptor stands at offset 3 of DIGITS.
AT_OFFSET = [
    (os.O_RDONLY, "rb", [("read", 4), ("tell",), ("read",)]),
    (os.O_RDONLY, "rb", [("readline",), ("seek", -2, 1), ("read", 1), ("seek", 1), ("read", 2)]),
    (os.O_RDWR, "r+b", [("write", b"AB"), ("tell",), ("read", 2), ("flush",)]),
    (os.O_RDWR, "r+b", [("read", 2), ("write", b"AB"), ("tell",), ("seek", 0), ("read",)]),
    (os.O_WRONLY, "wb", [("write", b"AB"), ("tell",), ("write", b"C"), ("flush",)]),
    (os.O_RDONLY, "rb", [("read", 0), ("peek",)]),
    (os.O_RDWR, "r+", [("read", 4), ("tell",), ("read",), ("write", "x"), ("seek", 0),
                       ("read",)]),
    (os.O_RDONLY, "r", [("readline",), ("tell",)]),
    # Append: the mode's seek to the end, and a descriptor's O_APPEND under
    # a mode that does not say so (the kernel appends all the same).
    (os.O_WRONLY, "ab", [("tell",), ("write", b"AB"), ("tell",)]),
    # Without O_APPEND, mode "a" only starts at the end: a write goes where the
    # file stands.
    (os.O_RDWR, "a+b", [("seek", 2), ("write", b"AB"), ("flush",), ("tell",), ("seek", 0),
                        ("read",)]),
    (os.O_RDWR | os.O_APPEND, "a+b", [("read",), ("write", b"AB"), ("tell",), ("seek", 0),
                                       ("read",)]),
    (os.O_RDWR | os.O_APPEND, "r+b", [("read", 2), ("write", b"AB"), ("flush",), ("tell",),
                                       ("read",), ("seek", 0), ("read",)]),
    (os.O_WRONLY | os.O_APPEND, "wb", [("tell",), ("write", b"AB"), ("flush",), ("tell",)]),
]


def call(f, op, args):
    return getattr(f, op)(*args)


# wrap() of a descriptor makes a binary file.
@pytest.mark.parametrize(("flags", "mode", "ops", "how"), [
    pytest.param(*case, how, id=f"{how}-{case[1]}-" + "-".join(op[0] for op in case[2]))
    for case in AT_OFFSET for how in ("open", "wrap") if how == "open" or "b" in case[1]
])
def test_a_descriptors_file_starts_where_it_stands(tmp_path, run_driver, flags, mode, ops, how):
    path = tmp_path / "f"

    def descriptor():
        path.write_bytes(DIGITS)
        fd = os.open(path, flags)
        os.lseek(fd, 3, os.SEEK_SET)
        return fd

    fd = descriptor()
    kwargs = {} if "b" in mode else {"encoding": "ascii"}
    with open(fd, mode, **kwargs) as f:
        expected = [outcome(lambda: call(f, op, args)) for op, *args in ops]
    expected_content = path.read_bytes()

    fd = descriptor()

    async def body(driver):
        if how == "open":
            opening = palvek_uring.open(fd, mode, driver=driver, **kwargs)
        else:
            opening = palvek_uring.wrap(fd, mode, driver=driver)
        async with opening as f:
            return [await async_outcome(lambda: call(f, op, args)) for op, *args in ops]

    assert run_driver(body) == expected
    assert path.read_bytes() == expected_content


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_a_pipes_file_reads_on_from_what_the_pipe_holds(run_driver, mode):
    # A pipe has no offset: a file made of it reads what is left in it after
    # what was read before, and writes add to it, as the built-in's.
    def pipe():
        r, w = os.pipe()
        os.write(w, DIGITS)
        assert os.read(r, 3) == b"012"
        return r, w

    r, w = pipe()
    os.close(w)
    with open(r, mode, **({} if "b" in mode else {"encoding": "ascii"})) as f:
        expected = [f.read(4), f.read()]

    r, w = pipe()
    os.close(w)

    async def body(driver):
        kwargs = {} if "b" in mode else {"encoding": "ascii"}
        async with palvek_uring.open(r, mode, driver=driver, **kwargs) as f:
            reads = [await f.read(4), await f.read()]
        r2, w2 = pipe()
        async with palvek_uring.wrap(w2, "wb", driver=driver) as out:
            assert await out.write(b"AB") == 2
        with open(r2, "rb") as left:
            return reads, left.read()

    reads, left = run_driver(body)
    assert reads == expected
    assert left == b"3456789AB"


LINES = "".join(f"línea {i:04d} ñúñú\r\n" for i in range(2000))


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
@pytest.mark.parametrize("first", [("readline",), ("read", 12), ("read", 30)])
@pytest.mark.parametrize("size", [None, 0, 6, 36, 200, 20000, 10**6])
@pytest.mark.parametrize("then", [
    [("read",)],
    [("read", 5), ("tell",), ("readline",)],
    [("write", "XY"), ("seek", 0), ("read",)],
], ids=["read", "read-tell-readline", "write-reread"])
def test_a_text_read_after_truncate_sees_only_what_the_file_holds(
        tmp_path, run_driver, encoding, first, size, then):
    # The built-in keeps up to a chunk of the text it decoded ahead, also
    # past the new end (and truncate() without a size cuts at the end of
    # that chunk); seek(tell()) drops it, the built-in's own way, which
    # makes the reference.
    path = tmp_path / "f"
    ops = [first, ("truncate", size), *then]

    def builtin():
        path.write_bytes(LINES.encode(encoding))
        results = []
        with open(path, "r+", encoding=encoding) as f:
            for op, *args in ops:
                if op == "truncate":
                    f.seek(f.tell())
                results.append(outcome(lambda: call(f, op, args)))
                if op == "tell" and results[-1][1] >= 1 << 64:
                    results[-1] = ("ok", "cookie")
        return results

    expected = builtin(), path.read_bytes()

    async def body(driver):
        path.write_bytes(LINES.encode(encoding))
        results = []
        async with palvek_uring.open(path, "r+", encoding=encoding, driver=driver) as f:
            for op, *args in ops:
                results.append(await async_outcome(lambda: call(f, op, args)))
                if op == "tell" and results[-1][1] >= 1 << 64:
                    results[-1] = ("ok", "cookie")
        return results, path.read_bytes()

    assert run_driver(body) == expected


@pytest.mark.parametrize("lines", [5, None], ids=["past-the-run", "inside-the-run"])
def test_truncate_near_a_stateful_decoders_run(tmp_path, run_driver, lines):
    # In UTF-7 a position inside a run of non-ASCII characters is reached by
    # decoding the run again from its start; the built-in does that from the
    # file, which brings back text from past a new end that cuts the run.
    path = tmp_path / "f"
    path.write_bytes(LINES.encode("utf-7"))
    text = LINES.splitlines(keepends=True)
    # b"l+AO0-nea 0000 +APEA+gDxAPo": 17 cuts the run of "ñúñú".
    size = 17 if lines is None else len("".join(text[:lines]).encode("utf-7"))
    held = path.read_bytes()[:size].decode("utf-7", "ignore").replace("\r\n", "\n")

    async def body(driver):
        async with palvek_uring.open(path, "r+", encoding="utf-7", driver=driver) as f:
            start = await f.read(12)  # ends inside the run
            await f.truncate(size)
            return start, await f.read(), await f.tell()

    start, rest, position = run_driver(body)
    assert start == "línea 0000 ñ"
    if lines is None:
        assert rest == ""
    else:
        assert (rest, position) == (held[12:], size)


@pytest.mark.parametrize("newline", [None, ""])
def test_truncate_drops_a_line_end_held_back(tmp_path, run_driver, newline):
    # A line ended by "\r" is told as the point where the newline decoder
    # still holds that "\r" back (to see whether "\n" follows); truncated
    # before it, it is gone with the rest.
    path = tmp_path / "f"
    path.write_bytes(b"first\rsecond\n")

    async def body(driver):
        async with palvek_uring.open(path, "r+", newline=newline, encoding="ascii",
                                     driver=driver) as f:
            await f.readline()
            await f.truncate(3)
            return await f.read(), await f.readline()

    assert run_driver(body) == ("", "")
