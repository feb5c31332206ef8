import errno
import os
import re

import pytest

from ring_support import complete_one, wait_for


@pytest.fixture
def file_contents():
    return b"x" * 100


@pytest.mark.parametrize(
    "kwargs", [{}, {"datasync": False}, {"datasync": True}], ids=["default", "full", "datasync"]
)
def test_fsync_succeeds_on_a_written_file(ring, file_fd, kwargs):
    user_data = ring.submit_fsync(file_fd, **kwargs)
    assert complete_one(ring, user_data) == (0, None)


@pytest.mark.parametrize("length", [0, 10, 5000], ids=["to-empty", "shrink", "extend"])
def test_ftruncate_sets_the_file_length(ring, file_fd, length):
    user_data = ring.submit_ftruncate(file_fd, length)
    result, payload = complete_one(ring, user_data)
    kernel = tuple(map(int, re.match(r"(\d+)\.(\d+)", os.uname().release).groups()))
    if result == -errno.EINVAL and kernel < (6, 9):
        pytest.skip("kernel without IORING_OP_FTRUNCATE")
    assert (result, payload) == (0, None)
    assert os.fstat(file_fd).st_size == length


def test_close_closes_the_descriptor(ring, file_fd):
    user_data = ring.submit_close(file_fd)
    assert complete_one(ring, user_data) == (0, None)
    with pytest.raises(OSError) as exc:
        os.fstat(file_fd)
    assert exc.value.errno == errno.EBADF


@pytest.mark.parametrize(
    "submit",
    [
        pytest.param(lambda ring, fd: ring.submit_close(fd), id="close"),
        pytest.param(lambda ring, fd: ring.submit_fsync(fd), id="fsync"),
        pytest.param(lambda ring, fd: ring.submit_ftruncate(fd, 0), id="ftruncate"),
    ],
)
@pytest.mark.parametrize("bad_fd", ["minus-one", "closed"])
def test_bad_descriptor_completes_with_ebadf(ring, file_fd, submit, bad_fd):
    if bad_fd == "closed":
        os.close(file_fd)
        fd = file_fd
    else:
        fd = -1
    user_data = submit(ring, fd)
    assert complete_one(ring, user_data) == (-errno.EBADF, None)


@pytest.mark.parametrize("submitted_first", [True, False], ids=["running-read", "same-batch"])
def test_cancel_of_a_pending_pipe_read(ring, pipe, submitted_first):
    r, w = pipe
    read = ring.submit_read(r, 0, 16)
    if submitted_first:
        ring.submit()
    cancel = ring.submit_cancel(read)
    assert cancel == read + 1
    assert ring.inflight == 2

    done = wait_for(ring, 2)
    assert done == {read: (-errno.ECANCELED, None), cancel: (0, None)}
    assert ring.inflight == 0
    # The cancelled read took nothing: data written now is still in the pipe.
    os.write(w, b"late")
    assert os.read(r, 16) == b"late"


@pytest.mark.parametrize(
    "target",
    [
        pytest.param(lambda issued: 0, id="zero"),
        pytest.param(lambda issued: issued + 1000, id="never-issued"),
        pytest.param(lambda issued: 2**64 - 1, id="largest-value"),
        pytest.param(lambda issued: issued, id="already-reaped"),
    ],
)
def test_cancel_that_finds_nothing_reports_enoent(ring, target):
    issued = ring.submit_close(-1)
    complete_one(ring, issued)
    cancel = ring.submit_cancel(target(issued))
    assert cancel == issued + 1
    assert complete_one(ring, cancel) == (-errno.ENOENT, None)
    assert ring.inflight == 0
