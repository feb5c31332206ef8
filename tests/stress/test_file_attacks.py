"""The file layer under attack: descriptor offsets of open(fd) and wrap(fd) against
the built-in, truncation under the text layer, cancelled writes into pipes, and
temporary files under cancellation storms and the garbage collector.

Each row runs one attack of `file_attacks.py` in a child process on asyncio or
uvloop, with the ring or the thread-pool driver, and checks its figures; the
children of all selected rows start together (a few at a time), as in
`test_driver_attacks.py`. URING_STRESS=full (`make stress`) runs the long forms.
"""

import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from stress_support import budget

ATTACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "file_attacks.py")
LOOPS = ["asyncio", "uvloop"]
KINDS = ["uring", "threads"]
AT_ONCE = 6
# The sanitized pass runs the rows that use the ring.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

ROWS = [(attack, loop, kind) for attack in ("descriptor_offsets", "text_truncation",
                                            "cancelled_pipe_writes", "temporary_storm")
        for loop in LOOPS for kind in KINDS if not (SANITIZED and kind == "threads")]


def run_attack(args):
    """(figures, None) of one attack run in a child, or (None, why it has none)."""
    timeout = budget(120, 1200)
    with tempfile.TemporaryDirectory(prefix="file-attack-") as scratch:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=scratch)
        try:
            child = subprocess.run([sys.executable, ATTACKS, *args], capture_output=True,
                                   text=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return None, f"the child did not end in {timeout} s"
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    if not lines:
        return None, f"no result (exit {child.returncode}):\n{child.stderr[-3000:]}"
    return json.loads(lines[-1].removeprefix("RESULT ")), None


@pytest.fixture(scope="module")
def launched():
    with ThreadPoolExecutor(AT_ONCE) as pool:
        yield {row: pool.submit(run_attack, row) for row in ROWS}


def figures_of(launched, row):
    result, failure = launched[row].result()
    what = " ".join(row)
    if failure:
        pytest.fail(f"{what}: {failure}")
    print(f"{what}: {result}")
    assert "hung" not in result, f"hung: {result['hung']}"
    assert "error" not in result, result
    return result


def rows(attack):
    return [row[1:] for row in ROWS if row[0] == attack]


@pytest.mark.parametrize(("loop", "kind"), rows("descriptor_offsets"))
def test_descriptor_offsets_match_the_builtin(launched, loop, kind):
    figures = figures_of(launched, ("descriptor_offsets", loop, kind))
    assert figures["differ"] == 0, figures["first differences"]


@pytest.mark.parametrize(("loop", "kind"), rows("text_truncation"))
def test_text_reads_after_truncation_match_the_builtin(launched, loop, kind):
    figures = figures_of(launched, ("text_truncation", loop, kind))
    assert figures["differ"] == 0, figures["first differences"]


@pytest.mark.parametrize(("loop", "kind"), rows("cancelled_pipe_writes"))
def test_cancelled_pipe_writes_count_every_byte(launched, loop, kind):
    figures = figures_of(launched, ("cancelled_pipe_writes", loop, kind))
    assert (figures["lost"], figures["extra"]) == (0, 0), figures
    assert figures["short writes"] > 0 and figures["cancelled"] > 0, figures


@pytest.mark.parametrize(("loop", "kind"), rows("temporary_storm"))
def test_temporary_files_leave_nothing_behind(launched, loop, kind):
    figures = figures_of(launched, ("temporary_storm", loop, kind))
    assert (figures["left count"], figures["descriptors left"]) == (0, 0), figures
    assert figures["cancels"] > 0 and figures["dropped"] > 0, figures
