"""Random sequences of calls on a file, against io.open on a twin file.

Two rules are stated here rather than inherited from io: after a write,
reading goes on from where the write ended, and after an append the position
is the end of the file. The built-in buffered files get both wrong in places
(append mode before a flush, text files reading ahead), so the twin is
brought there with ``flush()`` and ``seek(tell())``, which is how io itself
agrees with them.
"""

import asyncio
import io
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import palvek_uring

SETTINGS = settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


@pytest.fixture(scope="module", params=["uring", "threads"])
def runner(request):
    make = palvek_uring.UringDriver if request.param == "uring" else palvek_uring.ThreadPoolDriver
    with asyncio.Runner() as r:
        driver = r.run(_make(make))
        yield r, driver
        r.run(driver.aclose())


async def _make(make):
    return make()


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    base = tmp_path_factory.mktemp("twins")
    return base / "ours", base / "twin"


def result_of(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


async def async_result_of(call):
    try:
        return ("ok", await call())
    except Exception as exc:
        return (type(exc).__name__, getattr(exc, "errno", None))


READS = {"read", "readline"}

binary_ops = st.lists(st.one_of(
    # read1 may split differently from io's (both "at most one raw read").
    st.tuples(st.sampled_from(["read", "readline"]), st.integers(-1, 90)),
    st.tuples(st.just("write"), st.binary(max_size=70).map(lambda b: b.replace(b"\x07", b"\n"))),
    st.tuples(st.just("seek"), st.integers(-80, 200), st.sampled_from([0, 1, 2])),
    st.tuples(st.just("truncate"), st.none() | st.integers(0, 200)),
    st.tuples(st.just("tell")),
    st.tuples(st.just("flush")),
), max_size=30)


@SETTINGS
@given(
    mode=st.sampled_from(["r+b", "w+b", "a+b"]),
    buffering=st.sampled_from([0, 3, 17, 64, -1]),
    initial=st.binary(max_size=300),
    ops=binary_ops,
)
def test_binary_sequences(runner, paths, mode, buffering, initial, ops):
    r, driver = runner
    ours_path, twin_path = paths
    for p in paths:
        p.write_bytes(initial)
    twin = io.open(twin_path, mode, buffering=buffering)
    expected = []
    wrote = False
    with twin:
        for op, *args in ops:
            if wrote and op != "write":
                # After appending, the position is the end of the file, which
                # a buffered io file only knows once it has flushed.
                twin.flush()
                twin.seek(twin.tell())
            wrote = op == "write"
            expected.append(result_of(lambda: getattr(twin, op)(*args)))

    async def ours():
        results = []
        async with palvek_uring.open(ours_path, mode, buffering=buffering, driver=driver) as f:
            for op, *args in ops:
                results.append(await async_result_of(lambda: getattr(f, op)(*args)))
        return results

    assert r.run(ours()) == expected
    assert ours_path.read_bytes() == twin_path.read_bytes()


ENCODINGS = {"utf-8": "ab\n\r€ä𝄞", "utf-16": "ab\n\r€", "latin-1": "ab\n\rä€"}

text_ops = st.lists(st.one_of(
    st.tuples(st.just("read"), st.integers(-1, 40)),
    # io's readline(0) reads a chunk before it returns "", and so may fail.
    st.tuples(st.just("readline"), st.integers(-1, 40).filter(bool)),
    st.tuples(st.just("write"), st.text(alphabet="ab\n\r€ä𝄞", min_size=1, max_size=30)),
    st.tuples(st.just("seek_start")),
    st.tuples(st.just("seek_end")),
    st.tuples(st.just("tell")),
    st.tuples(st.just("seek_told"), st.integers(0, 5)),
    st.tuples(st.just("flush")),
), max_size=25)


def twin_position(cookie):
    # io's cookie for the start of a file whose decoder has seen the end may
    # carry decoder flags, and seeking to it then writes no byte-order mark at
    # offset 0; seek(0) is the same place without that fault.
    start, rest = cookie & ((1 << 64) - 1), cookie >> 128
    return 0 if start == 0 and rest == 0 else cookie


def outcome_key(op, outcome):
    """A tell() cookie, and seek()'s echo of one, are opaque: io and this file
    pack decoder flags each their own way and may pick different replay
    points. What they lead to is compared by the reads after seek_told."""
    if op in ("tell", "seek_told") and outcome[0] == "ok":
        return ("ok", "cookie")
    return outcome


class Script:
    """Runs one text op on either file, keeping the cookies each has told
    since the last write (an older cookie may point into replaced text)."""

    def __init__(self):
        self.cookies = []

    def plan(self, op, args, position=lambda cookie: cookie):
        if op == "write":
            self.cookies.clear()
        if op == "seek_told":
            if not self.cookies:
                return "seek", (0,)
            return "seek", (position(self.cookies[args[0] % len(self.cookies)]),)
        if op == "seek_start":
            return "seek", (0,)
        if op == "seek_end":
            return "seek", (0, 2)
        return op, args


@SETTINGS
@given(
    mode=st.sampled_from(["r+", "w+", "a+"]),
    encoding=st.sampled_from(sorted(ENCODINGS)),
    newline=st.sampled_from([None, "", "\n", "\r", "\r\n"]),
    buffering=st.sampled_from([1, 5, 64, -1]),
    initial=st.text(alphabet="ab\n\r€ä", max_size=200),
    ops=text_ops,
)
def test_text_sequences(runner, paths, mode, encoding, newline, buffering, initial, ops):
    r, driver = runner
    ours_path, twin_path = paths
    data = initial.encode(encoding, "replace")
    for p in paths:
        p.write_bytes(data)
    kwargs = {"encoding": encoding, "newline": newline, "buffering": buffering}
    expected = []
    script = Script()
    read_since_seek = False
    with io.open(twin_path, mode, **kwargs) as twin:
        for op, *args in ops:
            name, call_args = script.plan(op, args, twin_position)
            if name == "write" and read_since_seek:
                twin.seek(twin_position(twin.tell()))
            if name in READS:
                read_since_seek = True
            elif name == "seek":
                read_since_seek = False
            outcome = result_of(lambda: getattr(twin, name)(*call_args))
            if name == "tell" and outcome[0] == "ok":
                script.cookies.append(outcome[1])
            outcome = outcome_key(op, outcome)
            expected.append(outcome)
            if outcome[0] == "UnicodeDecodeError":
                break  # what a decoder holds after failing is its own affair

    async def ours():
        results = []
        script = Script()
        async with palvek_uring.open(ours_path, mode, driver=driver, **kwargs) as f:
            for op, *args in ops:
                name, call_args = script.plan(op, args)
                outcome = await async_result_of(lambda: getattr(f, name)(*call_args))
                if name == "tell" and outcome[0] == "ok":
                    script.cookies.append(outcome[1])
                outcome = outcome_key(op, outcome)
                results.append(outcome)
                if outcome[0] == "UnicodeDecodeError":
                    break
        return results

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert r.run(ours()) == expected
    assert ours_path.read_bytes() == twin_path.read_bytes()
