"""Path arguments: which values a path parameter takes, how they reach the kernel,
and what a refused path costs in user_data values."""

import errno
import gc
import os
import pathlib
from collections import namedtuple

import pytest

from ring_support import complete_one, probe, wait_for

O_READ = os.O_RDONLY | os.O_CLOEXEC
# Opens into a direct-descriptor slot must not ask for O_CLOEXEC (the kernel refuses it).
O_CHAIN_READ = os.O_RDONLY
O_CHAIN_WRITE = os.O_WRONLY | os.O_CREAT

# Every path parameter of every method, with the other arguments fixed. `ids` is the
# number of user_data values one call issues; `os_call` is the same request made
# through the os module. The companion path of two-path methods is "f" (an existing
# file of the working directory) for the source side and "new" for the destination.
Call = namedtuple("Call", "param ids submit os_call")
CALLS = {
    "open": Call("path", 1, lambda r, p: r.submit_open(p, O_READ, 0), lambda p: os.open(p, O_READ)),
    "open_read": Call(
        "path", 2,
        lambda r, p: r.submit_open_read(p, O_CHAIN_READ, 0, 64, 0),
        lambda p: os.open(p, O_CHAIN_READ),
    ),
    "open_write": Call(
        "path", 2,
        lambda r, p: r.submit_open_write(p, O_CHAIN_WRITE, 0o644, b"x", 1),
        lambda p: os.open(p, O_CHAIN_WRITE, 0o644),
    ),
    "statx": Call("path", 1, lambda r, p: r.submit_statx(p), os.stat),
    "mkdir": Call("path", 1, lambda r, p: r.submit_mkdir(p), os.mkdir),
    "unlink": Call("path", 1, lambda r, p: r.submit_unlink(p), os.unlink),
    "rename-src": Call("src", 1, lambda r, p: r.submit_rename(p, "new"), lambda p: os.rename(p, "new")),
    "rename-dst": Call("dst", 1, lambda r, p: r.submit_rename("f", p), lambda p: os.rename("f", p)),
    "link-src": Call(
        "src", 1, lambda r, p: r.submit_link(p, "new"),
        lambda p: os.link(p, "new", follow_symlinks=False),
    ),
    "link-dst": Call(
        "dst", 1, lambda r, p: r.submit_link("f", p),
        lambda p: os.link("f", p, follow_symlinks=False),
    ),
    "symlink-target": Call(
        "target", 1, lambda r, p: r.submit_symlink(p, "new"), lambda p: os.symlink(p, "new"),
    ),
    "symlink-linkpath": Call(
        "linkpath", 1, lambda r, p: r.submit_symlink("f", p), lambda p: os.symlink("f", p),
    ),
}
every_call = pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """A working directory holding the file "f", which the two-path calls name."""
    (tmp_path / "f").write_bytes(b"f")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def assert_costs(ring, ids, fail):
    """`fail` raises; afterwards nothing is in flight and exactly `ids` values were used up."""
    before = probe(ring)
    with pytest.raises(BaseException) as info:
        fail()
    assert ring.inflight == 0
    assert probe(ring) == before + 1 + ids
    return info.value


def nul_error_text(position):
    return f"nul byte found in provided data at position: {position}"


@every_call
@pytest.mark.parametrize(
    "value, message",
    [
        (b"f", "'bytes' object is not an instance of 'str'"),
        (pathlib.Path("f"), "'PosixPath' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
    ],
    ids=["bytes", "pathlib", "None"],
)
def test_non_str_path_refused_before_user_data(ring, cwd, call, value, message):
    error = assert_costs(ring, 0, lambda: call.submit(ring, value))
    assert type(error) is TypeError
    assert str(error) == message
    assert error.__notes__ == [f"while processing '{call.param}'"]


@every_call
def test_nul_in_path_uses_up_user_data(ring, cwd, call):
    error = assert_costs(ring, call.ids, lambda: call.submit(ring, "a\0b"))
    assert type(error) is OSError
    assert error.args == (nul_error_text(1),)
    assert str(error) == nul_error_text(1)
    assert error.errno is None


@pytest.mark.parametrize(
    "submit, position",
    [
        (lambda r: r.submit_open("\0", O_READ, 0), 0),
        (lambda r: r.submit_open("\0abc", O_READ, 0), 0),
        (lambda r: r.submit_open("\u00e9\0", O_READ, 0), 2),
        (lambda r: r.submit_open("x\U0001f600\0", O_READ, 0), 5),
        (lambda r: r.submit_open("ab\0c\0", O_READ, 0), 2),
        # Only the second path holds a NUL: the position is counted within it.
        (lambda r: r.submit_rename("src", "\u00e9\0"), 2),
        (lambda r: r.submit_rename("source", "d\0st"), 1),
        (lambda r: r.submit_symlink("t", "\0"), 0),
        # Both hold one: the first path is copied first.
        (lambda r: r.submit_link("abc\0", "\0"), 3),
    ],
    ids=["only-nul", "leading", "two-byte-char", "four-byte-char", "first-of-two",
         "rename-dst", "rename-dst-ascii", "symlink-linkpath", "link-src-first"],
)
def test_nul_position_counts_utf8_bytes(ring, submit, position):
    error = assert_costs(ring, 1, lambda: submit(ring))
    assert str(error) == nul_error_text(position)
    assert error.errno is None


@pytest.mark.parametrize(
    "submit, exc_type, param",
    [
        (lambda r: r.submit_rename("a\0b", b"dst"), TypeError, "dst"),
        (lambda r: r.submit_symlink("a\0", None), TypeError, "linkpath"),
        (lambda r: r.submit_rename("a\0", "\udcff"), UnicodeEncodeError, "dst"),
        (lambda r: r.submit_open("a\0", 2**31, 0), OverflowError, "flags"),
        (lambda r: r.submit_open_write("a\0", O_CHAIN_WRITE, 0o644, bytearray(b"x"), 0), TypeError, "data"),
        (lambda r: r.submit_open_read("a\0", O_CHAIN_READ, 0, 16, 2**32), OverflowError, "slot"),
    ],
    ids=["rename-dst-bytes", "symlink-linkpath-None", "rename-dst-surrogate",
         "open-flags", "open_write-data", "open_read-slot"],
)
def test_argument_errors_come_before_the_nul_check(ring, submit, exc_type, param):
    # Every argument is converted before any user_data is issued or any path is copied.
    error = assert_costs(ring, 0, lambda: submit(ring))
    assert type(error) is exc_type
    assert error.__notes__ == [f"while processing '{param}'"]


@every_call
def test_lone_surrogate_refused_with_parameter_note(ring, cwd, call):
    # What os.fsdecode makes of a file name holding the byte 0xFF.
    name = os.fsdecode(b"bad\xffname")
    error = assert_costs(ring, 0, lambda: call.submit(ring, name))
    assert type(error) is UnicodeEncodeError
    assert error.__notes__ == [f"while processing '{call.param}'"]


class OtherName(str):
    """A str subclass whose conversions point elsewhere; only its string value counts."""

    def __str__(self):
        return "elsewhere"

    def __fspath__(self):
        return "elsewhere"


def test_str_subclass_used_by_its_string_value(ring, cwd):
    (cwd / "target").write_bytes(b"12345")
    user_data = ring.submit_statx(OtherName(str(cwd / "target")))
    result, payload = complete_one(ring, user_data)
    assert result == 0
    assert payload[6] == 5

    user_data = ring.submit_symlink(OtherName("target"), OtherName("alias"))
    assert complete_one(ring, user_data) == (0, None)
    assert os.readlink("alias") == "target"
    assert not os.path.lexists("elsewhere")


@every_call
def test_empty_path_is_queued_and_answered_by_the_kernel(ring, cwd, call):
    with pytest.raises(OSError) as expected:
        call.os_call("")
    returned = call.submit(ring, "")
    first = returned[0] if call.ids == 2 else returned
    assert first == 1
    assert ring.inflight == call.ids
    done = wait_for(ring, call.ids)
    assert done[first] == (-expected.value.errno, None)
    if call.ids == 2:
        assert done[first + 1] == (-errno.ECANCELED, None)
    assert ring.inflight == 0


def test_path_copy_outlives_the_argument(ring, tmp_path):
    # The kernel reads the paths at submit(), after the str objects are gone and their
    # memory has been handed out again. An ASCII str keeps its UTF-8 form inside the
    # object, so a new str at a freed one's address has overwritten that path's text.
    names = ["".join([str(tmp_path), "/dir-", str(i).zfill(3)]) for i in range(16)]
    ids = [ring.submit_mkdir(name) for name in names]
    freed = {id(name) for name in names}
    del names
    gc.collect()
    # Strings of the same length are made until one lands where an argument was. The
    # interpreter's own allocator hands freed blocks out again soon; the plain malloc of
    # the sanitizer run holds freed memory back on purpose.
    prefix = "".join([str(tmp_path), "/zzz-"])
    filler = []
    while len(filler) < 4096 and not freed & {id(text) for text in filler[-64:]}:
        filler.extend("".join([prefix, str(i).zfill(3)]) for i in range(len(filler), len(filler) + 64))
    if os.environ.get("PYTHONMALLOC", "pymalloc").startswith("pymalloc"):
        assert freed & {id(text) for text in filler}, "no argument's memory was reused"
    done = wait_for(ring, len(ids))
    assert all(done[i] == (0, None) for i in ids)
    assert sorted(os.listdir(tmp_path)) == [f"dir-{i:03d}" for i in range(16)]


def test_relative_path_resolved_in_working_directory_of_the_submit(ring, tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    user_data = ring.submit_mkdir("made")
    monkeypatch.chdir(second)
    assert complete_one(ring, user_data) == (0, None)
    assert os.listdir(first) == []
    assert os.listdir(second) == ["made"]
