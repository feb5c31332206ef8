"""`aclose()` on every file object the package makes, and `detach()` ending
a file as the built-in's does, `async with` included."""

import asyncio
import io
import os

import pytest

import palvek_uring
from palvek_uring import tempfile as atempfile


async def spooled(path, rolled):
    f = atempfile.SpooledTemporaryFile(max_size=4)
    await f.write(b"12345" if rolled else b"123")
    assert f._rolled is rolled
    return f


FILES = {
    "binary": lambda path: palvek_uring.open(path, "r+b"),
    "text": lambda path: palvek_uring.open(path, "r+", encoding="utf-8"),
    "unbuffered": lambda path: palvek_uring.open(path, "r+b", buffering=0),
    "TemporaryFile": lambda path: atempfile.TemporaryFile(),
    "NamedTemporaryFile": lambda path: atempfile.NamedTemporaryFile(dir=path.parent),
    "spooled in memory": lambda path: spooled(path, rolled=False),
    "spooled on disk": lambda path: spooled(path, rolled=True),
    "wrapped BytesIO": lambda path: palvek_uring.wrap(io.BytesIO(b"data")),
    "wrapped built-in file": lambda path: palvek_uring.wrap(open(path, "r+b")),
}


@pytest.mark.parametrize("kind", FILES)
def test_aclose_closes_once_and_for_all(tmp_path, kind):
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def main():
        f = await FILES[kind](path)
        await f.write(b"more" if "text" not in kind else "more")
        before = set(os.listdir(tmp_path))
        await f.aclose()
        assert f.closed
        await f.aclose()  # a second time does nothing
        with pytest.raises(ValueError):
            await f.read()
        return before

    before = asyncio.run(main())
    # What the file wrote is kept, and a named temporary file is gone.
    assert set(os.listdir(tmp_path)) == {"f"}
    assert len(before) == (2 if kind == "NamedTemporaryFile" else 1)
    if kind in ("binary", "text", "unbuffered", "wrapped built-in file"):
        assert path.read_bytes() == b"more"


@pytest.mark.parametrize(("mode", "message"), [
    ("rb", "raw stream has been detached"),
    ("r", "underlying buffer has been detached"),
])
def test_leaving_async_with_after_detach_raises_as_the_builtin(tmp_path, mode, message):
    path = tmp_path / "f"
    path.write_bytes(b"data")
    with pytest.raises(ValueError, match=f"^{message}$"):
        with open(path, mode) as f:
            f.detach().close()

    async def main():
        for entered in ("opening", "file"):
            with pytest.raises(ValueError, match=f"^{message}$"):
                opening = palvek_uring.open(path, mode)
                async with (opening if entered == "opening" else await opening) as f:
                    under = await f.detach()
            # What detach() handed over is usable, and closes its descriptor.
            assert await under.read() == b"data"
            fd = under.fileno()
            await under.close()
            with pytest.raises(OSError):
                os.fstat(fd)
            with pytest.raises(ValueError, match=f"^{message}$"):
                await f.close()

    asyncio.run(main())
