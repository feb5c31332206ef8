"""`SpooledTemporaryFile` against `tempfile`'s own, in memory and rolled over
to disk, binary and text: every member answers alike."""

import asyncio
import inspect
import tempfile

import pytest

from palvek_uring import tempfile as atempfile


def outcome(get):
    try:
        value = get()
    except Exception as exc:
        return type(exc).__name__
    return value


async def async_outcome(get):
    try:
        value = get()
        if inspect.isawaitable(value):
            value = await value
    except Exception as exc:
        return type(exc).__name__
    return value


# (member, argument): a property without one, a method with one or none.
MEMBERS = [
    ("readline", ()), ("newlines", None), ("encoding", None), ("errors", None),
    ("isatty", ()), ("readable", ()), ("seekable", ()), ("writable", ()), ("read1", (2,)),
    ("readinto", "buffer"), ("readinto1", "buffer"), ("read", ()),
]


def call(f, member, argument, buffers):
    if argument is None:
        return lambda: getattr(f, member)
    if argument == "buffer":
        buffers.append(bytearray(3))
        return lambda: getattr(f, member)(buffers[-1])
    return lambda: getattr(f, member)(*argument)


# tempfile's own finalizer trips over the file it detached.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("rolled", [False, True], ids=["memory", "disk"])
@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_members_answer_as_tempfiles_own(mode, rolled):
    data = b"ab\r\ncd\nef" if "b" in mode else "ab\r\ncd\nef"
    kwargs = {} if "b" in mode else {"encoding": "utf-8"}

    theirs = tempfile.SpooledTemporaryFile(mode=mode, **kwargs)
    theirs.write(data)
    if rolled:
        theirs.rollover()
    theirs.seek(0)
    their_buffers = []
    expected = [outcome(call(theirs, m, a, their_buffers)) for m, a in MEMBERS]
    expected += [bytes(b) for b in their_buffers]
    detached = outcome(theirs.detach)
    if isinstance(detached, str):
        theirs.close()  # nothing was detached
    else:
        detached.seek(0)
        detached, _ = detached.read(), detached.close()
    del theirs

    async def main():
        ours = atempfile.SpooledTemporaryFile(mode=mode, **kwargs)
        await ours.write(data)
        if rolled:
            await ours.rollover()
        await ours.seek(0)
        buffers = []
        got = [await async_outcome(call(ours, m, a, buffers)) for m, a in MEMBERS]
        got += [bytes(b) for b in buffers]
        under = await async_outcome(ours.detach)
        if not isinstance(under, str):
            await under.seek(0)
            under, _ = await under.read(), await under.close()
        else:
            await ours.close()
        return got, under

    got, under = asyncio.run(main())
    assert got == expected
    assert under == detached
