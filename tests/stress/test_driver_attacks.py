"""The driver package under attack: cancellation storms, appenders, closes racing
hand-overs, a failure inside one completion's handling, read_files at scale, /proc.

Each row runs one attack of `driver_attacks.py` in a child process on asyncio or
uvloop, with the ring or the thread-pool driver, and checks its figures: a hang is
reported by the child as a finding instead of stalling the suite. The children of
all selected rows start together when the module starts (a few at a time), and each
row waits for its own. URING_STRESS=full (`make stress`) runs the long forms.
"""

import inspect
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from stress_support import budget

ATTACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "driver_attacks.py")
LOOPS = ["asyncio", "uvloop"]
KINDS = ["uring", "threads"]
AT_ONCE = 6
# Run again under AddressSanitizer (make's sanitized pass), the rows exercise the
# ring's native side under load. The pool's rows do not use the ring, and an
# address-space limit is one the sanitizer's own allocator cannot live under.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def attack_of(make_args):
    """A row's attack: the child's arguments, made from the row's parameters."""
    def mark(test):
        test.attack_args = make_args
        return test
    return mark


def run_attack(args):
    """(figures, None) of one attack run in a child, or (None, why it has none)."""
    timeout = budget(90, 1200)
    # The child's files go under a directory of ours, removed however the child ends
    # (killed at the deadline, or aborted by the sanitizer).
    with tempfile.TemporaryDirectory(prefix="driver-attack-") as scratch:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=scratch)
        try:
            child = subprocess.run([sys.executable, ATTACKS, *map(str, args)], capture_output=True,
                                   text=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return None, f"the child did not end in {timeout} s"
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    if not lines:
        return None, f"no result (exit {child.returncode}):\n{child.stderr[-3000:]}"
    return json.loads(lines[-1].removeprefix("RESULT ")), None


def sanitizer_skips(args):
    """Why a row does not run in the sanitized pass, or None."""
    if SANITIZED and "threads" in args:
        return "the thread-pool driver uses no ring"
    if SANITIZED and "rlimit" in args:
        return "the sanitizer's allocator does not run under RLIMIT_AS"
    return None


def args_of(item):
    make_args = item.function.attack_args
    params = item.callspec.params
    return tuple(make_args(*(params[name] for name in inspect.signature(make_args).parameters)))


@pytest.fixture(scope="module")
def launched(request):
    """Every selected row's attack, started at once in a pool of AT_ONCE children."""
    module = sys.modules[__name__]
    rows = [item for item in request.session.items
            if getattr(item, "module", None) is module and hasattr(item.function, "attack_args")]
    with ThreadPoolExecutor(AT_ONCE) as pool:
        yield {args: pool.submit(run_attack, args) for args in map(args_of, rows)
               if not sanitizer_skips(args)}


@pytest.fixture
def attack(request, launched):
    """Waits for the row's attack and returns its figures; called by the test, so that
    a hang or an error there is the row's failure."""
    args = args_of(request.node)
    if why := sanitizer_skips(args):
        pytest.skip(why)

    def figures():
        result, failure = launched[args].result()
        what = " ".join(map(str, args))
        if failure:
            pytest.fail(f"{what}: {failure}")
        print(f"{what}: {result}")
        assert "hung" not in result, f"hung: {result['hung']}"
        assert "error" not in result, result
        return result

    return figures


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@attack_of(lambda loop, kind: ("regular_storm", loop, kind))
def test_cancellation_storm_on_regular_files(loop, kind, attack):
    figures = attack()
    assert figures["copy intact"]
    counts = ("read lost", "read twice", "written lost", "written twice")
    assert [figures[what] for what in counts] == [0, 0, 0, 0], figures
    assert figures["descriptors left"] == 0
    assert figures["cancelled"] > 0


# A pool thread's read cannot be taken back once it runs (ThreadPoolDriver says so),
# so the storm on pipes is the ring's.
@pytest.mark.parametrize("loop", LOOPS)
@attack_of(lambda loop: ("pipe_storm", loop, "uring"))
def test_cancellation_storm_on_pipes(loop, attack):
    figures = attack()
    assert (figures["lost"], figures["twice"], figures["torn"]) == (0, 0, 0), figures
    assert figures["descriptors left"] == 0
    assert figures["cancelled"] > 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@attack_of(lambda loop, kind: ("appenders", loop, kind))
def test_appenders_with_cancelled_flushes(loop, kind, attack):
    figures = attack()
    assert (figures["twice"], figures["lost"], figures["torn"]) == (0, 0, 0), figures
    assert figures["cancelled flushes"] > 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("mode", ["close", "aclose"])
@attack_of(lambda loop, mode: ("close_race", loop, "uring", mode))
def test_close_racing_slot_handovers(loop, mode, attack):
    figures = attack()
    assert set(figures["readers"]) <= {"data", "DriverClosedError", "CancelledError"}, figures


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", ["fspath", "rlimit"])
@attack_of(lambda loop, kind, how: ("injected_failure", loop, kind, how))
def test_exception_in_one_completion_reaches_its_caller_only(loop, kind, how, attack):
    # The attack checks every caller's outcome itself; a wrong one is its error.
    figures = attack()
    assert figures["other files"] > 0
    assert figures["to the loop's handler"] == []


FILES = budget(70_000, 400_000)


@pytest.mark.parametrize("loop", LOOPS)
@attack_of(lambda loop: ("read_files_scale", loop, FILES))
def test_read_files_at_scale_with_four_slots(loop, attack):
    figures = attack()
    assert (figures["delivered"], figures["wrong"]) == (FILES, 0), figures


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@attack_of(lambda loop, kind: ("proc_reads", loop, kind))
def test_whole_file_reads_of_proc_files(loop, kind, attack):
    figures = attack()
    assert figures["wrong"] == {}, figures["wrong"]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("what", ["open", "fifo"])
@attack_of(lambda loop, kind, what: ("cancelled_leaks", loop, kind, what))
def test_cancelled_callers_leave_nothing_open(loop, kind, what, attack):
    figures = attack()
    assert (figures["descriptors left"], figures["FIFOs still read"]) == (0, 0), figures


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@attack_of(lambda loop: ("cancelled_leaks", loop, "uring", "fifo"))
def test_aclose_releases_the_ring_after_cancelled_reads(loop, attack):
    """Descriptors that only the cyclic garbage collector closes: a cancelled
    read_file's task, its exception's frames and the driver's wait refer to each
    other, and the frames hold the ring after aclose() has released it."""
    assert attack()["held until collected"] == 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("point", ["submit", "reap", "drain_eventfd"])
@attack_of(lambda loop, point: ("pump_failures", loop, "uring", point))
def test_failures_of_the_pump_wedge_nothing(loop, point, attack):
    # The attack checks every caller's outcome and the slots itself.
    assert attack()["failures"] > 1


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("point", ["submit", "reap", "submit_close_fixed", "submit_read_fixed"])
@attack_of(lambda loop, point: ("panics_with_slot_waiters", loop, "uring", point))
def test_a_panic_fails_slot_waiters_and_refuses_later_calls(loop, point, attack):
    assert attack()["outcomes"]["refused"] > 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("kind", KINDS)
@attack_of(lambda loop, kind: ("stream_storm", loop, kind))
def test_cancelled_stream_reads_of_file_objects(loop, kind, attack):
    assert attack()["cancelled"] > 0


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("how", ["break", "aclose"])
@attack_of(lambda loop, how: ("same_submission_cancels", loop, "uring", how))
def test_cancels_in_the_submission_of_their_chains(loop, how, attack):
    assert attack()["rounds"] > 0
