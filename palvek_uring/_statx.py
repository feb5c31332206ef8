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


# What help() and the reference say of each field, in place of "Alias for field number N".
_FIELD_DOCS = {
    "mode": "File type and permission bits, as `os.stat_result.st_mode` (read them with"
            " `stat.S_ISDIR`, `stat.S_IMODE` and their kin).",
    "ino": "Inode number, unique within the file system that `dev` names.",
    "dev": "Device number of the file system that holds the file, as `os.makedev` makes"
           " it (`os.major` and `os.minor` take it apart).",
    "nlink": "Number of hard links to the file.",
    "uid": "User ID of the file's owner.",
    "gid": "Group ID of the file's group.",
    "size": "Size in bytes (of a symlink itself: the length of its target).",
    "atime_ns": "Time of last access, in nanoseconds since the epoch (1970-01-01 UTC), as"
                " `os.stat_result.st_atime_ns`.",
    "mtime_ns": "Time of last change of the content, in nanoseconds since the epoch.",
    "ctime_ns": "Time of last change of the inode (content, owner, mode, links), in"
                " nanoseconds since the epoch.",
    "blksize": "Preferred size of one transfer for efficient I/O, in bytes.",
    "blocks": "Space allocated to the file, in 512-byte units whatever `blksize` is"
              " (a sparse file has fewer than its size suggests).",
    "rdev": "Device number of the device that a character or block device file stands"
            " for, as `os.makedev` makes it; 0 for every other file.",
}
for _field, _doc in _FIELD_DOCS.items():
    getattr(Statx, _field).__doc__ = _doc
del _field, _doc
