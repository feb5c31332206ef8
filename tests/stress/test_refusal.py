"""The Python suite on a machine that refuses io_uring skips as a whole, with one reason."""

import os
import pathlib
import subprocess
import sys

import pytest

SUITE = pathlib.Path(__file__).parent.parent / "python"

# Run in the child before pytest: every Ring() is refused as seccomp or the
# io_uring_disabled sysctl would refuse it.
REFUSING = """
import errno, sys
import _uring

class Ring:
    def __init__(self, *args):
        raise OSError(errno.{errno_name}, "refused (os error)")

_uring.Ring = Ring
import pytest
sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", sys.argv[1]]))
"""


@pytest.mark.parametrize("errno_name, reason", [
    ("EPERM", "io_uring is refused on this machine"),
    ("ENOSYS", "this kernel has no io_uring"),
])
def test_refused_io_uring_skips_the_suite(errno_name, reason):
    child = subprocess.run(
        [sys.executable, "-c", REFUSING.format(errno_name=errno_name), str(SUITE)],
        capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert child.returncode == 0, child.stdout + child.stderr
    summary = child.stdout.strip().splitlines()[-1]
    assert " skipped" in summary and "passed" not in summary and "error" not in summary
    skips = [line for line in child.stdout.splitlines() if line.startswith("SKIPPED")]
    assert skips and all(reason in line for line in skips)
