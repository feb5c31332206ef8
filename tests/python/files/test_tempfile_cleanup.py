"""Temporary files leave nothing behind: a cleanup that a cancellation (or a
storm of them) reaches runs to its end, and a temporary file or directory
collected unclosed is removed with the warning tempfile's own gives."""

import asyncio
import contextlib
import gc
import os
import warnings

import pytest

import palvek_uring
from palvek_uring import tempfile as atempfile
from descriptors import fd_links
from driver_support import LOOPS


@contextlib.contextmanager
def resource_warnings():
    """The ResourceWarnings' messages: shown, not recorded, since a recorded
    warning would keep its source, the file object, from being collected."""
    messages = []
    with warnings.catch_warnings():
        warnings.simplefilter("always", ResourceWarning)
        warnings.showwarning = lambda message, *rest: messages.append(str(message))
        yield messages


MAKERS = {
    "named": lambda d: atempfile.NamedTemporaryFile(dir=d),
    "named-text": lambda d: atempfile.NamedTemporaryFile("w+", dir=d),
    "named-kept-open": lambda d: atempfile.NamedTemporaryFile(dir=d, delete_on_close=False),
    "directory": lambda d: atempfile.TemporaryDirectory(dir=d),
}


async def use(made, tmp_path):
    async with made as f:
        if isinstance(f, (str, bytes)):
            with open(os.path.join(f, "inside"), "wb") as inner:
                inner.write(b"x")
        else:
            await f.write(b"y" * 70000 if "b" in f.mode else "y" * 70000)
        await asyncio.sleep(0)


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
@pytest.mark.parametrize("storm", [False, True], ids=["one-cancel", "storm"])
def test_cancelled_block_leaves_nothing(tmp_path, run, make, storm):
    # One cancellation, or one at every turn of the loop until the task
    # ends, after each number of steps in turn: whether it lands in the
    # making, the block or its exit, nothing is left.
    async def body():
        palvek_uring.default_driver()  # its ring and eventfd are not the files'
        before = set(fd_links())
        for steps in range(1, 40):
            task = asyncio.ensure_future(use(make(tmp_path), tmp_path))
            for _ in range(steps):
                await asyncio.sleep(0)
            task.cancel()
            while storm and not task.done():
                await asyncio.sleep(0)
                task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            assert os.listdir(tmp_path) == [], steps
            assert set(fd_links()) == before, steps

    run(body)


@pytest.mark.parametrize("kwargs", [{}, {"delete_on_close": False}, {"mode": "w+"}])
def test_named_file_collected_unclosed_is_removed(tmp_path, run, kwargs):
    async def body():
        f = await atempfile.NamedTemporaryFile(dir=tmp_path, **kwargs)
        name = f.name
        assert os.path.exists(name)
        with resource_warnings() as caught:
            del f
            gc.collect()
        assert any(m.startswith("Implicitly cleaning up <palvek_uring.") for m in caught), caught
        return name

    assert not os.path.exists(run(body))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs", [{"delete": False}, {}], ids=["kept", "removed"])
def test_named_file_closed_then_collected(tmp_path, run, kwargs):
    # Closed, it warns of nothing; kept open by delete_on_close=False (but
    # with delete) it goes once collected, and with delete=False it stays.
    async def body():
        f = await atempfile.NamedTemporaryFile(dir=tmp_path, delete_on_close=False, **kwargs)
        await f.close()
        name = f.name
        assert os.path.exists(name)
        with resource_warnings() as caught:
            del f
            gc.collect()
        assert caught == []
        return name

    name = run(body)
    assert os.path.exists(name) == ("delete" in kwargs)


def test_removed_name_is_never_removed_again(tmp_path, run):
    # The name a closed file removed may be a new file's by the time the
    # file object is collected.
    async def body():
        f = await atempfile.NamedTemporaryFile(dir=tmp_path)
        await f.close()
        with open(f.name, "wb"):
            pass
        name = f.name
        del f
        gc.collect()
        return name

    assert os.path.exists(run(body))


@pytest.mark.parametrize("delete", [True, False])
def test_directory_collected_before_its_cleanup(tmp_path, run, delete):
    async def body():
        d = await atempfile.TemporaryDirectory(dir=tmp_path, delete=delete)
        name = d.name
        with open(os.path.join(name, "inside"), "wb"):
            pass
        with resource_warnings() as caught:
            del d
            gc.collect()
        return name, caught

    name, caught = run(body)
    assert os.path.exists(name) != delete
    assert caught == (
        [f"Implicitly cleaning up <TemporaryDirectory {name!r}>"] if delete else []
    )
