"""What the ring driver decides before it pushes: whether the submission ring
has room (it counts its own entries, so the ring never flushes itself inside a
push), and whether a name can go to the ring as it is."""

import errno
import os
from pathlib import Path

import pytest

from driver_support import content, gather, inside, on_trio, quiesce, settle
from palvek_uring._driver import FIRST_READ

ENTRIES = 8  # a power of two: the kernel's ring is exactly this large


class CountingRing:
    """A real ring that counts the entries pushed since the last submit() the
    kernel took, and the most ever counted: more than the ring holds means a
    push found it full and flushed it itself."""

    CHAINS = frozenset({"submit_open_read", "submit_open_write"})

    def __init__(self, ring, refusals=()):
        self._ring = ring
        self._refusals = list(refusals)  # errnos the next submit() calls fail with
        self.queued = self.most = self.submits = 0

    def submit(self):
        if self._refusals:
            code = self._refusals.pop(0)
            raise OSError(code, os.strerror(code))
        self._ring.submit()
        self.submits += 1
        self.queued = 0

    def __getattr__(self, name):
        method = getattr(self._ring, name)
        if not name.startswith("submit_"):
            return method
        entries = 2 if name in self.CHAINS else 1

        def push(*args):
            user_data = method(*args)
            self.queued += entries
            self.most = max(self.most, self.queued)
            return user_data

        return push


@pytest.fixture
def files(tmp_path):
    """Three ring-fulls of files: small ones (each read on to its empty read by
    the dispatcher) and a few past the first read (statx, a read of the size)."""
    made = {}
    for i in range(3 * ENTRIES + 5):
        path = tmp_path / f"f{i:02}"
        made[str(path)] = content(FIRST_READ + 100 if i % 7 == 0 else 50 + i, seed=i)
        path.write_bytes(made[str(path)])
    return made


async def _reads(driver, files):
    fd = os.open(next(iter(files)), os.O_RDONLY)
    try:
        got = await gather(*(driver.read(fd, i, 1) for i in range(3 * ENTRIES)))
    finally:
        os.close(fd)
    first = next(iter(files.values()))
    assert got == [first[i:i + 1] for i in range(3 * ENTRIES)]


async def _read_file(driver, files):
    assert await gather(*map(driver.read_file, files)) == list(files.values())


async def _read_files(driver, files):
    got = {p: d async for p, d in driver.read_files(files, in_flight=3 * ENTRIES)}
    assert got == files


async def _write_file(driver, files):
    await gather(*(driver.write_file(p, b"new " + p.encode()) for p in files))
    assert all(Path(p).read_bytes() == b"new " + p.encode() for p in files)


async def _statx(driver, files):
    sizes = [s.size for s in await gather(*map(driver.statx, files))]
    assert sizes == [len(d) for d in files.values()]


WORKLOADS = {
    "read": (_reads, None),
    "read_file": (_read_file, None),
    "read_file without slots": (_read_file, 0),  # open, reads and close, one by one
    "read_files": (_read_files, None),
    "write_file": (_write_file, None),
    "statx": (_statx, None),
}


@pytest.mark.parametrize("refusals", [(), (errno.EAGAIN,)], ids=["", "EAGAIN once"])
@pytest.mark.parametrize("workload", WORKLOADS)
def test_more_entries_in_one_tick_than_the_ring_holds(run, files, workload, refusals):
    """The driver submits before a push would not fit (again after reaping when
    the kernel says "not now"): the ring never holds more than its size."""
    work, slots = WORKLOADS[workload]

    async def body(driver):
        ring = inside(driver).ring = CountingRing(inside(driver).ring, refusals)
        await work(driver, files)
        assert driver._queued == ring.queued
        await quiesce(driver)
        assert ring.most <= ENTRIES
        assert ring.submits >= 3  # the driver's own among them, within a tick
        assert inside(driver).idle

    run(body, entries=ENTRIES, slots=slots)


def test_a_submit_that_fails_for_good_is_the_error_of_the_push_that_needed_it(run, files):
    fd = os.open(next(iter(files)), os.O_RDONLY)

    async def body(driver):
        await settle()  # no flush of the driver's start is left to meet the refusal
        inside(driver).ring = CountingRing(inside(driver).ring, [errno.EBADF])
        got = await gather(*(driver.read(fd, 0, 1) for _ in range(ENTRIES + 1)),
                                   return_exceptions=True)
        # The push that found the ring full (the last task to run: asyncio runs
        # them in order, trio in any) gets the submit's error.
        failed = [g for g in got if isinstance(g, OSError)]
        assert len(failed) == 1 and failed[0].errno == errno.EBADF
        if not on_trio():
            assert got[-1] is failed[0]
        # What was queued before stays queued, and the next flush submits it.
        assert [g for g in got if g is not failed[0]] == [next(iter(files.values()))[:1]] * ENTRIES

    try:
        run(body, entries=ENTRIES)
    finally:
        os.close(fd)


# -- names ------------------------------------------------------------------------

NUL_NAMES = {
    "str": "bad\0name",
    "bytes": b"bad\0name",
    "pathlike": Path("bad\0name"),
    "non-ascii str": "b\xe9d\0name",
    # Names only the pool carries; read_files once waited for ever on them.
    "surrogate str": "bad\udcff\0name",
    "non-utf-8 bytes": b"bad\xff\0name",
}


# In os's words: the function the pool would call, and the argument.
NUL_WORDS = {
    "read_file": "open: embedded null character in path",
    "read_files": "open: embedded null character in path",
    "rename": "rename: embedded null character in dst",
}


@pytest.mark.parametrize("form", NUL_NAMES)
@pytest.mark.parametrize("method", NUL_WORDS)
def test_a_nul_in_any_form_of_name_is_the_value_error_of_os(run, tmp_path, method, form):
    name = NUL_NAMES[form]
    (tmp_path / "ok").write_bytes(b"fine")

    async def call(driver):
        if method == "read_files":
            return [item async for item in driver.read_files([tmp_path / "ok", name] * 3)]
        if method == "rename":
            return await driver.rename(tmp_path / "ok", name)
        return await getattr(driver, method)(name)

    async def body(driver):
        with pytest.raises(ValueError, match=f"^{NUL_WORDS[method]}$"):
            await call(driver)
        await quiesce(driver)
        assert inside(driver).all_slots_free
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=2)


def python_ring_path(path, call="open", argument="path"):
    """The rule as the driver's Python side once made it, which the one native
    decision has to keep."""
    name = os.fspath(path)
    if isinstance(name, str):
        if not name.isascii():
            try:
                name.encode()
            except UnicodeEncodeError:
                return None
    else:
        try:
            name = name.decode()
        except UnicodeDecodeError:
            return None
    if "\0" in name:
        raise ValueError(f"{call}: embedded null character in {argument}")
    return name


class BytesPath:
    def __fspath__(self):
        return b"caf\xc3\xa9"


class NotAPath:
    def __fspath__(self):
        return 5


class NameStr(str):
    pass


RING_PATH_CASES = {
    "ascii": ("plain/name.txt",),
    "empty": ("",),
    "non-ascii": ("caf\xe9 \u4e2d \U0001f600",),
    "surrogate": ("bad\udcff",),
    "surrogate pair as two": ("\ud83d\ude00",),
    "nul": ("bad\0name",),
    "nul non-ascii": ("b\xe9d\0",),
    "nul after a surrogate": ("bad\udcff\0name",),
    "bytes ascii": (b"plain",),
    "bytes utf-8": ("caf\xe9".encode(),),
    "bytes not utf-8": (b"bad\xff",),
    "bytes encoded surrogate": (b"\xed\xb3\xbf",),
    "bytes nul": (b"bad\0",),
    "bytes nul not utf-8": (b"bad\xff\0",),
    "pathlib": (Path("caf\xe9/x"),),
    "pathlike of bytes": (BytesPath(),),
    "str subclass": (NameStr("sub"),),
    "worded": ("a\0b", "rename", "dst"),
    "int": (5,),
    "bad pathlike": (NotAPath(),),
    "none": (None,),
}


@pytest.mark.parametrize("case", RING_PATH_CASES)
def test_whether_the_ring_carries_a_name_is_the_python_rule(case):
    from palvek_uring._paths import ring_path

    args = RING_PATH_CASES[case]

    def outcome(rule):
        try:
            result = rule(*args)
        except (TypeError, ValueError) as exc:
            return type(exc), str(exc)
        return type(result), result

    assert outcome(ring_path) == outcome(python_ring_path)


def test_read_files_reads_names_beyond_ascii_on_the_road_that_carries_each(run, tmp_path):
    # The dispatcher starts the names the ring takes itself and leaves the rest
    # to the driver: names with surrogates to the pool.
    names = {}
    for i in range(30):
        name = str(tmp_path / ("f", "f\xe9\u4e2d", "f\udcff")[i % 3]) + str(i)
        names[name] = content(10 + i, seed=i)
        Path(name).write_bytes(names[name])

    async def body(driver):
        got = {p: d async for p, d in driver.read_files(names, in_flight=4)}
        assert got == names
        assert await gather(*map(driver.read_file, names)) == list(names.values())

    run(body, slots=3)
