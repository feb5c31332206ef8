"""The demo (examples/read_tree.py) and the usage example, run as a user runs
them, against the package in the tree."""

import asyncio
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _uring
from driver_support import content
from palvek_uring._driver import FIRST_READ

REPO = Path(__file__).resolve().parents[3]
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
    # Written back, so that the cold round can evict them: the kernel keeps
    # dirty pages whatever POSIX_FADV_DONTNEED asks.
    for name in ("a", "empty", "d/e/b"):
        fd = os.open(tmp_path / name, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    return tmp_path


def test_demo_reads_and_verifies_a_tree(demo_tree):
    done = run_example(DEMO, demo_tree)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "3 regular files" in out
    assert "each file was read 81 times" in out and "9 timed rounds" in out
    # Every reader has a row in both tables, cold first: the median and range of
    # the rounds that count, and the slowest round of all.
    cold, warm = out.split("\nwarm: ")
    for reader in ("io_uring read_files", "blocking reads", "thread pool, 64 threads", "aiofiles"):
        assert reader in cold and reader in warm
    row = re.search(r"io_uring read_files +([\d,.]+) +([\d,.]+)-([\d,.]+) +([\d,.]+) ", warm)
    slowest, low, median, high = (float(row[i].replace(",", "")) for i in (4, 2, 1, 3))
    assert slowest <= low <= median <= high
    assert "\n  cold: " in out and "\n  warm: " in out
    assert "verified: all 3 files" in out


@pytest.mark.parametrize("make_path", [lambda d: d / "missing", lambda d: d / "a"],
                         ids=["missing", "not-a-directory"])
def test_demo_refuses_a_bad_path_without_a_traceback(demo_tree, make_path):
    done = run_example(DEMO, make_path(demo_tree))
    assert done.returncode == 2
    assert str(make_path(demo_tree)) in done.stderr
    assert "Traceback" not in done.stderr


def test_demo_runs_without_the_ring_when_io_uring_is_refused(demo_tree):
    done = run_example(DEMO, demo_tree, prelude=REFUSE_IO_URING)
    assert done.returncode == 0, done.stderr
    assert "io_uring is disabled" in done.stderr and "no io_uring row" in done.stderr
    assert "io_uring read_files" not in done.stdout and "thread pool" in done.stdout
    assert "each file was read 61 times" in done.stdout
    assert "verdict: io_uring is not usable here" in done.stdout


def test_demo_fails_when_a_read_differs(demo_tree):
    corrupt = (
        "import palvek_uring\n"
        "read_files = palvek_uring.UringDriver.read_files\n"
        "async def corrupted(self, paths, **kwargs):\n"
        "    async for path, data in read_files(self, paths, **kwargs):\n"
        "        yield path, data + b'!'\n"
        "palvek_uring.UringDriver.read_files = corrupted\n"
    )
    done = run_example(DEMO, demo_tree, prelude=corrupt)
    assert done.returncode == 1
    # Three files, each read cold and warm in the warm-up round and 9 timed ones.
    assert "verification FAILED for 60 reads" in done.stderr
    assert "io_uring read_files (cold)" in done.stderr


@pytest.fixture
def demo():
    """The demo as a module, for its parts."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import read_tree
        yield read_tree
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.modules.pop("read_tree", None)


def test_eviction_empties_the_page_cache_as_mincore_sees_it(demo, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(content(3 * 4096 + 1))
    with open(path, "rb") as f:
        # Dirty pages stay cached whatever is advised.
        os.fsync(f.fileno())
        f.read()
    cache = demo.PageCache()
    assert cache.cached([path]) == 4 * 4096
    cache.evict([path])
    if cache.cached([path]) != 0 and os.statvfs(tmp_path).f_blocks == 0:
        pytest.skip("a file system without a backing store keeps its pages")
    assert cache.cached([path]) == 0
    assert cache.cached([tmp_path / "missing"]) == 0


def test_stall_meter_sees_the_loop_blocked(demo):
    async def main():
        meter = demo.StallMeter(asyncio.get_running_loop())
        await asyncio.sleep(0.01)
        meter.reset()
        time.sleep(0.05)
        await asyncio.sleep(0)
        worst = meter.worst()
        meter.stop()
        return worst

    assert 0.045 <= asyncio.run(main()) < 1


class _Reader:
    def __init__(self, short):
        self.name = self.short = short


def tally(demo, name, rates, stalls=None):
    """A reader's tally of ten files read at `rates` files/s, one per round."""
    result = demo.Tally(_Reader(name), len(rates))
    result.files = 10
    for index, rate in enumerate(rates):
        result.add(index, 10 / rate, 0.0, (stalls or [0.001] * len(rates))[index])
    return result


RING = "the ring"
HEADING = ("verdict (a winner only where the ranges do not overlap and the medians differ"
           " by 20% or more):")


# Three rounds each, of which the faster two count.
@pytest.mark.parametrize(("readers", "expected"), [
    ([(RING, [20, 21, 19]), ("blocking reads", [10, 9, 11]), ("the thread pool", [5, 6, 7])],
     "the ring fastest, 2.0x the best other reader (blocking reads) by the medians"),
    # A round that other work slowed down decides nothing.
    ([(RING, [20, 5, 21]), ("blocking reads", [10, 9, 11])],
     "the ring fastest, 2.0x the best other reader (blocking reads) by the medians"),
    ([(RING, [20, 10.5, 10.6]), ("blocking reads", [10, 9, 11])],
     "level with blocking reads, their ranges overlapping"),
    # Above the best median's range but not above a noisier reader's.
    ([(RING, [12, 13, 14]), ("blocking reads", [9, 9.5, 9.8]), ("the thread pool", [5, 8, 15])],
     "level with the thread pool, their ranges overlapping"),
    ([(RING, [10, 9, 11]), ("the thread pool", [9, 11, 12]), ("blocking reads", [15, 16, 14])],
     "blocking reads faster, 1.5x the ring by the medians"),
    # Apart, but by a few percent: a tie that another run could break the other way.
    ([(RING, [11.5, 11.6, 11.7]), ("blocking reads", [10, 10.1, 10.2])],
     "level with blocking reads, their medians within 20%"),
], ids=["ring-apart", "slow-round-left-out", "overlap", "overlaps-a-noisy-one", "other-apart",
        "within-margin"])
def test_verdict_names_a_winner_only_where_the_ranges_do_not_overlap(demo, readers, expected):
    tallies = {"cold": [tally(demo, *row) for row in readers], "warm": []}
    tallies["warm"] = tallies["cold"]
    assert demo.verdict(tallies, True, True) == (
        f"{HEADING}\n"
        f"  cold: {expected}\n  warm: {expected}")
    assert demo.verdict(tallies, True, False) == (
        f"{HEADING}\n  warm: {expected}")


@pytest.mark.parametrize(("ring_stalls", "other_stalls", "expected"), [
    ([0.001, 0.001, 0.001], [0.05, 0.05, 0.05],
     "; the ring held the loop up less (1.0 ms at worst against 50.0 ms)"),
    ([0.05, 0.05, 0.05], [0.001, 0.001, 0.001],
     "; the ring held the loop up longer (50.0 ms at worst against 1.0 ms)"),
    # Overlapping rounds (the two faster ones count), or under 5 ms apart, say nothing.
    ([0.3, 0.001, 0.045], [0.05, 0.04, 0.06], ""),
    ([0.001, 0.001, 0.001], [0.004, 0.004, 0.004], ""),
], ids=["less", "longer", "overlap", "small"])
def test_verdict_compares_stalls_where_their_rounds_do_not_overlap(
        demo, ring_stalls, other_stalls, expected):
    readers = [tally(demo, RING, [10, 11, 12], ring_stalls),
               tally(demo, "blocking reads", [10, 11, 12], other_stalls)]
    assert demo.verdict({"cold": readers, "warm": readers}, True, False) == (
        f"{HEADING}\n"
        f"  warm: level with blocking reads, their ranges overlapping{expected}")


def test_verdict_wants_a_ring_and_enough_rounds(demo):
    few = [tally(demo, RING, [20, 21]), tally(demo, "blocking reads", [10, 9])]
    assert demo.verdict({"cold": few, "warm": few}, True, True) == (
        "verdict: 2 rounds cannot carry a verdict; give --rounds 3 or more")
    assert demo.verdict({"cold": few[1:], "warm": few[1:]}, False, True) == (
        "verdict: io_uring is not usable here, so there is no ring to judge")


def test_readers_take_turns_each_round_from_another_one(demo):
    order = list(demo.turns(["a", "b", "c"], 4))
    # An untimed round first, then the rounds one after another, not interleaved.
    assert order[:3] == [(None, 0), (None, 1), (None, 2)]
    timed = order[3:]
    assert [index for index, _ in timed] == [r for r in range(4) for _ in range(3)]
    rounds = [[which for index, which in timed if index == r] for r in range(4)]
    assert all(sorted(taken) == [0, 1, 2] for taken in rounds)
    assert [taken[0] for taken in rounds] == [0, 1, 2, 0]


def test_progress_shows_only_on_long_runs(demo, capsys, monkeypatch):
    progress = demo.Progress(1000)
    progress.update(500)
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(demo, "PROGRESS_AFTER", 0)
    progress.update(500)
    assert "50% done" in capsys.readouterr().err


def test_demo_says_how_the_driver_reads_a_tree_of_large_files(tmp_path):
    (tmp_path / "large").write_bytes(content(9 * 1024 * 1024))
    (tmp_path / "small").write_bytes(b"small")
    done = run_example(DEMO, tmp_path)
    assert done.returncode == 0, done.stderr
    assert "files of 8 MiB or more (1) hold 100% of the bytes" in done.stdout
