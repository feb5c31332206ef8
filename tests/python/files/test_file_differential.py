"""palvek_uring.open against aiofiles.open and the built-in open().

Each script is a sequence of calls on one file; it runs on the same path
through all three, from the same starting content, and every call's result
or error, and the file's content afterwards, must be the same.
"""

import asyncio
import inspect
import os
import pathlib

import aiofiles
import pytest

import palvek_uring
from driver_support import LIBRARIES, run_on

TEXT = "first line\nsecond, ünïcödé\r\nthird\rfourth\n\nlast without end"
DATA = TEXT.encode() + bytes(range(256)) + b"\n" + b"x" * 20000 + b"\ntail"


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return error_key(exc)


def error_key(exc):
    if isinstance(exc, OSError):
        return (type(exc).__name__, exc.errno, exc.filename, exc.filename2)
    return (type(exc).__name__,)


def told(results, value):
    """A text file's tell() cookie is opaque beyond a plain byte position."""
    return value if value < 1 << 64 else "cookie"


def run_builtin(path, mode, kwargs, ops):
    results = []
    cookies = []
    try:
        f = open(path, mode, **kwargs)
    except Exception as exc:
        return [error_key(exc)]
    with f:
        for op, *args in ops:
            if op == "iter":
                results.append(outcome(lambda: list(f)))
            elif op == "tell" and "b" not in mode:
                cookies.append(f.tell())
                results.append(("ok", told(results, cookies[-1])))
            elif op == "seek_cookie":
                results.append(outcome(lambda: told(results, f.seek(cookies[args[0]]))))
            elif op == "readinto":
                buf = bytearray(args[0])
                results.append(outcome(lambda: (f.readinto(buf), bytes(buf))))
            else:
                results.append(outcome(lambda: getattr(f, op)(*args)))
    return results


async def async_outcome(make):
    try:
        result = make()
        if inspect.isawaitable(result):
            result = await result
        return ("ok", result)
    except Exception as exc:
        return error_key(exc)


async def run_async(opener, path, mode, kwargs, ops):
    results = []
    cookies = []
    try:
        f = await opener(path, mode, **kwargs)
    except Exception as exc:
        return [error_key(exc)]
    try:
        for op, *args in ops:
            if op == "iter":
                async def lines():
                    return [line async for line in f]
                results.append(await async_outcome(lines))
            elif op == "tell" and "b" not in mode:
                cookies.append(await f.tell())
                results.append(("ok", told(results, cookies[-1])))
            elif op == "seek_cookie":
                async def seek():
                    return told(results, await f.seek(cookies[args[0]]))
                results.append(await async_outcome(seek))
            elif op == "readinto":
                buf = bytearray(args[0])

                async def into():
                    return (await f.readinto(buf), bytes(buf))
                results.append(await async_outcome(into))
            else:
                results.append(await async_outcome(lambda: getattr(f, op)(*args)))
    finally:
        await f.close()
    return results


def snapshot(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        return error_key(exc)


def reset(path, content):
    if os.path.isdir(path):
        return
    if os.path.lexists(path):
        os.unlink(path)
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)


class _Maker:
    """Makes a driver of one kind; `run` runs a coroutine function on its library."""

    def __init__(self, kind, library):
        self._kind = palvek_uring.UringDriver if kind == "uring" else palvek_uring.ThreadPoolDriver
        self.library = library

    def __call__(self):
        return self._kind()

    def run(self, main):
        return run_on(self.library, main)


@pytest.fixture(params=[f"{d}-{library}" for d in ("uring", "threads") for library in LIBRARIES])
def make_driver(request):
    return _Maker(*request.param.split("-"))


def compare(tmp_path, make_driver, mode, ops, content=DATA, kwargs=None, path=None):
    path = tmp_path / "f" if path is None else path
    kwargs = kwargs or {}
    reset(path, content)
    expected = run_builtin(path, mode, kwargs, ops), snapshot(path)

    async def peer():
        reset(path, content)
        return await run_async(aiofiles.open, path, mode, kwargs, ops), snapshot(path)

    async def mine():
        reset(path, content)
        async with make_driver() as driver:
            async def opener(p, m, **kw):
                return await palvek_uring.open(p, m, driver=driver, **kw)
            return await run_async(opener, path, mode, kwargs, ops), snapshot(path)

    theirs = asyncio.run(peer())  # aiofiles runs on asyncio only
    ours = make_driver.run(mine)
    assert theirs == expected, "aiofiles differs from open(): the script is not a fair one"
    assert ours == expected


BINARY_READS = [
    [("read",)],
    [("read", 0), ("read", 5), ("tell",), ("read", 100000), ("read", 1), ("tell",)],
    [("read1", 3), ("read1",), ("read1", 0), ("tell",)],
    [("readline",), ("readline", 4), ("readline", 0), ("readline",), ("tell",), ("readlines",)],
    [("readlines", 30), ("iter",), ("readline",)],
    [("readinto", 7), ("readinto", 0), ("seek", -3, 2), ("readinto", 10)],
    [("seek", 10), ("read", 4), ("seek", -2, 1), ("read", 4), ("seek", -5, 2), ("read",),
     ("seek", 100, 2), ("read",), ("tell",), ("seek", -1), ("seek", -100, 1), ("seek", 0, 7)],
    [("iter",), ("seek", 0), ("iter",)],
    [("write", b"x"), ("truncate",)],
    # Sizes and offsets out of range: the built-in refuses them (a raw file
    # reads all for -2 and overflows where a buffered one gives ValueError).
    [("read", -2), ("readline", -2), ("seek", 2**63), ("seek", -2**63 - 1), ("seek", 2**64),
     ("seek", -2**63), ("seek", 5), ("seek", 2**63 - 1, 1), ("tell",), ("read", 3)],
    # Lines that add up to the hint exactly: reading goes on past it.
    [("readlines", 11), ("readlines", 1), ("readline",), ("readlines", 0)],
    [("close",), ("writelines", []), ("readlines",), ("readall",)],
]


@pytest.mark.parametrize("buffering", [-1, 0, 16, 4096])
@pytest.mark.parametrize("ops", BINARY_READS, ids=lambda ops: "-".join(o[0] for o in ops))
def test_binary_reads(tmp_path, make_driver, ops, buffering):
    if buffering == 0 and ops[0][0] == "read1":
        pytest.skip("an unbuffered built-in file has no read1")
    if buffering != 0 and ("readall",) in ops:
        ops = ops[:-1]  # only the built-in's raw file has readall()
    compare(tmp_path, make_driver, "rb", ops, kwargs={"buffering": buffering})


@pytest.mark.parametrize("buffering", [-1, 16, 4096])
def test_peek(tmp_path, make_driver, buffering):
    ops = [("peek",), ("read", 5), ("peek", 1), ("read1", 3), ("seek", 0, 2), ("peek",),
           ("seek", 7), ("peek", 100), ("read", 2), ("tell",)]
    compare(tmp_path, make_driver, "rb", ops, kwargs={"buffering": buffering})


UPDATES = [
    ("r+b", [("read", 3), ("write", b"XYZ"), ("tell",), ("read", 4), ("seek", 0), ("read", 10)]),
    ("r+b", [("seek", 5), ("truncate",), ("tell",), ("read",), ("write", b"ab"), ("truncate", 3),
             ("tell",), ("seek", 0), ("read",)]),
    ("r+b", [("seek", 40000), ("write", b"hole"), ("seek", 0, 2), ("tell",)]),
    ("r+b", [("truncate", -1), ("truncate", 50000), ("seek", 0, 2), ("tell",)]),
    ("w+b", [("write", b"abc\ndef\n"), ("seek", 0), ("readline",), ("write", b"Q"), ("seek", 0),
             ("readlines",), ("writelines", [b"1", bytearray(b"2"), memoryview(b"3")]), ("flush",)]),
    ("wb", [("write", b"a" * 10), ("seek", 2), ("write", b"b"), ("tell",), ("read",)]),
    # A buffered built-in file learns that an append moved it to the end only
    # when it flushes; these scripts ask after the flush.
    ("ab", [("tell",), ("write", b"end"), ("flush",), ("tell",), ("seek", 0),
            ("write", b"more"), ("flush",), ("tell",), ("read",)]),
    ("a+b", [("read", 5), ("seek", 0), ("read", 5), ("write", b"!"), ("flush",), ("tell",),
             ("seek", 0),
             ("read", 3), ("seek", -3, 2), ("read",)]),
    ("rb", [("write", b"no"), ("truncate",), ("flush",)]),
]


@pytest.mark.parametrize("buffering", [-1, 0, 5])
@pytest.mark.parametrize(("mode", "ops"), UPDATES, ids=[f"{m}-{i}" for i, (m, _) in enumerate(UPDATES)])
def test_binary_updates(tmp_path, make_driver, mode, ops, buffering):
    compare(tmp_path, make_driver, mode, ops, kwargs={"buffering": buffering})


TEXT_SCRIPTS = [
    ("r", {}, [("read",)]),
    ("r", {}, [("readline",), ("readline", 3), ("tell",), ("readline",), ("iter",)]),
    ("r", {}, [("read", 15), ("tell",), ("read", 5), ("seek", 0), ("read", 15), ("seek", 0, 2),
               ("tell",), ("read",), ("seek", 3, 1), ("seek", -1), ("seek", 1, 2)]),
    ("r", {"newline": ""}, [("iter",)]),
    ("r", {"newline": "\r"}, [("readlines",)]),
    ("r", {"newline": "\r\n"}, [("readline",), ("readline",), ("readline",)]),
    ("r", {"newline": "\n"}, [("read",)]),
    ("r", {"encoding": "latin-1"}, [("iter",)]),
    ("r", {"encoding": "ascii"}, [("read",)]),
    ("r", {"encoding": "ascii", "errors": "replace"}, [("read", 30), ("read",)]),
    ("r", {"errors": "surrogateescape"}, [("read",)]),
    ("w", {}, [("write", "a\nb\n"), ("tell",), ("write", b"bytes"), ("writelines", ["c", "\n"]),
               ("read",)]),
    ("w", {"newline": "\r\n"}, [("write", "a\nb\rc\r\n")]),
    ("w", {"newline": "\r"}, [("write", "a\nb\n")]),
    ("w", {"encoding": "utf-16"}, [("write", "bom once"), ("write", " ünï\n")]),
    ("w+", {"encoding": "utf-16"}, [("write", "héllo\nwörld\n"), ("seek", 0), ("readline",),
                                    ("tell",), ("read",), ("seek", 0, 2), ("write", "!")]),
    ("a", {"encoding": "utf-16"}, [("write", "no second bom")]),
    ("a", {}, [("write", "added\n"), ("tell",)]),
    ("a+", {}, [("seek", 0), ("readline",), ("seek", 0, 2), ("write", "x"), ("seek", 0),
                ("read",)]),
    ("r+", {}, [("readline",), ("tell",), ("seek", 0), ("write", "OVER"), ("seek", 0),
                ("readline",), ("seek", 0, 2), ("truncate",), ("seek", 0), ("truncate", 5),
                ("read",)]),
    ("w", {"buffering": 1}, [("write", "line\n"), ("write", "part")]),
    ("r", {}, [("write", "x"), ("truncate",)]),
    ("w", {}, [("read",), ("readline",)]),
    ("r", {}, [("readlines", 11), ("readlines", 1), ("read", -2), ("seek", 2**63),
               ("seek", 2**64 - 1), ("readline", -2)]),
    ("w", {}, [("close",), ("writelines", [])]),
]


@pytest.mark.parametrize(("mode", "kwargs", "ops"), TEXT_SCRIPTS,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(TEXT_SCRIPTS)])
def test_text(tmp_path, make_driver, mode, kwargs, ops):
    compare(tmp_path, make_driver, mode, ops, content=TEXT.encode("utf-8"), kwargs=kwargs)


def test_text_reads_across_chunks(tmp_path, make_driver):
    # Multi-byte characters and CRLF pairs fall on every chunk boundary.
    content = ("ä€\r\n" * 50000 + "𝄞" * 3 + "\r").encode()
    ops = [("readline",), ("read", 70000), ("tell",), ("read", 9), ("seek_cookie", 0),
           ("read", 9), ("iter",), ("tell",)]
    compare(tmp_path, make_driver, "r", ops, content=content)
    ops = [("read", 3), ("tell",), ("readline",), ("tell",), ("read", 131070), ("tell",),
           ("seek_cookie", 0), ("read", 5), ("seek_cookie", 2), ("readline",)]
    compare(tmp_path, make_driver, "r", ops, content=content, kwargs={"newline": ""})


@pytest.mark.parametrize(("mode", "where", "content"), [
    ("r", "missing", None),
    ("rb", "missing", None),
    ("r+", "missing", None),
    ("w", "missing/dir", None),
    ("a", "missing/dir", None),
    ("x", "f", b"exists"),
    ("xb", "f", b"exists"),
    ("r", ".", None),
    ("wb", ".", None),
    ("a+", ".", None),
    ("rw", "f", b""),
    ("rbt", "f", b""),
    ("", "f", b""),
    ("r++", "f", b""),
])
@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_open_errors(tmp_path, make_driver, mode, where, content, kind):
    path = tmp_path / where
    if content is not None:
        path.write_bytes(content)
    compare(tmp_path, make_driver, mode, [], content=content,
            path=kind(os.fsencode(path)) if kind is bytes else kind(path))


@pytest.mark.parametrize(("mode", "kwargs"), [
    ("rb", {"encoding": "utf-8"}),
    ("rb", {"newline": ""}),
    ("wb", {"errors": "strict"}),
    ("r", {"newline": "x"}),
    ("r", {"newline": b"\n"}),
    ("r", {"buffering": 0}),
    ("r", {"encoding": "no-such-codec"}),
    ("r", {"encoding": "zlib"}),
    ("r", {"buffering": "big"}),
])
def test_bad_arguments(tmp_path, make_driver, mode, kwargs):
    compare(tmp_path, make_driver, mode, [], content=b"kept", kwargs=kwargs)


@pytest.mark.parametrize("kwargs", [{"encoding": "no-such-codec"}, {"errors": "no-such-handler"}])
def test_bad_encoding_leaves_the_file_alone(tmp_path, make_driver, kwargs):
    # The built-in open() truncates the file before it looks at the codec.
    path = tmp_path / "f"
    path.write_bytes(b"kept")

    async def attempt():
        async with make_driver() as driver:
            with pytest.raises(LookupError):
                await palvek_uring.open(path, "w", driver=driver, **kwargs)

    make_driver.run(attempt)
    assert path.read_bytes() == b"kept"


def test_exclusive_create(tmp_path, make_driver):
    compare(tmp_path, make_driver, "x", [("write", "new"), ("tell",)], content=None)
    compare(tmp_path, make_driver, "x+b", [("write", b"new"), ("seek", 0), ("read",)],
            content=None)


def test_new_file_mode_follows_umask(tmp_path, make_driver):
    path = tmp_path / "m"

    async def create():
        async with make_driver() as driver:
            async with palvek_uring.open(path, "w", driver=driver) as f:
                await f.write("x")

    old = os.umask(0o027)
    try:
        make_driver.run(create)
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o640
