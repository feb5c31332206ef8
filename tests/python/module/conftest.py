"""Fixtures of the module tests: a ring, and a descriptor of a scratch file."""

import os

import pytest

import _uring


@pytest.fixture
def ring():
    r = _uring.Ring(64)
    yield r
    del r


@pytest.fixture
def file_contents():
    """What `file_fd` holds at the start; a test module overrides it to suit its tests."""
    return b""


@pytest.fixture
def file_fd(tmp_path, file_contents):
    """A read-write descriptor of a file holding `file_contents`, positioned at its end.
    A test may close it itself."""
    fd = os.open(tmp_path / "data.bin", os.O_RDWR | os.O_CREAT, 0o644)
    os.write(fd, file_contents)
    yield fd
    try:
        os.close(fd)
    except OSError:
        pass
