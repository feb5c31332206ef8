"""Argument matching and conversion at the Ring call boundary: exceptions, wordings and notes."""

import errno
import os

import numpy
import pytest

from ring_support import complete_one
from _uring import Ring

OUT_OF_RANGE = "out of range integral type conversion attempted"
# The interpreter's own error: its type is fixed, its wording is the interpreter's.
NATIVE = object()


class Index:
    """An integer-like object that logs its label each time it is converted."""

    def __init__(self, value, log=None, label=None):
        self.value, self.log, self.label = value, log, label

    def __index__(self):
        if self.log is not None:
            self.log.append(self.label)
        return self.value


class Raising:
    """An integer-like object whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Outer:
    class Inner:
        pass


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class ClaimsHugeLength(list):
    """A list that reports far more items than it has: the length is only a hint."""

    def __len__(self):
        return 2**40


class GetItemSequence:
    """A sequence by `__getitem__` only: no `__len__`, no `__iter__`."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


def call(ring, method, args, kwargs=None):
    target = Ring if method == "Ring" else getattr(ring, method)
    return target(*args, **(kwargs or {}))


MATCHING_ERRORS = [
    ("submit_read", (3, 0), {},
     "Ring.submit_read() missing 1 required positional argument: 'len'"),
    ("submit_read", (3,), {},
     "Ring.submit_read() missing 2 required positional arguments: 'offset' and 'len'"),
    ("submit_read", (), {},
     "Ring.submit_read() missing 3 required positional arguments: 'fd', 'offset', and 'len'"),
    ("submit_read", (), {"offset": 0},
     "Ring.submit_read() missing 2 required positional arguments: 'fd' and 'len'"),
    ("submit_open_read", ("p",), {"mode": 0},
     "Ring.submit_open_read() missing 3 required positional arguments: 'flags', 'len', and 'slot'"),
    ("submit_fsync", (), {"datasync": True},
     "Ring.submit_fsync() missing 1 required positional argument: 'fd'"),
    ("submit_read", (3, 0, 10, 4), {},
     "Ring.submit_read() takes 3 positional arguments but 4 were given"),
    ("submit_close", (3, 4), {},
     "Ring.submit_close() takes 1 positional arguments but 2 were given"),
    ("submit_fsync", (3, True, 1), {},
     "Ring.submit_fsync() takes from 1 to 2 positional arguments but 3 were given"),
    ("submit_close", (3,), {"fd": 4},
     "Ring.submit_close() got multiple values for argument 'fd'"),
    ("submit_close", (), {"fd": 3, "x": 1},
     "Ring.submit_close() got an unexpected keyword argument 'x'"),
    # The positional count is examined first, then keywords in the order given,
    # missing parameters last, and conversion only after matching succeeded.
    ("submit_close", (1, 2), {"x": 1},
     "Ring.submit_close() takes 1 positional arguments but 2 were given"),
    ("submit_read", (3,), {"x": 1, "fd": 2},
     "Ring.submit_read() got an unexpected keyword argument 'x'"),
    ("submit_read", (3,), {"fd": 2, "x": 1},
     "Ring.submit_read() got multiple values for argument 'fd'"),
    ("submit_read", (), {"x": 1},
     "Ring.submit_read() got an unexpected keyword argument 'x'"),
    ("submit_read", ("bad",), {},
     "Ring.submit_read() missing 2 required positional arguments: 'offset' and 'len'"),
    ("Ring", (256, 1), {},
     "Ring.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    ("Ring", (), {"entries": 1, "size": 2},
     "Ring.__new__() got an unexpected keyword argument 'size'"),
    ("Ring", (1,), {"entries": 1},
     "Ring.__new__() got multiple values for argument 'entries'"),
    ("Ring", ("bad", 2), {},
     "Ring.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    # Methods without parameters are refused by the interpreter itself.
    ("submit", (1,), {}, "Ring.submit() takes no arguments (1 given)"),
    ("drain_eventfd", (1, 2), {}, "Ring.drain_eventfd() takes no arguments (2 given)"),
    ("reap", (), {"x": 1}, "Ring.reap() takes no keyword arguments"),
]


@pytest.mark.parametrize("method, args, kwargs, message", MATCHING_ERRORS)
def test_matching_error(ring, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(ring, method, args, kwargs)
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")
    assert ring.inflight == 0


CONVERSION_ERRORS = [
    # signed 32-bit
    ("submit_close", (2**31,), OverflowError, OUT_OF_RANGE, "fd"),
    ("submit_close", (-(2**31) - 1,), OverflowError, OUT_OF_RANGE, "fd"),
    ("submit_close", (2**63,), OverflowError, NATIVE, "fd"),
    ("submit_close", ("3",), TypeError, "'str' object cannot be interpreted as an integer", "fd"),
    ("submit_read", (3.0, 0, 1), TypeError, "'float' object cannot be interpreted as an integer", "fd"),
    ("submit_fstatx", (Index(2**31),), OverflowError, OUT_OF_RANGE, "fd"),
    ("submit_open", ("p", 2**31, 0), OverflowError, OUT_OF_RANGE, "flags"),
    ("submit_open", ("p", None, 0), TypeError,
     "'NoneType' object cannot be interpreted as an integer", "flags"),
    # unsigned 32-bit
    ("Ring", (-1,), OverflowError, OUT_OF_RANGE, "entries"),
    ("Ring", (2**32,), OverflowError, OUT_OF_RANGE, "entries"),
    ("Ring", (2**64,), OverflowError, NATIVE, "entries"),
    ("Ring", ("256",), TypeError, "'str' object cannot be interpreted as an integer", "entries"),
    ("submit_read", (3, 0, -1), OverflowError, OUT_OF_RANGE, "len"),
    ("submit_read", (3, 0, 2**32), OverflowError, OUT_OF_RANGE, "len"),
    ("submit_read", (3, 0, -(2**63) - 1), OverflowError, NATIVE, "len"),
    ("submit_open", ("p", 0, -1), OverflowError, OUT_OF_RANGE, "mode"),
    ("submit_mkdir", ("p", None), TypeError,
     "'NoneType' object cannot be interpreted as an integer", "mode"),
    ("submit_read_fixed", (2**32, 0, 1), OverflowError, OUT_OF_RANGE, "slot"),
    ("submit_open_write", ("p", 0, 0, b"", -1), OverflowError, OUT_OF_RANGE, "slot"),
    # unsigned 64-bit
    ("submit_read", (3, -1, 10), OverflowError, NATIVE, "offset"),
    ("submit_write", (3, 2**64, b""), OverflowError, NATIVE, "offset"),
    ("submit_read_fixed", (0, 1.5, 1), TypeError,
     "'float' object cannot be interpreted as an integer", "offset"),
    ("submit_ftruncate", (3, -1), OverflowError, NATIVE, "len"),
    ("submit_cancel", (2**64,), OverflowError, NATIVE, "user_data"),
    ("submit_cancel", (Index(-1),), OverflowError, NATIVE, "user_data"),
    # flags
    ("submit_fsync", (3, 1), TypeError, "'int' object is not an instance of 'bool'", "datasync"),
    ("submit_fsync", (3, 0), TypeError, "'int' object is not an instance of 'bool'", "datasync"),
    ("submit_fsync", (3, None), TypeError, "'None' is not an instance of 'bool'", "datasync"),
    ("submit_statx", ("p", "yes"), TypeError, "'str' object is not an instance of 'bool'", "follow"),
    ("submit_unlink", ("p", numpy.int64(1)), TypeError,
     "'int64' object is not an instance of 'bool'", "remove_dir"),
    # a class may carry any object as its module name
    ("submit_fsync", (3, type("Stray", (), {"__module__": 42})()), TypeError,
     "'Stray' object is not an instance of 'bool'", "datasync"),
    # paths (the type is named by its qualified name)
    ("submit_link", ("a", Outer.Inner()), TypeError,
     "'Outer.Inner' object is not an instance of 'str'", "dst"),
    # buffers
    ("submit_write", (3, 0, Outer.Inner()), TypeError,
     "'Outer.Inner' object is not an instance of 'bytes'", "data"),
    ("submit_write", (3, 0, bytearray(1)), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "data"),
    ("submit_open_write", ("p", 0, 0, None, 0), TypeError,
     "'None' is not an instance of 'bytes'", "data"),
    # buffer lists
    ("submit_writev", (3, 0, (b for b in [])), TypeError,
     "'generator' object is not an instance of 'Sequence'", "bufs"),
    ("submit_writev", (3, 0, {b"a": 1}), TypeError,
     "'dict' object is not an instance of 'Sequence'", "bufs"),
    ("submit_writev", (3, 0, None), TypeError, "'None' is not an instance of 'Sequence'", "bufs"),
    ("submit_writev", (3, 0, [b"a", 1]), TypeError, "'int' object is not an instance of 'bytes'", "bufs"),
    ("submit_writev", (3, 0, (b"a", bytearray(b"b"))), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "bufs"),
    ("submit_writev", (3, 0, [None]), TypeError, "'None' is not an instance of 'bytes'", "bufs"),
    ("submit_writev", (3, 0, range(1)), TypeError, "'int' object is not an instance of 'bytes'", "bufs"),
    # a claimed length is never allocated for up front
    ("submit_writev", (3, 0, range(10**12)), TypeError,
     "'int' object is not an instance of 'bytes'", "bufs"),
    ("submit_writev", (3, 0, ClaimsHugeLength([b"a", None])), TypeError,
     "'None' is not an instance of 'bytes'", "bufs"),
]


@pytest.mark.parametrize(
    "method, args, exc_type, message, parameter", CONVERSION_ERRORS,
    ids=[f"{row[0]}-{row[4]}-{i}" for i, row in enumerate(CONVERSION_ERRORS)])
def test_conversion_error(ring, method, args, exc_type, message, parameter):
    with pytest.raises(exc_type) as info:
        call(ring, method, args)
    error = info.value
    assert type(error) is exc_type
    if message is NATIVE:
        assert str(error) != OUT_OF_RANGE
    else:
        assert str(error) == message
    assert error.__notes__ == [f"while processing '{parameter}'"]
    assert ring.inflight == 0


def test_str_for_bufs_is_refused(ring):
    with pytest.raises(TypeError) as info:
        ring.submit_writev(3, 0, "ab")
    assert "str" in str(info.value)
    assert info.value.__notes__ == ["while processing 'bufs'"]


def test_bufs_claiming_a_huge_length_are_written_as_iterated(ring):
    r, w = os.pipe()
    try:
        user_data = ring.submit_writev(w, 0, ClaimsHugeLength([b"ab", b"c"]))
        assert complete_one(ring, user_data) == (3, None)
        assert os.read(r, 10) == b"abc"
    finally:
        os.close(r)
        os.close(w)


def test_error_from_iterating_bufs_propagates(ring):
    class Broken:
        def __getitem__(self, i):
            if i == 1:
                raise ValueError("second item")
            return b"a"

    with pytest.raises(ValueError, match="second item") as info:
        ring.submit_writev(3, 0, Broken())
    assert info.value.__notes__ == ["while processing 'bufs'"]
    assert ring.inflight == 0


def test_error_from_index_propagates_unchanged_with_note(ring):
    error = LookupError("from __index__")
    with pytest.raises(LookupError) as info:
        ring.submit_read(3, Raising(error), 10)
    assert info.value is error
    assert error.__notes__ == ["while processing 'offset'"]


def test_failing_add_note_is_discarded(ring):
    class RefusesNotes(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    error = RefusesNotes("from __index__")
    with pytest.raises(RefusesNotes) as info:
        ring.submit_close(Raising(error))
    assert info.value is error
    assert not hasattr(error, "__notes__")
    assert error.__context__ is None
    assert ring.submit_close(-1) == 1
    complete_one(ring, 1)


def test_conversion_runs_in_parameter_order_and_stops_at_first_failure(ring):
    log = []
    with pytest.raises(OverflowError) as info:
        ring.submit_read(len=Index(1, log, "len"), offset=Index(-1, log, "offset"),
                         fd=Index(-1, log, "fd"))
    assert log == ["fd", "offset"]
    assert info.value.__notes__ == ["while processing 'offset'"]


def test_failed_calls_consume_no_user_data(ring):
    for bad in [("x",), (2**31,), (Raising(ValueError()),)]:
        with pytest.raises(Exception):
            ring.submit_close(*bad)
    with pytest.raises(TypeError):
        ring.submit_close()
    assert ring.inflight == 0
    assert ring.submit_close(-1) == 1
    assert complete_one(ring, 1)[0] == -errno.EBADF


@pytest.fixture
def files(tmp_path):
    """Descriptors to aim accepted calls at: a scratch file holding "0123456789", a
    second descriptor of it still at position 0, and /dev/null."""
    scratch = os.open(tmp_path / "scratch", os.O_RDWR | os.O_CREAT, 0o600)
    os.write(scratch, b"0123456789")
    reader = os.open(tmp_path / "scratch", os.O_RDONLY)
    null = os.open("/dev/null", os.O_RDWR)
    yield {"scratch": scratch, "reader": reader, "null": null, "dir": tmp_path}
    os.close(scratch)
    os.close(reader)
    os.close(null)


def scratch_starts_with(expected):
    return lambda f, payload: os.pread(f["scratch"], len(expected), 0) == expected


def same_mode_as_os_mkdir(mode):
    """The directory made through the ring has the mode os.mkdir gives for `mode`: both
    leave it to the kernel to keep only the permission bits."""
    def check(f, payload):
        os.mkdir(f["dir"] / "oracle", mode & 0o7777)
        return os.stat(f["dir"] / "d").st_mode == os.stat(f["dir"] / "oracle").st_mode
    return check


# Each accepted call, with the result the kernel gives when the converted values reached
# it intact (a descriptor or target bent to another value would complete differently),
# and where the result alone cannot tell, a look at what the call did.
ACCEPTED = {
    "fd-lowest": (lambda r, f: r.submit_close(-(2**31)), -errno.EBADF, None),
    "fd-highest": (lambda r, f: r.submit_close(2**31 - 1), -errno.EBADF, None),
    "fd-index": (lambda r, f: r.submit_close(Index(-1)), -errno.EBADF, None),
    "mode-highest": (
        lambda r, f: r.submit_mkdir(str(f["dir"] / "d"), 2**32 - 1), 0,
        same_mode_as_os_mkdir(2**32 - 1),
    ),
    "user_data-zero": (lambda r, f: r.submit_cancel(0), -errno.ENOENT, None),
    "user_data-highest": (lambda r, f: r.submit_cancel(2**64 - 1), -errno.ENOENT, None),
    "user_data-index": (lambda r, f: r.submit_cancel(Index(2**64 - 1)), -errno.ENOENT, None),
    # An offset of all ones asks for the file position: the start, for a fresh descriptor.
    "offset-highest": (
        lambda r, f: r.submit_read(f["reader"], 2**64 - 1, 3),
        3, lambda f, payload: payload == b"012",
    ),
    "keywords-any-order": (
        lambda r, f: r.submit_read(len=4, offset=2, fd=f["scratch"]), 4,
        lambda f, payload: payload == b"2345",
    ),
    "flag-true": (lambda r, f: r.submit_fsync(f["scratch"], True), 0, None),
    "flag-numpy": (lambda r, f: r.submit_fsync(f["scratch"], numpy.True_), 0, None),
    "flag-numpy-keyword": (
        lambda r, f: r.submit_fsync(f["scratch"], datasync=numpy.bool_(False)), 0, None,
    ),
    "path-subclass": (
        lambda r, f: r.submit_statx(StrSub(str(f["dir"])), follow=False), 0,
        lambda f, payload: payload[1] == os.stat(f["dir"]).st_ino,
    ),
    "data-subclass": (
        lambda r, f: r.submit_write(f["scratch"], 0, BytesSub(b"x")), 1, scratch_starts_with(b"x1"),
    ),
    "bufs-tuple": (
        lambda r, f: r.submit_writev(f["scratch"], 0, (b"a", BytesSub(b"b"))), 2,
        scratch_starts_with(b"ab2"),
    ),
    "bufs-getitem": (
        lambda r, f: r.submit_writev(f["scratch"], 0, GetItemSequence([b"a", b"b"])), 2,
        scratch_starts_with(b"ab2"),
    ),
    "bufs-empty": (lambda r, f: r.submit_writev(f["null"], 0, []), 0, None),
}


@pytest.mark.parametrize("make_call, expected, effect", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_arguments(ring, files, make_call, expected, effect):
    assert make_call(ring, files) == 1
    result, payload = complete_one(ring, 1)
    assert type(result) is int
    assert result == expected
    if effect is not None:
        assert effect(files, payload)


@pytest.mark.parametrize("flag, result", [(numpy.True_, 0), (numpy.False_, -errno.EISDIR)])
def test_numpy_bool_is_taken_by_truth_value(ring, tmp_path, flag, result):
    target = tmp_path / "d"
    target.mkdir()
    user_data = ring.submit_unlink(str(target), remove_dir=flag)
    assert complete_one(ring, user_data)[0] == result  # rmdir, or unlink refusing a directory
    assert target.exists() == (result != 0)
