"""A Ring is confined to its creating thread and process, and refuses overlapping use."""

import errno
import json
import os
import re
import select
import subprocess
import sys
import threading

import pytest

import _uring
from _uring import Ring
from descriptors import fd_links
from ring_support import complete_one

UNSENDABLE = "_uring::Ring is unsendable, but sent to another thread"
DROPPED_ELSEWHERE = "_uring::Ring is unsendable, but is being dropped on another thread"


def run_in_thread(fn):
    """Run `fn` on a new thread; return what it raised (a BaseException), or None."""
    caught = []

    def body():
        try:
            fn()
        except BaseException as e:  # PanicException derives from BaseException only
            # Without its traceback the error keeps no frame, so nothing keeps the ring alive.
            caught.append(e.with_traceback(None))

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return caught[0] if caught else None


def assert_panic(error):
    assert type(error).__name__ == "PanicException"
    assert type(error).__bases__ == (BaseException,)
    assert UNSENDABLE in str(error)
    assert len(str(error).splitlines()) >= 3  # the two thread identities follow
    assert len(error.args) == 1


FOREIGN_CALLS = {
    "submit_close": lambda r: r.submit_close(-1),
    "submit": lambda r: r.submit(),
    "reap": lambda r: r.reap(),
    "drain_eventfd": lambda r: r.drain_eventfd(),
    "eventfd": lambda r: r.eventfd,
    "fixed_slots": lambda r: r.fixed_slots,
    "inflight": lambda r: r.inflight,
    # the thread check precedes conversion
    "unconvertible-argument": lambda r: r.submit_close("x"),
}


@pytest.mark.parametrize("use", FOREIGN_CALLS.values(), ids=FOREIGN_CALLS.keys())
def test_call_from_another_thread_panics(ring, use):
    assert_panic(run_in_thread(lambda: use(ring)))
    # The refused call took no borrow and drew no user_data.
    assert ring.submit_close(-1) == 1
    complete_one(ring, 1)


def test_panic_type_is_shared_and_not_exported(ring):
    first = run_in_thread(ring.submit)
    second = run_in_thread(lambda: ring.inflight)
    assert type(first) is type(second)
    assert not issubclass(type(first), Exception)
    assert not hasattr(_uring, "PanicException")


@pytest.mark.parametrize("use, message", [
    (lambda r: r.submit_read(3, 0), "Ring.submit_read() missing 1 required positional argument: 'len'"),
    (lambda r: r.submit_close(3, x=1), "Ring.submit_close() got an unexpected keyword argument 'x'"),
    (lambda r: r.reap(1), "Ring.reap() takes no arguments (1 given)"),
])
def test_malformed_call_from_another_thread_raises_type_error(ring, use, message):
    error = run_in_thread(lambda: use(ring))
    assert type(error) is TypeError
    assert str(error) == message


def test_thread_identity_is_not_reused_after_the_creator_exits(monkeypatch):
    before = fd_links()
    made = []
    assert run_in_thread(lambda: made.append(Ring(8))) is None
    ring = made.pop()
    leaked = [fd for fd, link in fd_links().items() if before.get(fd) != link]
    assert len(leaked) == 2  # its io_uring descriptor and its eventfd
    # Threads started later may be handed the exited creator's pthread identity.
    for use in [lambda: ring.inflight, ring.submit, lambda: ring.submit_close(-1)]:
        assert_panic(run_in_thread(use))
    # This thread is foreign as well: the drop leaves the descriptors open, so close them.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    del ring
    assert [str(u.exc_value) for u in unraisable] == [DROPPED_ELSEWHERE]
    for fd in leaked:
        os.close(fd)


class Reentrant:
    """An index whose conversion first runs `action`, keeping what it raised."""

    def __init__(self, value, action, propagate=False):
        self.value, self.action, self.propagate = value, action, propagate
        self.error = None

    def __index__(self):
        try:
            self.action()
        except Exception as e:
            self.error = e
            if self.propagate:
                raise
        return self.value


REENTRANT_USES = {
    "reap": (lambda r: r.reap(), "Already borrowed"),
    "submit": (lambda r: r.submit(), "Already borrowed"),
    "submit_close": (lambda r: r.submit_close(-1), "Already borrowed"),
    "inflight": (lambda r: r.inflight, "Already mutably borrowed"),
    "eventfd": (lambda r: r.eventfd, "Already mutably borrowed"),
    "fixed_slots": (lambda r: r.fixed_slots, "Already mutably borrowed"),
    "drain_eventfd": (lambda r: r.drain_eventfd(), "Already mutably borrowed"),
}


@pytest.mark.parametrize("use, message", REENTRANT_USES.values(), ids=REENTRANT_USES.keys())
def test_reentrant_use_during_conversion_is_refused(ring, use, message):
    fd = Reentrant(-1, lambda: use(ring))
    assert ring.submit_close(fd) == 1  # the outer call is unaffected
    assert type(fd.error) is RuntimeError
    assert str(fd.error) == message
    assert ring.inflight == 1  # the refused inner call queued nothing
    complete_one(ring, 1)


def test_reentrant_error_propagates_with_note_and_releases_the_borrow(ring):
    with pytest.raises(RuntimeError) as info:
        ring.submit_read(3, Reentrant(0, ring.reap, propagate=True), 10)
    assert str(info.value) == "Already borrowed"
    assert info.value.__notes__ == ["while processing 'offset'"]
    assert ring.inflight == 0
    assert ring.submit_close(-1) == 1
    complete_one(ring, 1)


def test_reentrant_use_from_bufs_iteration_is_refused(ring):
    class Bufs:
        def __getitem__(self, i):
            ring.inflight
            return b"never"

    with pytest.raises(RuntimeError) as info:
        ring.submit_writev(3, 0, Bufs())
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'bufs'"]
    assert ring.inflight == 0


def test_other_ring_is_usable_during_conversion(ring):
    other = Ring(8)
    fd = Reentrant(-1, lambda: other.submit_close(-1))
    assert ring.submit_close(fd) == 1
    assert fd.error is None
    assert other.inflight == 1
    complete_one(ring, 1)
    complete_one(other, 1)


# io_uring's kernel worker threads count as threads of this process; they hold no lock
# that the child could need, so the warning about forking a threaded process does not apply.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_is_refused_and_leaves_the_parents_ring_alone():
    # A completion is posted and not yet reaped when the child starts, and the ring still
    # counts it in flight: a child that reaped it, or whose drop waited for it, would take
    # it from the shared completion ring before the parent sees it.
    ring = Ring(8)  # referenced only here, so the child's del deallocates its copy
    user_data = ring.submit_close(-1)
    ring.submit()
    assert select.select([ring.eventfd], [], [], 5)[0]

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            report = {}
            for name, use in [("reap", lambda: ring.reap()), ("submit", lambda: ring.submit()),
                              ("submit_close", lambda: ring.submit_close(-1)),
                              ("inflight", lambda: ring.inflight)]:
                try:
                    use()
                    report[name] = ["returned", ""]
                except BaseException as e:
                    report[name] = [type(e).__name__, str(e)]
            unraisable = []
            sys.unraisablehook = lambda u: unraisable.append(
                [type(u.exc_value).__name__, str(u.exc_value), u.object is None])
            del ring
            report["dropped"] = unraisable
            own = Ring(8)
            report["own_ring"] = [own.submit_close(-1), complete_one(own, 1)[0]]
            del own
            os.write(write_end, json.dumps(report).encode())
        except BaseException as e:
            os.write(write_end, json.dumps({"child failed": repr(e)}).encode())
        finally:
            os._exit(0)

    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = json.loads(pipe.read() or b"{}")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert "child failed" not in report, report

    for name in ["reap", "submit", "submit_close", "inflight"]:
        kind, message = report[name]
        assert kind == "PanicException" and UNSENDABLE in message, name
    assert report["dropped"] == [["RuntimeError", DROPPED_ELSEWHERE, True]]
    assert report["own_ring"] == [1, -errno.EBADF]  # a ring made in the child is the child's own

    assert ring.inflight == 1
    assert ring.reap() == [(user_data, -errno.EBADF, None)]
    assert ring.submit_close(-1) == user_data + 1
    assert complete_one(ring, user_data + 1)[0] == -errno.EBADF


def test_panic_report_names_the_source_file_within_the_project():
    code = (
        "import threading, _uring\n"
        "ring = _uring.Ring(8)\n"
        "def use():\n"
        "    try:\n"
        "        ring.submit()\n"
        "    except BaseException:\n"
        "        pass\n"
        "worker = threading.Thread(target=use, name='reporter')\n"
        "worker.start(); worker.join()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_uring.__file__))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    report = re.search(r"^thread 'reporter' panicked at (\S+):(\d+):(\d+):$", done.stderr, re.M)
    assert report, done.stderr
    assert re.fullmatch(r"src/[a-z_]+/[a-z_]+\.(h|cpp)", report[1]), report[1]
    assert UNSENDABLE in done.stderr
