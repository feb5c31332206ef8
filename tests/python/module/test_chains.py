"""Direct-descriptor slots: linked open-and-read / open-and-write chains, continuation
reads and writes through a slot, and closing it."""

import errno
import os
import random

import pytest

from ring_support import complete_one, probe, wait_for

# The kernel refuses O_CLOEXEC on an open into a slot: direct descriptors are never
# in the process's descriptor table.
O_READ = os.O_RDONLY
O_WRITE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
MiB = 1024 * 1024
INVALID_SLOT = "invalid fixed-file slot"


class Blob(bytes):
    pass


def read_whole(ring, path, slot, first, chunk):
    """Read a file the way the driver does: chain, continuation reads while the buffer
    fills, then close the slot."""
    open_id, read_id = ring.submit_open_read(path, O_READ, 0, first, slot)
    done = wait_for(ring, 2)
    assert done[open_id] == (0, None)
    parts = []
    result, data = done[read_id]
    want = first
    while True:
        assert type(data) is bytes and len(data) == result
        parts.append(data)
        if result != want:
            break
        want = chunk
        result, data = complete_one(ring, ring.submit_read_fixed(slot, sum(map(len, parts)), chunk))
    assert complete_one(ring, ring.submit_close_fixed(slot)) == (0, None)
    return b"".join(parts)


@pytest.mark.parametrize(
    "size, first, chunk, slot",
    [
        (0, 4096, 4096, 0),
        (1, 4096, 4096, 1),
        (4096, 4096, 4096, 2),          # the chain fills its buffer; the next read finds the end
        (10_000, 4096, 4096, 511),      # several continuation reads, last slot of the table
        (10, 0, 4096, 3),               # a chain read of length 0
        (3 * MiB + 5, 65536, MiB, 4),   # continuation reads large enough to go to a worker
    ],
)
def test_whole_file_read(ring, tmp_path, size, first, chunk, slot):
    data = random.Random(size).randbytes(size)
    path = tmp_path / "data"
    path.write_bytes(data)
    assert read_whole(ring, str(path), slot, first, chunk) == data
    assert ring.inflight == 0


@pytest.mark.parametrize(
    "size, kind",
    [(0, bytes), (5, Blob), (4096, bytes), (2 * MiB + 3, bytes)],
    ids=["empty", "subclass", "page", "multi-MiB"],
)
def test_chain_write_then_fixed_write(ring, tmp_path, size, kind):
    data = kind(random.Random(size).randbytes(size))
    tail = Blob(b"-tail-" * 100)
    path = tmp_path / "out"
    path.write_bytes(b"old contents that O_TRUNC removes" * 1000)
    open_id, write_id = ring.submit_open_write(str(path), O_WRITE, 0o640, data, 6)
    done = wait_for(ring, 2)
    assert done == {open_id: (0, None), write_id: (len(data), None)}
    assert complete_one(ring, ring.submit_write_fixed(6, len(data), tail)) == (len(tail), None)
    assert complete_one(ring, ring.submit_close_fixed(6)) == (0, None)
    assert path.read_bytes() == data + tail


def test_chain_write_creates_with_mode(ring, tmp_path):
    path = tmp_path / "new"
    old = os.umask(0o022)
    try:
        open_id, write_id = ring.submit_open_write(str(path), O_WRITE, 0o666, b"abc", 9)
        done = wait_for(ring, 2)
    finally:
        os.umask(old)
    assert done == {open_id: (0, None), write_id: (3, None)}
    assert complete_one(ring, ring.submit_close_fixed(9)) == (0, None)
    assert path.read_bytes() == b"abc"
    assert os.stat(path).st_mode & 0o777 == 0o644


def test_close_fixed_frees_the_slot(ring, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"first")
    assert read_whole(ring, str(path), 8, 64, 64) == b"first"  # closes slot 8 at the end
    # The slot is empty now: reading through it or closing it again fails in the kernel.
    assert complete_one(ring, ring.submit_read_fixed(8, 0, 16)) == (-errno.EBADF, None)
    assert complete_one(ring, ring.submit_close_fixed(8)) == (-errno.EBADF, None)
    path.write_bytes(b"second")
    assert read_whole(ring, str(path), 8, 64, 64) == b"second"


@pytest.mark.parametrize("chain", ["read", "write"])
@pytest.mark.parametrize(
    "name, flags, expected",
    [
        ("missing", os.O_RDONLY, None),
        ("file/below", os.O_RDONLY, None),
        ("dir", os.O_WRONLY, None),
        ("file", os.O_RDONLY | os.O_CLOEXEC, errno.EINVAL),  # refused for a slot
    ],
    ids=["ENOENT", "ENOTDIR", "EISDIR", "cloexec"],
)
def test_failed_open_cancels_the_second_entry(ring, tmp_path, chain, name, flags, expected):
    (tmp_path / "file").write_bytes(b"contents")
    (tmp_path / "dir").mkdir()
    path = str(tmp_path / name)
    if expected is None:
        with pytest.raises(OSError) as info:
            os.open(path, flags)
        expected = info.value.errno
    if chain == "read":
        ids = ring.submit_open_read(path, flags, 0, 64, 10)
    else:
        ids = ring.submit_open_write(path, flags, 0o644, b"data", 10)
    assert wait_for(ring, 2) == {ids[0]: (-expected, None), ids[1]: (-errno.ECANCELED, None)}
    assert ring.inflight == 0
    assert (tmp_path / "file").read_bytes() == b"contents"


@pytest.mark.parametrize("chain", ["read", "write"])
def test_chain_returns_two_consecutive_user_data(ring, tmp_path, chain):
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    if chain == "read":
        ids = ring.submit_open_read(str(path), O_READ, 0, 8, 12)
    else:
        ids = ring.submit_open_write(str(path), O_WRITE, 0o644, b"xyz", 12)
    assert type(ids) is tuple and ids == (1, 2)
    assert all(type(i) is int for i in ids)
    assert ring.inflight == 2
    assert ring.submit_statx("/dev/null/x") == 3
    assert ring.inflight == 3
    done = wait_for(ring, 3)
    assert done[1] == (0, None)
    assert done[2] == ((3, b"abc") if chain == "read" else (3, None))
    assert done[3] == (-errno.ENOTDIR, None)
    assert complete_one(ring, ring.submit_close_fixed(12)) == (0, None)


SLOT_METHODS = {
    "open_read": (2, lambda r, path, slot: r.submit_open_read(path, O_READ, 0, 16, slot)),
    "open_write": (2, lambda r, path, slot: r.submit_open_write(path, O_WRITE, 0o644, b"data", slot)),
    "close_fixed": (1, lambda r, path, slot: r.submit_close_fixed(slot)),
}


every_slot_method = pytest.mark.parametrize(
    "method", SLOT_METHODS.values(), ids=SLOT_METHODS.keys()
)


@every_slot_method
def test_largest_slot_the_module_accepts_is_left_to_the_kernel(ring, tmp_path, method):
    ids, submit = method
    before = probe(ring)
    returned = submit(ring, str(tmp_path / "f"), 4294967293)
    first = returned[0] if ids == 2 else returned
    assert first == before + 1
    done = wait_for(ring, ids)
    assert done[first][0] < 0  # far outside the kernel's table
    if ids == 2:
        assert done[first + 1] == (-errno.ECANCELED, None)
    assert probe(ring) == before + 1 + ids


# slot + 1 travels as the entry's file index: 4294967294 + 1 would ask the kernel to pick
# a slot itself, 4294967295 + 1 would wrap to "no slot".
@every_slot_method
@pytest.mark.parametrize("slot", [4294967294, 4294967295])
def test_slot_whose_file_index_has_another_meaning_is_refused(ring, tmp_path, method, slot):
    ids, submit = method
    before = probe(ring)
    with pytest.raises(OSError) as info:
        submit(ring, str(tmp_path / "f"), slot)
    assert ring.inflight == 0
    assert type(info.value) is OSError
    assert info.value.args == (INVALID_SLOT,) and info.value.errno is None
    assert probe(ring) == before + 1 + ids  # refused after its user_data was taken


@every_slot_method
def test_slot_beyond_32_bits_is_a_conversion_error(ring, tmp_path, method):
    _, submit = method
    before = probe(ring)
    with pytest.raises(OverflowError) as info:
        submit(ring, str(tmp_path / "f"), 4294967296)
    assert ring.inflight == 0
    assert str(info.value) == "out of range integral type conversion attempted"
    assert info.value.__notes__ == ["while processing 'slot'"]
    assert probe(ring) == before + 1  # refused before any user_data was taken


@pytest.mark.parametrize("slot", [5, 512, 4294967295], ids=["empty", "beyond-table", "largest"])
@pytest.mark.parametrize(
    "submit",
    [lambda r, slot: r.submit_read_fixed(slot, 0, 16), lambda r, slot: r.submit_write_fixed(slot, 0, b"x")],
    ids=["read_fixed", "write_fixed"],
)
def test_transfer_through_any_slot_is_left_to_the_kernel(ring, submit, slot):
    assert complete_one(ring, submit(ring, slot)) == (-errno.EBADF, None)


def test_chain_into_slot_beyond_table_fails_in_the_kernel(ring, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    assert ring.fixed_slots == 512  # slots 0 to 511, as the whole-file reads above use
    open_id, read_id = ring.submit_open_read(str(path), O_READ, 0, 8, ring.fixed_slots)
    done = wait_for(ring, 2)
    assert done[open_id][0] < 0
    assert done[read_id] == (-errno.ECANCELED, None)


@pytest.mark.parametrize(
    "submit, param",
    [
        (lambda r: r.submit_open_write("p", O_WRITE, 0o644, bytearray(b"x"), 0), "data"),
        (lambda r: r.submit_open_write("p", O_WRITE, 0o644, memoryview(b"x"), 0), "data"),
        (lambda r: r.submit_write_fixed(0, 0, "x"), "data"),
        (lambda r: r.submit_open_read("p", O_READ, 0, -1, 0), "len"),
        (lambda r: r.submit_read_fixed(-1, 0, 16), "slot"),
        (lambda r: r.submit_read_fixed(0, -1, 16), "offset"),
        (lambda r: r.submit_close_fixed(-1), "slot"),
    ],
    ids=["bytearray", "memoryview", "str", "negative-len", "negative-slot", "negative-offset",
         "close-negative"],
)
def test_argument_refusals_use_no_user_data(ring, submit, param):
    with pytest.raises((TypeError, OverflowError)) as info:
        submit(ring)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert ring.inflight == 0
    assert probe(ring) == 1
