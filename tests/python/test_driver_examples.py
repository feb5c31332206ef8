"""The demo (examples/read_tree.py) and the usage example, run as a user runs
them, against the package in the tree."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import _uring
from driver_support import content
from palvek_uring._driver import FIRST_READ

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
DEMO = EXAMPLES / "read_tree.py"


def run_example(script, *args, prelude=None):
    """Run `script` as `make demo` does; `prelude` is code run before it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(_uring.__file__), str(REPO)])
    if prelude is None:
        command = [sys.executable, str(script), *map(str, args)]
    else:
        launcher = (
            f"{prelude}\nimport runpy, sys\nsys.argv = [{str(script)!r}, *sys.argv[1:]]\n"
            f"runpy.run_path({str(script)!r}, run_name='__main__')\n"
        )
        command = [sys.executable, "-c", launcher, *map(str, args)]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


REFUSE_IO_URING = (
    "import errno, _uring\n"
    "def refused(*args, **kwargs):\n"
    "    raise PermissionError(errno.EPERM, 'Operation not permitted')\n"
    "_uring.Ring = refused\n"
)


@pytest.mark.parametrize("refused", [False, True], ids=["uring", "refused"])
def test_quickstart_runs_on_either_driver(tmp_path, refused):
    done = run_example(EXAMPLES / "quickstart.py", tmp_path,
                       prelude=REFUSE_IO_URING if refused else None)
    assert done.returncode == 0, done.stderr
    assert f"driver: {'threads' if refused else 'uring'}" in done.stdout
    assert "read back: b'note 0\\n'" in done.stdout
    assert "missing: No such file or directory" in done.stdout
    assert (tmp_path / "note-2.txt").read_bytes() == b"note 2\n"


@pytest.fixture
def demo_tree(tmp_path):
    (tmp_path / "a").write_bytes(content(FIRST_READ + 5))
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "e" / "b").write_bytes(b"nested")
    # Not regular files: reading the FIFO would block, so they must be left out.
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "link").symlink_to(tmp_path / "a")
    return tmp_path


def test_demo_reads_and_verifies_a_tree(demo_tree):
    done = run_example(DEMO, demo_tree)
    assert done.returncode == 0, done.stderr
    assert "3 regular files" in done.stdout
    assert "io_uring" in done.stdout and "thread pool" in done.stdout
    assert "verified" in done.stdout


@pytest.mark.parametrize("make_path", [lambda d: d / "missing", lambda d: d / "a"],
                         ids=["missing", "not-a-directory"])
def test_demo_refuses_a_bad_path_without_a_traceback(demo_tree, make_path):
    done = run_example(DEMO, make_path(demo_tree))
    assert done.returncode == 2
    assert str(make_path(demo_tree)) in done.stderr
    assert "Traceback" not in done.stderr


def test_demo_falls_back_to_the_thread_pool_when_io_uring_is_refused(demo_tree):
    done = run_example(DEMO, demo_tree, prelude=REFUSE_IO_URING)
    assert done.returncode == 0, done.stderr
    assert "io_uring is disabled" in done.stderr and "thread pool only" in done.stderr
    assert "io_uring " not in done.stdout and "thread pool" in done.stdout


def test_demo_fails_when_a_read_differs(demo_tree):
    corrupt = (
        "import palvek_uring\n"
        "read_file = palvek_uring.UringDriver.read_file\n"
        "async def corrupted(self, path):\n"
        "    return (await read_file(self, path)) + b'!'\n"
        "palvek_uring.UringDriver.read_file = corrupted\n"
    )
    done = run_example(DEMO, demo_tree, prelude=corrupt)
    assert done.returncode == 1
    assert "verification FAILED for 3 reads" in done.stderr
