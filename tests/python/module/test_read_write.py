import errno
import os

import pytest

from ring_support import complete_one

MIB = 1 << 20
SOURCE_LEN = MIB + MIB // 2


class TaggedBytes(bytes):
    pass


@pytest.fixture(scope="module")
def source_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("source") / "source.bin"
    path.write_bytes(os.urandom(SOURCE_LEN))
    return path


@pytest.fixture
def source_fd(source_path):
    fd = os.open(source_path, os.O_RDONLY)
    yield fd
    os.close(fd)


@pytest.fixture
def target(tmp_path):
    """A 16-byte file of dots, opened for writing: (fd, path)."""
    path = tmp_path / "target.bin"
    path.write_bytes(b"." * 16)
    fd = os.open(path, os.O_RDWR)
    yield fd, path
    os.close(fd)


@pytest.fixture
def closed_fd(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    os.close(fd)
    return fd


@pytest.mark.parametrize(
    "offset, length, expected_len",
    [
        pytest.param(0, 4096, 4096, id="start"),
        pytest.param(12345, 1000, 1000, id="unaligned-middle"),
        pytest.param(SOURCE_LEN - 100, 100, 100, id="ends-exactly-at-eof"),
        pytest.param(SOURCE_LEN - 100, 4096, 100, id="short-read-at-eof"),
        pytest.param(SOURCE_LEN, 10, 0, id="starts-at-eof"),
        pytest.param(SOURCE_LEN + 4096, 10, 0, id="starts-past-eof"),
        pytest.param(100, 0, 0, id="zero-length"),
        pytest.param(1, MIB - 1, MIB - 1, id="largest-inline-read"),
        pytest.param(0, MIB, MIB, id="smallest-async-read"),
        pytest.param(MIB, MIB, SOURCE_LEN - MIB, id="short-async-read"),
    ],
)
def test_read_returns_the_file_bytes_at_the_offset(ring, source_fd, offset, length, expected_len):
    user_data = ring.submit_read(source_fd, offset, length)
    result, payload = complete_one(ring, user_data)
    assert result == expected_len
    assert type(payload) is bytes
    assert payload == os.pread(source_fd, length, offset)
    assert len(payload) == expected_len


@pytest.mark.parametrize(
    "method, data",
    [
        pytest.param("submit_write", b"hello", id="write"),
        pytest.param("submit_write", TaggedBytes(b"sub"), id="write-bytes-subclass"),
        pytest.param("submit_write", b"", id="write-empty"),
        pytest.param("submit_writev", [b"ab", b"", b"cde"], id="writev-list"),
        pytest.param("submit_writev", (b"xy", TaggedBytes(b"z")), id="writev-tuple-with-subclass"),
        pytest.param("submit_writev", [], id="writev-empty-list"),
    ],
)
@pytest.mark.parametrize("offset", [4, 20], ids=["inside-file", "past-eof"])
def test_write_puts_the_bytes_at_the_offset(ring, target, method, data, offset):
    fd, path = target
    joined = b"".join(data) if method == "submit_writev" else data
    expected = bytearray(path.read_bytes())
    if joined:
        expected.extend(bytes(max(0, offset - len(expected))))
        expected[offset : offset + len(joined)] = joined

    user_data = getattr(ring, method)(fd, offset, data)
    assert complete_one(ring, user_data) == (len(joined), None)
    assert path.read_bytes() == bytes(expected)


def test_writev_of_many_buffers_is_one_operation(ring, target):
    fd, path = target
    bufs = [os.urandom(n) for n in range(1, 200)]
    user_data = ring.submit_writev(fd, 0, bufs)
    assert ring.inflight == 1
    assert complete_one(ring, user_data) == (sum(map(len, bufs)), None)
    assert path.read_bytes() == b"".join(bufs)


@pytest.mark.parametrize(
    "submit",
    [
        pytest.param(lambda ring, fd: ring.submit_read(fd, 0, 64), id="read"),
        pytest.param(lambda ring, fd: ring.submit_write(fd, 0, b"data"), id="write"),
        pytest.param(lambda ring, fd: ring.submit_writev(fd, 0, [b"a", b"b"]), id="writev"),
    ],
)
@pytest.mark.parametrize("bad_fd", ["minus-one", "closed"])
def test_bad_descriptor_completes_with_ebadf_and_no_payload(ring, closed_fd, submit, bad_fd):
    fd = -1 if bad_fd == "minus-one" else closed_fd
    user_data = submit(ring, fd)
    assert complete_one(ring, user_data) == (-errno.EBADF, None)
    assert ring.inflight == 0
