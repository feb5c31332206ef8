"""`palvek_uring.os.write_bytes` and `write_text` make files as pathlib does."""

import asyncio
import os
import pathlib

import pytest

import palvek_uring
from palvek_uring import os as aos


@pytest.fixture(params=["uring", "threads"])
def make_driver(request):
    return palvek_uring.UringDriver if request.param == "uring" else palvek_uring.ThreadPoolDriver


@pytest.fixture
def umask():
    # One that tells 0o666 from 0o644 before it.
    old = os.umask(0o002)
    yield 0o002
    os.umask(old)


WRITES = {
    "write_bytes": (lambda p, **kw: aos.write_bytes(p, b"data", **kw),
                    lambda p: pathlib.Path(p).write_bytes(b"data")),
    "write_text": (lambda p, **kw: aos.write_text(p, "data\n", **kw),
                   lambda p: pathlib.Path(p).write_text("data\n")),
}


@pytest.mark.parametrize("existing_mode", [None, 0o600])
@pytest.mark.parametrize("call", WRITES)
def test_files_are_made_and_kept_as_pathlib_makes_them(tmp_path, make_driver, umask, call,
                                                        existing_mode):
    ours, theirs = WRITES[call]
    paths = {"ours": tmp_path / "ours", "theirs": tmp_path / "theirs"}
    if existing_mode is not None:
        for path in paths.values():
            path.write_bytes(b"a longer old content")
            path.chmod(existing_mode)

    async def main():
        async with make_driver() as driver:
            await ours(paths["ours"], driver=driver)

    asyncio.run(main())
    theirs(paths["theirs"])
    modes = {k: p.stat().st_mode & 0o777 for k, p in paths.items()}
    assert modes["ours"] == modes["theirs"] == (existing_mode or 0o666 & ~umask)
    assert paths["ours"].read_bytes() == paths["theirs"].read_bytes()


@pytest.mark.parametrize(("data", "expected"), [
    (b"", b""),
    (bytearray(b"\0\xff"), b"\0\xff"),
    (memoryview(b"abcd").cast("H"), b"abcd"),
])
def test_write_bytes_counts_bytes_of_any_buffer(tmp_path, make_driver, data, expected):
    path = tmp_path / "f"
    path.write_bytes(b"old content")

    async def main():
        async with make_driver() as driver:
            return await aos.write_bytes(path, data, driver=driver)

    assert asyncio.run(main()) == len(expected)
    assert path.read_bytes() == expected


def test_write_bytes_of_a_str_leaves_the_file_alone(tmp_path, make_driver):
    path = tmp_path / "f"
    path.write_bytes(b"kept")

    async def main():
        async with make_driver() as driver:
            with pytest.raises(TypeError):
                await aos.write_bytes(path, "text", driver=driver)
            with pytest.raises(IsADirectoryError) as raised:
                await aos.write_bytes(tmp_path, b"x", driver=driver)
            assert raised.value.filename == str(tmp_path)

    asyncio.run(main())
    assert path.read_bytes() == b"kept"
