"""aiofiles' public names as its suite imports them, mapped onto palvek_uring.

The suite's `import aiofiles.os` / `import aiofiles.threadpool` become
`import aiofiles_names as aiofiles`, and its `from aiofiles[.threadpool]
import X` become `from aiofiles_names import X` (see README.md). Every name is
palvek_uring's own object; `aiofiles.threadpool` is the namespace aiofiles
gives its `open` and `wrap` under.
"""

from types import SimpleNamespace

from palvek_uring import (
    open, os, stderr, stderr_bytes, stdin, stdin_bytes, stdout, stdout_bytes, tempfile, wrap,
)
from palvek_uring import os as _os

ospath = _os.path
threadpool = SimpleNamespace(open=open, wrap=wrap)

__all__ = [
    "open", "os", "ospath", "stderr", "stderr_bytes", "stdin", "stdin_bytes", "stdout",
    "stdout_bytes", "tempfile", "threadpool", "wrap",
]
