"""The result type of `statx` and `fstatx`."""

from __future__ import annotations

import os
from typing import NamedTuple

__all__ = ["Statx"]


class Statx(NamedTuple):
    """A file's attributes; the first ten fields follow `os.stat_result`."""

    mode: int
    ino: int
    dev: int
    nlink: int
    uid: int
    gid: int
    size: int
    atime_ns: int
    mtime_ns: int
    ctime_ns: int
    blksize: int
    blocks: int
    rdev: int

    @classmethod
    def from_stat(cls, st: os.stat_result) -> Statx:
        """The record of what `os.stat` returned."""
        return cls(
            st.st_mode, st.st_ino, st.st_dev, st.st_nlink, st.st_uid, st.st_gid,
            st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns,
            st.st_blksize, st.st_blocks, st.st_rdev,
        )
