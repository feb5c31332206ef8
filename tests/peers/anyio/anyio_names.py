"""anyio's file API as test_fileio.py imports it, mapped onto palvek_uring.

Only names: each is palvek_uring's own object, so what the suite finds is what
a user of palvek_uring gets. anyio's CapacityLimiter has no counterpart (the
ring bounds what is in flight), and the suite's limiter= arguments are taken
out of it instead (see README.md).
"""

from palvek_uring import BinaryFile, Path, TextFile, open as open_file, wrap as wrap_file

# anyio's one AsyncFile class stands for both of palvek_uring's file types.
AsyncFile = BinaryFile | TextFile

__all__ = ["AsyncFile", "Path", "open_file", "wrap_file"]
