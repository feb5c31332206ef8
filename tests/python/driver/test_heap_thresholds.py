"""Whole-file buffers in flight are not given back to the kernel and faulted in again:
once a driver exists, glibc serves blocks of a few MiB from its heap, as it does after
a program has freed a large block; thresholds a user set are left as they are."""

import os
import subprocess
import sys

import pytest

# In a fresh interpreter, whose heap nothing else has moved yet: whether a 4 MiB block
# allocated after a driver was made came from mmap (glibc counts those in hblks).
PROBE = """
import asyncio, ctypes

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Mallinfo2
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]

async def main():
    import palvek_uring
    async with palvek_uring.UringDriver():
        before = libc.mallinfo2().hblks
        block = libc.malloc(4 << 20)
        mapped = libc.mallinfo2().hblks - before
        libc.free(block)
    print(mapped)

asyncio.run(main())
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's allocator, not glibc's, serves the blocks there",
)
@pytest.mark.parametrize(
    ("environment", "mapped"),
    [
        ({}, "0"),
        # A threshold set by hand keeps glibc from moving it.
        ({"MALLOC_MMAP_THRESHOLD_": str(128 * 1024)}, "1"),
    ],
    ids=["glibc's own thresholds", "thresholds set by the user"],
)
def test_a_driver_keeps_large_buffers_on_the_heap(environment, mapped):
    env = {**os.environ, **environment}
    env.pop("GLIBC_TUNABLES", None)
    probe = subprocess.run(
        [sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60
    )
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.strip() == mapped
