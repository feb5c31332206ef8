"""The errors a first program meets: each says what was wrong and what to do,
in the built-in's own words where the built-in has the same error."""

import asyncio
import gc
import logging
import os
import threading
import warnings

import pytest

import palvek_uring
from palvek_uring import _driver
from palvek_uring import os as aos
from palvek_uring import shutil as ashutil
from driver_support import DRIVERS


def builtin_error(call):
    with pytest.raises(Exception) as raised:
        call()
    return type(raised.value), str(raised.value)


async def our_error(make):
    with pytest.raises(Exception) as raised:
        await make()
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize("mode", ["rw", "rwb", "ax", "xw+", "", "b", "+", "rt+b", "rr", "q"])
def test_bad_modes_are_told_as_the_builtin_tells_them(tmp_path, mode):
    path = tmp_path / "f"
    path.write_bytes(b"")

    async def main():
        return await our_error(lambda: palvek_uring.open(path, mode))

    assert asyncio.run(main()) == builtin_error(lambda: open(path, mode))


WRONG_BUFFERS = [
    ("write", "text"),
    ("write", 7),
    ("write", None),
    ("writelines", ["text"]),
    ("readinto", "text"),
    ("readinto", b"read-only"),
    ("readinto1", memoryview(b"read-only")),
]


@pytest.mark.parametrize(("call", "argument", "buffering"), [
    *((call, argument, -1) for call, argument in WRONG_BUFFERS),
    # Unbuffered, as the built-in's raw file words it (which has no readinto1).
    *((call, argument, 0) for call, argument in WRONG_BUFFERS if call != "readinto1"),
])
def test_wrong_buffers_are_told_as_the_builtin_tells_them(tmp_path, call, argument, buffering):
    path = tmp_path / "f"
    path.write_bytes(b"data")
    with open(path, "r+b", buffering=buffering) as f:
        expected = builtin_error(lambda: getattr(f, call)(argument))

    async def main():
        async with palvek_uring.open(path, "r+b", buffering=buffering) as f:
            return await our_error(lambda: getattr(f, call)(argument))

    assert asyncio.run(main()) == expected
    assert path.read_bytes() == b"data"


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_a_file_kept_past_its_asyncio_run_says_it_is_the_file(tmp_path, mode):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"data")

    async def first():
        return await palvek_uring.open(path, mode)

    f = asyncio.run(first())

    async def second():
        return await our_error(f.read)

    kind, message = asyncio.run(second())
    assert kind is RuntimeError
    assert message.startswith(f"the file {str(path)!r} belongs to an event loop that is closed")
    assert "open it again in this one" in message and "driver" not in message
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # it can no longer be closed
        del f
        gc.collect()


def test_a_file_used_from_another_running_loop_says_where_it_belongs(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def main():
        async with palvek_uring.open(path, "rb") as f:
            def elsewhere():
                async def use():
                    return await our_error(f.read)
                return asyncio.run(use())

            kind, message = await asyncio.to_thread(elsewhere)
            assert kind is RuntimeError
            assert f"belongs to the event loop {asyncio.get_running_loop()!r}" in message
            assert "use it from its own loop, or open it again here" in message

    asyncio.run(main())


@pytest.mark.parametrize(("call", "needs"), [
    (palvek_uring.open_driver, "open_driver() needs"),
    (palvek_uring.default_driver, "palvek_uring's calls without a driver need"),
    (palvek_uring.UringDriver, "UringDriver() needs"),
    (palvek_uring.ThreadPoolDriver, "ThreadPoolDriver() needs"),
])
def test_making_a_driver_outside_a_loop_says_what_to_do(call, needs):
    with pytest.raises(RuntimeError) as raised:
        call()
    message = str(raised.value)
    assert message.startswith(f"{needs} a running asyncio event loop")
    assert "asyncio.run(main())" in message


@pytest.mark.parametrize(("mode", "shown"), [
    ("r", "<palvek_uring.TextFile name={name!r} mode='r' encoding='utf-8'>"),
    ("w", "<palvek_uring.TextFile name={name!r} mode='w' encoding='utf-8'>"),
    ("rb", "<palvek_uring.BinaryFile name={name!r} mode='rb'>"),
])
def test_an_unclosed_file_is_named_as_the_user_opened_it(tmp_path, mode, shown):
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def main():
        f = await palvek_uring.open(path, mode, encoding=None if "b" in mode else "utf-8")
        fd = f.fileno()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del f
            gc.collect()
        return fd, [str(w.message) for w in caught
                    if w.category is ResourceWarning and str(path) in str(w.message)]

    fd, messages = asyncio.run(main())
    assert messages == ["unclosed file " + shown.format(name=str(path))]
    with pytest.raises(OSError):
        os.fstat(fd)  # and its descriptor went with it


def test_the_fallback_is_told_once_per_process_without_the_errors_text(monkeypatch, caplog):
    def refused(*args, **kwargs):
        raise PermissionError(1, "Operation not permitted (os error 1)")

    monkeypatch.setattr(_driver, "UringDriver", refused)
    monkeypatch.setattr(_driver, "_fallback_warned", threading.Lock())

    async def main():
        for _ in range(2):
            async with palvek_uring.open_driver() as driver:
                assert driver.kind == "threads"
        palvek_uring.default_driver()

    with caplog.at_level(logging.WARNING, logger="palvek_uring"):
        asyncio.run(main())
    told = [r.getMessage() for r in caplog.records if r.name == "palvek_uring"]
    assert told == ["io_uring is refused here (EPERM); file operations run on the thread pool"]


@pytest.mark.parametrize("kind", ["uring", "threads"])
@pytest.mark.parametrize("call", [
    lambda driver, path: aos.listdir(path, driver=driver),
    lambda driver, path: aos.path.realpath(path, driver=driver),
    lambda driver, path: ashutil.disk_usage(path, driver=driver),
], ids=["os.listdir", "os.path.realpath", "shutil.disk_usage"])
def test_a_thread_call_with_another_loops_driver_names_the_driver(tmp_path, kind, call):
    # The calls that run in the thread pool check the driver as its own
    # operations do, in its words.
    async def main():
        async with DRIVERS[kind]() as driver:
            def elsewhere():
                async def use():
                    return await our_error(lambda: call(driver, tmp_path))
                return asyncio.run(use())

            return await asyncio.to_thread(elsewhere), repr(driver.loop)

    (error, message), loop = asyncio.run(main())
    assert error is RuntimeError
    assert message.startswith(f"this {kind} driver belongs to the event loop {loop}")
