"""Typed use of palvek_uring's file API that must pass mypy --strict: names
come back as the type of the path given, as `os` gives them."""

import os

import palvek_uring
from palvek_uring import os as aos


async def python_files(directory: str) -> list[str]:
    return [name for name in await aos.listdir(directory) if name.endswith(".py")]


async def raw_names(directory: bytes) -> list[bytes]:
    return [name for name in await aos.listdir(directory) if name.endswith(b".py")]


async def here() -> list[str]:
    names = await aos.listdir()
    with await aos.scandir(".") as entries:
        dirs = [entry.name for entry in entries if entry.is_dir()]
    return [n.upper() for n in names] + [d.lower() for d in dirs]


async def scanned(directory: bytes) -> list[bytes]:
    return [entry.path for entry in await aos.scandir(directory) if entry.name.startswith(b".")]


async def links(path: str, raw: bytes) -> tuple[str, bytes]:
    target: str = await aos.readlink(path)
    raw_target: bytes = await aos.readlink(raw)
    absolute: str = await aos.path.abspath(target)
    real: bytes = await aos.path.realpath(raw_target)
    return absolute, real


async def sizes(path: str | os.PathLike[str]) -> int:
    if await aos.path.isfile(path) and await aos.path.exists(path):
        return await aos.path.getsize(path) + int(await aos.path.getmtime(path))
    return 0


async def paths(root: palvek_uring.Path) -> list[str]:
    found = [p.name async for p in root.iterdir() if await p.is_file()]
    await (root / "out").mkdir(parents=True, exist_ok=True)
    data: bytes = await (root / "data.bin").read_bytes()
    text: str = await (root / "notes.txt").read_text()
    return found + [str(len(data)), text]


async def files(path: str) -> str:
    async with palvek_uring.open(path, "rb") as f:
        head: bytes = await f.peek()
        data: bytes = await f.read()
    async with palvek_uring.open(path) as t:
        line: str = await t.readline()
    async with palvek_uring.tempfile.TemporaryDirectory() as tmp:
        await palvek_uring.copyfile(path, os.path.join(tmp, "copy"))
    return line + repr(head + data)
