"""A seeded fuzzer of the Ring's Python boundary, checked call by call against a model.

Every method is called with edge integers, wrong types, subclasses, and objects whose
__index__, __len__ or __iter__ raise, lie, collect garbage, re-enter the ring or drop it.
The model knows which user_data each call must return (or consume when it fails after
issuing it), how many operations are in flight, which exception each bad argument must
raise with which note, and that every completion is reported exactly once. Descriptors
and paths are confined to a sandbox, so the calls touch nothing of the process's own.

URING_FUZZ_SEED repeats a run; the seed is printed either way."""

import errno
import gc
import os
import random
import time

import numpy
import pytest

import _uring
from stress_support import budget, open_fds

OUT_OF_RANGE = "out of range integral type conversion attempted"
ANY = object()  # the interpreter's own wording: only the type is checked


class Boom(Exception):
    pass


class Problem(AssertionError):
    pass


class Bad:
    """An argument that must make the call fail during conversion."""

    def __init__(self, value, exc, message=ANY):
        self.value, self.exc, self.message = value, exc, message


class Refused:
    """A well-typed argument the ring refuses after issuing the user_data."""

    def __init__(self, value, message):
        self.value, self.message = value, message


def not_instance(obj, target):
    if obj is None:
        return f"'None' is not an instance of '{target}'"
    return f"'{type(obj).__qualname__}' object is not an instance of '{target}'"


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class GetItemOnly:
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class ClaimsHugeLength(list):
    def __len__(self):
        return 2**40


class LenRaises(list):
    def __len__(self):
        raise Boom("len")


class NegativeLength(list):
    def __len__(self):
        return -1


# Hostile objects get their action as an attribute (not by closure over a class made per
# call), so they are freed the moment the call drops them, without the collector.
class HostileIndex:
    def __init__(self, run, value, mode="value"):
        self.run, self.value, self.mode = run, value, mode

    def __index__(self):
        self.run()
        if self.mode == "raise":
            raise Boom("index")
        if self.mode == "lie":
            return "not an int"
        return self.value


class HostileSequence:
    def __init__(self, run, items):
        self.run, self.items = run, items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        self.run()
        return self.items[i]


class FailsMidway:
    def __getitem__(self, i):
        if i == 2:
            raise Boom("item")
        return b"ok"


def _refuse_truth(self):
    raise Boom("truth")


# Classes that say they are numpy's bool are taken by their truth value.
FakeNumpyBool = type("bool_", (), {"__module__": "numpy"})
RefusingNumpyBool = type("bool", (), {"__module__": "numpy", "__bool__": _refuse_truth})
Stray = type("Stray", (), {"__module__": 42})


HAS_DEFAULTS = {"submit_fsync", "submit_statx", "submit_mkdir", "submit_unlink"}


class Fuzzer:
    def __init__(self, rng, sandbox):
        self.rng = rng
        self.sandbox = sandbox
        self.names = [str(sandbox / n) for n in ("a", "b", "c", "d/e", "d", "é")]
        self.file_fd = os.open(sandbox / "data", os.O_RDWR | os.O_CREAT, 0o600)
        self.null_fd = os.open(os.devnull, os.O_RDWR)
        self.zero_fd = os.open("/dev/zero", os.O_RDONLY)
        self.ring = None
        self.calls = self.completions = self.rings = self.errors = 0
        self.side_effects = []  # problems seen inside hostile callbacks

    def close(self):
        self.ring = None
        for fd in (self.file_fd, self.null_fd, self.zero_fd):
            os.close(fd)

    # ---- the ring and its model -------------------------------------------------------

    def new_ring(self):
        self.ring = _uring.Ring(self.rng.choice([1, 2, 4, 8, 32, 256]))
        self.rings += 1
        self.next_user_data = 1
        self.waiting = {}  # user_data -> kind of completion

    def dropped(self):
        """The ring went away with work in flight: teardown must have left no descriptor."""
        if self.ring is None and self.waiting is not None:
            self.waiting = None
            return True
        return False

    # ---- hostile callbacks ------------------------------------------------------------

    def hostile(self):
        """An action run from inside a conversion while the ring is borrowed."""
        action = self.rng.choice(["gc", "reenter", "drop", "nested", "nothing"])

        def run():
            ring = self.ring  # looked up now: holding it here would keep a dropped ring
            if action == "gc":
                gc.collect(0) if self.rng.random() < 0.95 else gc.collect()
            if action == "reenter" and ring is not None:
                for use, message in ((ring.submit, "Already borrowed"),
                                     (ring.reap, "Already borrowed"),
                                     (lambda: ring.submit_close(-1), "Already borrowed"),
                                     (lambda: ring.inflight, "Already mutably borrowed"),
                                     (ring.drain_eventfd, "Already mutably borrowed")):
                    try:
                        use()
                        self.side_effects.append(f"re-entry into {use} was allowed")
                    except RuntimeError as exc:
                        if str(exc) != message:
                            self.side_effects.append(f"re-entry: {exc!r}")
            elif action == "drop":
                self.ring = None  # the call itself still holds the ring
            elif action == "nested":
                other = _uring.Ring(2)
                other.submit_close(-1)
                del other
        return run

    def index_of(self, value):
        """`value` behind a hostile __index__."""
        return HostileIndex(self.hostile(), value)

    # ---- argument generators: a plain value, a Bad, or a Refused ----------------------

    def int_arg(self, low, high, kind, valid_values):
        rng = self.rng
        roll = rng.random()
        if roll < 0.7:
            v = rng.choice(valid_values)
            shape = rng.random()
            if shape < 0.15:
                return IntSub(v)
            if shape < 0.3:
                return self.index_of(v)
            if shape < 0.35 and low <= 1 <= high and v in (0, 1):
                return bool(v)
            if shape < 0.4:
                return numpy.int64(v) if -2**63 <= v < 2**63 else v
            return v
        if roll < 0.85:
            wide = kind != "u64"
            v = rng.choice([low - 1, high + 1, 2**64, -2**64, 2**100])
            ours = wide and -2**63 <= v < 2**63
            return Bad(v, OverflowError, OUT_OF_RANGE if ours else ANY)
        choice = rng.randrange(5)
        if choice == 0:
            return Bad(1.5, TypeError)
        if choice == 1:
            return Bad(None, TypeError)
        if choice == 2:
            return Bad("3", TypeError)
        if choice == 3:
            return Bad(HostileIndex(self.hostile(), 0, "raise"), Boom, "index")
        return Bad(HostileIndex(self.hostile(), 0, "lie"), TypeError)

    def fd(self, for_close=False):
        if for_close:
            values = [-1, 2**31 - 1, -2**31]
        else:
            values = [self.file_fd, self.null_fd, self.zero_fd, -1, 2**31 - 1, -2**31, -100]
        return self.int_arg(-2**31, 2**31 - 1, "i32", values)

    def u32(self, values=(0, 1, 7, 511, 2**32 - 1)):
        return self.int_arg(0, 2**32 - 1, "u32", list(values))

    def length(self):
        return self.int_arg(0, 2**32 - 1, "u32", [0, 1, 100, 4096, 65536])

    def u64(self, values=(0, 1, 4096, 2**63 - 1, 2**63, 2**64 - 1)):
        return self.int_arg(0, 2**64 - 1, "u64", list(values))

    def flags(self):
        return self.int_arg(-2**31, 2**31 - 1, "i32", [
            os.O_RDONLY, os.O_WRONLY | os.O_CREAT, os.O_RDWR | os.O_CREAT | os.O_TRUNC,
            os.O_RDONLY | os.O_DIRECTORY, os.O_PATH, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
            self.rng.getrandbits(31), -1])

    def slot(self, chain):
        rng = self.rng
        if chain and rng.random() < 0.1:
            return Refused(rng.choice([2**32 - 2, 2**32 - 1]), "invalid fixed-file slot")
        slots = self.ring.fixed_slots if self.ring is not None else 0
        return self.u32([0, 1, max(slots - 1, 0), slots, 1000])

    def flag(self):
        rng = self.rng
        if rng.random() < 0.75:
            return rng.choice([True, False, numpy.True_, numpy.bool_(False), FakeNumpyBool()])
        if rng.random() < 0.2:
            return Bad(RefusingNumpyBool(), Boom, "truth")
        v = rng.choice([1, 0, None, "yes", numpy.int64(1), Stray()])
        return Bad(v, TypeError, not_instance(v, "bool"))

    def path(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.75:
            p = rng.choice(self.names)
            return StrSub(p) if rng.random() < 0.2 else p
        if roll < 0.82:
            p = rng.choice(self.names)
            cut = rng.randrange(len(p) + 1)
            return Refused(p[:cut] + "\0" + p[cut:],
                           f"nul byte found in provided data at position: {len(p[:cut].encode())}")
        if roll < 0.86:
            return str(self.sandbox / ("x" * rng.choice([255, 256, 5000])))
        if roll < 0.9:
            return Bad(str(self.sandbox) + "/\ud800", UnicodeEncodeError)
        v = rng.choice([b"/tmp", None, 3, os.fsencode(self.names[0])])
        return Bad(v, TypeError, not_instance(v, "str"))

    def data(self):
        rng = self.rng
        if rng.random() < 0.85:
            raw = rng.randbytes(rng.choice([0, 1, 100, 4096, 9000]))
            return BytesSub(raw) if rng.random() < 0.2 else raw
        v = rng.choice([bytearray(b"ab"), memoryview(b"ab"), "ab", None, 5])
        return Bad(v, TypeError, not_instance(v, "bytes"))

    def bufs(self):
        rng = self.rng
        items = [rng.randbytes(rng.choice([0, 1, 100, 4096])) for _ in range(rng.randrange(6))]
        roll = rng.random()
        if roll < 0.6:
            shape = rng.choice([list, tuple, GetItemOnly, ClaimsHugeLength, LenRaises,
                                NegativeLength, lambda x: [BytesSub(b) for b in x]])
            return shape(items)
        if roll < 0.65:
            return [b"x"] * rng.choice([1024, 1025, 3000])  # the kernel takes at most 1024
        if roll < 0.72:
            return HostileSequence(self.hostile(), items)
        if roll < 0.78:
            return Bad(FailsMidway(), Boom, "item")
        v = rng.choice(["ab", {b"a": 1}, None, (b for b in []), [b"a", 1], range(10**12),
                        ClaimsHugeLength([None])])
        if isinstance(v, str):
            return Bad(v, TypeError, "a 'str' cannot be extracted into a list of buffers")
        if isinstance(v, list):
            return Bad(v, TypeError, not_instance(v[-1], "bytes"))
        if isinstance(v, range):
            return Bad(v, TypeError, not_instance(0, "bytes"))
        return Bad(v, TypeError, not_instance(v, "Sequence"))

    # ---- the methods: (parameter names, generators, user_data used, completion kind) ---

    def methods(self):
        return {
            "submit_read": (("fd", "offset", "len"), (self.fd, self.u64, self.length), 1, "read"),
            "submit_write": (("fd", "offset", "data"), (self.fd, self.u64, self.data), 1, "none"),
            "submit_writev": (("fd", "offset", "bufs"), (self.fd, self.u64, self.bufs), 1, "none"),
            "submit_cancel": (("user_data",), (self.cancel_target,), 1, "none"),
            "submit_ftruncate": (("fd", "len"), (self.fd, self.u64), 1, "none"),
            "submit_fsync": (("fd", "datasync"), (self.fd, self.flag), 1, "none"),
            "submit_open": (("path", "flags", "mode"), (self.path, self.flags, self.u32), 1,
                            "open"),
            "submit_close": (("fd",), (lambda: self.fd(for_close=True),), 1, "none"),
            "submit_open_read": (("path", "flags", "mode", "len", "slot"),
                                 (self.path, self.flags, self.u32, self.length,
                                  lambda: self.slot(True)), 2, ("none", "read")),
            "submit_open_write": (("path", "flags", "mode", "data", "slot"),
                                  (self.path, self.flags, self.u32, self.data,
                                   lambda: self.slot(True)), 2, ("none", "none")),
            "submit_read_fixed": (("slot", "offset", "len"),
                                  (lambda: self.slot(False), self.u64, self.length), 1, "read"),
            "submit_write_fixed": (("slot", "offset", "data"),
                                   (lambda: self.slot(False), self.u64, self.data), 1, "none"),
            "submit_close_fixed": (("slot",), (lambda: self.slot(True),), 1, "none"),
            "submit_statx": (("path", "follow"), (self.path, self.flag), 1, "statx"),
            "submit_fstatx": (("fd",), (self.fd,), 1, "statx"),
            "submit_mkdir": (("path", "mode"), (self.path, self.u32), 1, "none"),
            "submit_unlink": (("path", "remove_dir"), (self.path, self.flag), 1, "none"),
            "submit_rename": (("src", "dst"), (self.path, self.path), 1, "none"),
            "submit_symlink": (("target", "linkpath"), (self.path, self.path), 1, "none"),
            "submit_link": (("src", "dst"), (self.path, self.path), 1, "none"),
        }

    def cancel_target(self):
        known = list(self.waiting or ()) or [1]
        return self.u64([self.rng.choice(known), 0, 2**64 - 1, self.next_user_data])

    # ---- one call -------------------------------------------------------------------

    def call(self, name, spec):
        params, generators, count, kind = spec
        rng = self.rng
        values = [g() for g in generators]
        plain = [v.value if isinstance(v, (Bad, Refused)) else v for v in values]
        full_name = f"Ring.{name}()"

        # Now and then the arguments themselves do not match.
        shape = rng.random()
        args, kwargs, mismatch = plain, {}, None
        if shape < 0.03:
            args, mismatch = plain + [0], "positional arguments but"
        elif shape < 0.06:
            kwargs, mismatch = {"bogus": 1}, "got an unexpected keyword argument 'bogus'"
        elif shape < 0.08:
            args, kwargs = plain, {params[0]: plain[0]}
            mismatch = f"got multiple values for argument '{params[0]}'"
        elif shape < 0.1 and len(params) > 1 and name not in HAS_DEFAULTS:
            args, mismatch = plain[:1], "missing"
        elif shape < 0.3:
            split = rng.randrange(len(params) + 1)
            args, kwargs = plain[:split], dict(zip(params[split:], plain[split:]))

        expected_error = None  # (type, message, note or None, user_data consumed)
        if mismatch is not None:
            expected_error = (TypeError, mismatch, None, 0)
        else:
            for param, v in zip(params, values):
                if isinstance(v, Bad):
                    expected_error = (v.exc, v.message, param, 0)
                    break
            else:
                for v in values:
                    if isinstance(v, Refused):
                        expected_error = (OSError, v.message, None, count)
                        break

        first = self.next_user_data
        self.calls += 1
        try:
            returned = getattr(self.ring, name)(*args, **kwargs)
        except BaseException as exc:
            self.errors += 1
            self.check_error(name, exc, expected_error, full_name, count)
            return
        finally:
            del args, kwargs, plain, values  # the ring may be dropped by now
            self.raise_side_effects()
        if expected_error is not None:
            raise Problem(f"{name} returned {returned!r}, expected {expected_error}")
        ids = [returned] if count == 1 else list(returned)
        if ids != list(range(first, first + count)):
            raise Problem(f"{name} returned {returned!r}, expected user_data from {first}")
        self.next_user_data += count
        kinds = [kind] if count == 1 else list(kind)
        if self.waiting is not None:
            for user_data, k in zip(ids, kinds):
                self.waiting[user_data] = k

    def check_error(self, name, exc, expected, full_name, count):
        if isinstance(exc, (KeyboardInterrupt, SystemExit)) or type(exc).__name__ == "PanicException":
            raise exc
        if expected is None:
            # Well-formed arguments can still be refused by a full ring or the kernel.
            if type(exc) is OSError and (exc.errno is not None or str(exc) == "submission queue full"):
                self.next_user_data += count
                return
            raise Problem(f"{name} raised {exc!r} for valid arguments") from exc
        exc_type, message, note, consumed = expected
        if type(exc) is not exc_type:
            raise Problem(f"{name} raised {exc!r}, expected {exc_type.__name__}") from exc
        if message is not ANY:
            text = str(exc)
            if exc_type is TypeError and note is None:
                if not (text.startswith(full_name) and message in text):
                    raise Problem(f"{name}: {text!r} lacks {message!r}") from exc
            elif text != message:
                raise Problem(f"{name}: {text!r} != {message!r}") from exc
        notes = getattr(exc, "__notes__", None)
        wanted = [f"while processing '{note}'"] if note else None
        if notes != wanted:
            raise Problem(f"{name}: notes {notes!r}, expected {wanted!r}") from exc
        if exc_type is OSError and exc.errno is not None:
            raise Problem(f"{name}: a refusal of the module carries errno {exc.errno}")
        self.next_user_data += consumed

    def raise_side_effects(self):
        if self.side_effects:
            problems, self.side_effects[:] = list(self.side_effects), []
            raise Problem("; ".join(problems))

    # ---- completions --------------------------------------------------------------

    def reap(self):
        self.ring.submit()
        for user_data, result, payload in self.ring.reap():
            kind = self.waiting.pop(user_data, None)
            if kind is None:
                raise Problem(f"completion for unknown or already reported user_data {user_data}")
            self.completions += 1
            if kind == "open" and result >= 0:
                os.close(result)
            if result < 0 or kind in ("none", "open"):
                if payload is not None:
                    raise Problem(f"{kind} completion {result} carries {payload!r}")
            elif kind == "read":
                if type(payload) is not bytes or len(payload) != result:
                    raise Problem(f"read of {result} bytes gave {payload!r:.60}")
            elif kind == "statx":
                if type(payload) is not tuple or len(payload) != 13:
                    raise Problem(f"statx gave {payload!r}")

    def check_inflight(self):
        if self.ring is not None and self.ring.inflight != len(self.waiting):
            raise Problem(f"inflight {self.ring.inflight}, model {len(self.waiting)}")

    def constructor(self):
        rng = self.rng
        value, exc = rng.choice([(0, OSError), (32769, OSError), (-1, OverflowError),
                                 (2**32, OverflowError), ("8", TypeError), (None, TypeError)])
        try:
            _uring.Ring(value)
        except exc as raised:
            if exc is OSError and raised.errno != errno.EINVAL:
                raise Problem(f"Ring({value!r}) raised {raised!r}")
            return
        raise Problem(f"Ring({value!r}) was accepted")


def test_fuzz_the_ring_boundary(tmp_path):
    seed = int(os.environ.get("URING_FUZZ_SEED", time.time_ns() % 2**32))
    seconds = budget(15, 150)
    rng = random.Random(seed)
    sandbox = tmp_path / "sandbox"
    sandbox.mkdir()
    fuzzer = Fuzzer(rng, sandbox)
    fds = open_fds()
    methods = fuzzer.methods()
    names = sorted(methods)
    end = time.monotonic() + seconds
    step = 0
    try:
        while time.monotonic() < end:
            step += 1
            if fuzzer.ring is None:
                fuzzer.new_ring()
            roll = rng.random()
            if roll < 0.2:
                fuzzer.reap()
            elif roll < 0.22:
                fuzzer.ring = None  # dropped with whatever is in flight
            elif roll < 0.225:
                fuzzer.constructor()
            else:
                name = rng.choice(names)
                fuzzer.call(name, methods[name])
            if fuzzer.dropped():
                if open_fds() != fds:
                    raise Problem("a dropped ring left descriptors open")
            else:
                fuzzer.check_inflight()
    except Exception as problem:
        pytest.fail(f"seed {seed}, step {step}: {problem!r}")
    finally:
        fuzzer.close()
    assert open_fds() == fds - 3
    print(f"fuzz: seed {seed}, {fuzzer.calls} calls ({fuzzer.errors} refused), "
          f"{fuzzer.completions} completions, {fuzzer.rings} rings in {seconds}s")
