"""palvek_uring.shutil against the standard library's shutil: the same call on
the same tree gives the same result, the same errors (shutil.Error's list
included) and the same tree afterwards; cancelled, a copy leaves only whole
files and a removal stops; a removal never follows a directory swapped for a
symlink; descriptors stay bounded."""

import asyncio
import contextlib
import os
import shutil
import socket
import stat

import pytest

import palvek_uring
from palvek_uring import _copy
from palvek_uring import shutil as ashutil
from descriptors import fd_links
from driver_support import LOOPS, content
from files_support import other_device, special_tree as build, tree_state as state


pytestmark = pytest.mark.asyncio_only


@pytest.fixture(autouse=True)
def small_limits(monkeypatch):
    """'big' goes the way of a file of gigabytes: copied by the kernel in pieces."""
    monkeypatch.setattr(_copy, "RING_COPY_LIMIT", 100_000)
    monkeypatch.setattr(_copy, "COPY_PIECE", 64 * 1024)


def outcome(call, *places):
    """A call's result or error with the trees' own names taken out."""
    def plain(value):
        value = os.fspath(value) if isinstance(value, os.PathLike) else value
        if isinstance(value, bytes):
            value = ("bytes", os.fsdecode(value))
            return (value[0], plain(value[1]))
        if isinstance(value, str):
            for place, name in places:
                value = value.replace(str(place), name)
        return value

    try:
        return ("ok", plain(call()))
    except shutil.Error as exc:
        errors = exc.args[0]
        if isinstance(errors, list):
            return ("Error", sorted(tuple(plain(x) for x in e) for e in errors))
        return ("Error", plain(errors))
    except OSError as exc:
        return (type(exc).__name__, exc.errno, plain(exc.filename), plain(str(exc)))


def record_copies(log):
    def copy_function(src, dst):
        log.append(os.path.basename(src))
        return shutil.copy2(src, dst)
    return copy_function


async def async_copy2(src, dst):
    return await ashutil.copy2(src, dst)


def prepare_existing(dst):
    """A destination already there, for dirs_exist_ok: a file to replace, a
    file of its own, and a file where the source has a directory."""
    dst.mkdir()
    (dst / "small").write_bytes(b"old and longer than nothing")
    os.chmod(dst / "small", 0o600)
    (dst / "mine").write_bytes(b"mine")
    (dst / "sub").write_bytes(b"in the way")


# (case, copytree keywords, the standard library's copy function, ours, destination setup)
COPYTREE = [
    ("plain", {}, None, None, None),
    ("symlinks", {"symlinks": True}, None, None, None),
    ("ignore-dangling", {"ignore_dangling_symlinks": True}, None, None, None),
    ("ignore", {"ignore": shutil.ignore_patterns("*.x", "deep", "fifo", "sock")}, None, None, None),
    ("copy", {}, shutil.copy, ashutil.copy, None),
    ("copyfile", {}, shutil.copyfile, ashutil.copyfile, None),
    ("stdlib-copy2", {}, shutil.copy2, shutil.copy2, None),
    ("user-sync", {}, "record", "record", None),
    ("user-async", {}, shutil.copy2, async_copy2, None),
    ("exists", {}, None, None, prepare_existing),
    ("dirs-exist-ok", {"dirs_exist_ok": True}, None, None, prepare_existing),
    ("parents-made", {"symlinks": True}, None, None, "nested"),
    ("bytes", {"symlinks": True}, None, None, None),
]


@pytest.mark.parametrize(("case", "kwargs", "theirs_fn", "ours_fn", "setup"), COPYTREE,
                         ids=[c[0] for c in COPYTREE])
def test_copytree_against_shutil(tmp_path, run_driver, monkeypatch, case, kwargs, theirs_fn, ours_fn,
                                 setup):
    src = tmp_path / "src"
    build(src)
    if case == "ignore-dangling":
        # shutil judges a relative link from the working directory; ours from
        # the link's own, which for the links at the top is the same as this.
        monkeypatch.chdir(src)
    dsts = {}
    for side in ("theirs", "ours"):
        dst = tmp_path / side
        if setup == "nested":
            dst = dst / "a" / "b"
        elif setup is not None:
            setup(dst)
        dsts[side] = dst
    places = lambda side: ((dsts[side], "DST"), (src, "SRC"))  # noqa: E731
    logs = {"theirs": [], "ours": []}

    def fn(chosen, side):
        if chosen == "record":
            return record_copies(logs[side])
        return chosen

    given = (lambda p: os.fsencode(p)) if case == "bytes" else (lambda p: p)  # noqa: E731
    extra = {} if theirs_fn is None else {"copy_function": fn(theirs_fn, "theirs")}
    expected = outcome(lambda: shutil.copytree(given(src), given(dsts["theirs"]), **kwargs,
                                               **extra), *places("theirs"))

    async def body(driver):
        extra = {} if ours_fn is None else {"copy_function": fn(ours_fn, "ours")}
        try:
            return ("ok", await ashutil.copytree(given(src), given(dsts["ours"]), driver=driver,
                                                 **kwargs, **extra))
        except Exception as exc:
            return exc

    got = run_driver(body)
    got = outcome(lambda: got[1] if isinstance(got, tuple) else (_ for _ in ()).throw(got),
                  *places("ours"))
    times = case not in ("copy", "copyfile")
    assert got == expected
    assert state(dsts["ours"], times) == state(dsts["theirs"], times)
    assert sorted(logs["ours"]) == sorted(logs["theirs"])
    if case == "plain":
        # What the standard library collects, so that the comparison shows it.
        kinds = {e[0].rsplit("/", 1)[-1] for e in expected[1]}
        assert kinds == {"fifo", "sock", "dangling", "abs_dangling"}


def test_copytree_source_errors_as_shutil(tmp_path, run_driver):
    (tmp_path / "file").write_bytes(b"x")
    cases = [(tmp_path / "missing", tmp_path / "d1"), (tmp_path / "file", tmp_path / "d2")]
    expected = [outcome(lambda s=s, d=d: shutil.copytree(s, d)) for s, d in cases]

    async def body(driver):
        out = []
        for s, d in cases:
            try:
                out.append(("ok", await ashutil.copytree(s, d, driver=driver)))
            except OSError as exc:
                out.append((type(exc).__name__, exc.errno, exc.filename, str(exc)))
        return out

    assert run_driver(body) == expected
    assert sorted(os.listdir(tmp_path)) == ["file"]


def test_single_file_calls_against_shutil(tmp_path, run_driver):
    src = tmp_path / "src"
    build(src)
    calls = [
        ("copy", ("small", "new")), ("copy", ("exec", "sub")), ("copy", ("link", "sub/deep")),
        ("copy2", ("big", "new2")), ("copy2", ("small", "ro")), ("copy2", ("missing", "x")),
        ("copy2", ("small", "small")), ("copymode", ("exec", "empty")),
        ("copystat", ("sub", "empty")), ("copystat", ("missing", "empty")),
        ("copyfile", ("fifo", "x")), ("copyfile", ("sock", "x")),
    ]
    twins = {side: tmp_path / side for side in ("theirs", "ours")}
    for side, root in twins.items():
        shutil.copytree(src, root, symlinks=True, ignore=shutil.ignore_patterns("sock", "fifo"))
        os.mkfifo(root / "fifo")
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(root / "sock"))

    expected = [outcome(lambda f=f, a=a: getattr(shutil, f)(*(twins["theirs"] / x for x in a)),
                        (twins["theirs"], "T")) for f, a in calls]

    async def body(driver):
        out = []
        for f, a in calls:
            try:
                result = await getattr(ashutil, f)(*(twins["ours"] / x for x in a), driver=driver)
                out.append(("ok", result))
            except Exception as exc:
                out.append(exc)
        return out

    got = [outcome(lambda r=r: r[1] if isinstance(r, tuple) else (_ for _ in ()).throw(r),
                   (twins["ours"], "T")) for r in run_driver(body)]
    assert got == expected
    assert state(twins["ours"], times=True) == state(twins["theirs"], times=True)

    async def usage(driver):
        return await ashutil.disk_usage(tmp_path, driver=driver)

    assert run_driver(usage).total == shutil.disk_usage(tmp_path).total


# (case, what is removed, the keywords)
RMTREE = [
    ("tree", "src", {}),
    ("subtree", "src/sub", {}),
    ("symlink", "src/dirlink", {}),
    ("file", "src/small", {}),
    ("missing", "src/missing", {}),
    ("missing-ignored", "src/missing", {"ignore_errors": True}),
    ("onerror", "src/small", {"onerror": True}),
    ("dir_fd", "sub", {"dir_fd": "src"}),
]


@pytest.mark.parametrize(("case", "name", "kwargs"), RMTREE, ids=[c[0] for c in RMTREE])
def test_rmtree_against_shutil(tmp_path, run_driver, case, name, kwargs):
    results = {}
    for side in ("theirs", "ours"):
        root = tmp_path / side
        build(root / "src")
        calls = []

        def onexc(func, path, exc, calls=calls, root=root):
            if isinstance(exc, tuple):
                exc = exc[1]
            calls.append((func.__name__, os.path.relpath(path, root), type(exc).__name__,
                          exc.errno, exc.filename and os.path.basename(exc.filename)))

        args = dict(kwargs)
        if "onerror" in args:
            args["onerror"] = onexc
        elif not args.get("ignore_errors"):
            args["onexc"] = onexc
        fd = None
        if "dir_fd" in args:
            fd = args["dir_fd"] = os.open(root / args["dir_fd"], os.O_RDONLY)
        target = name if fd is not None else root / name
        try:
            if side == "theirs":
                shutil.rmtree(target, **args)
            else:
                async def body(driver):
                    await ashutil.rmtree(target, driver=driver, **args)
                run_driver(body)
        finally:
            if fd is not None:
                os.close(fd)
        os.chmod(root / "src" / "ro", 0o755) if os.path.isdir(root / "src" / "ro") else None
        results[side] = (calls, state(root))
    assert results["ours"] == results["theirs"]


def test_rmtree_raises_the_first_error_without_a_handler(tmp_path, run_driver):
    (tmp_path / "f").write_bytes(b"")
    with pytest.raises(NotADirectoryError) as theirs:
        shutil.rmtree(tmp_path / "f")

    async def body(driver):
        with pytest.raises(NotADirectoryError) as raised:
            await ashutil.rmtree(tmp_path / "f", driver=driver)
        return raised.value

    ours = run_driver(body)
    assert (ours.errno, ours.filename, str(ours)) == (
        theirs.value.errno, theirs.value.filename, str(theirs.value))
    assert (tmp_path / "f").exists()


def test_rmtree_never_follows_a_directory_swapped_for_a_symlink(tmp_path, run_driver, monkeypatch):
    """Between the listing and the removal an attacker swaps a directory for a
    symlink to one outside: at once after the listing (the open must see it
    is not the directory listed), or once it was opened (its entries must go
    through the descriptor, not the path)."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"keep")
    real_scan = ashutil._scan
    for when in ("before-open", "after-open"):
        victim_parent = tmp_path / when
        victim = victim_parent / "victim"
        (victim / "deeper").mkdir(parents=True)
        (victim / "file").write_bytes(b"x")
        (victim / "deeper" / "file").write_bytes(b"x")
        errors = []

        def scan(fd, victim=victim, when=when):
            here = os.readlink(f"/proc/self/fd/{fd}")
            entries = real_scan(fd)
            if (when == "before-open" and here == str(victim.parent)) or (
                when == "after-open" and here == str(victim)
            ):
                os.rename(victim, victim.parent / "moved")
                os.symlink(outside, victim)
            return entries

        monkeypatch.setattr(ashutil, "_scan", scan)

        async def body(driver, victim_parent=victim_parent, errors=errors):
            await ashutil.rmtree(victim_parent, driver=driver,
                                 onexc=lambda f, p, e: errors.append((f.__name__, e.args)))

        run_driver(body)
        assert os.listdir(outside) == ["precious"]
        if when == "before-open":
            assert ("islink", ("Cannot call rmtree on a symbolic link",)) in errors
        else:
            # Emptied through its descriptor; only the swapped-in link stays.
            assert os.listdir(victim_parent / "moved") == []
            assert os.path.islink(victim)
        shutil.rmtree(victim_parent)


def wide_tree(root, dirs=150, files=3):
    for i in range(dirs):
        d = root / f"d{i}" / "inner"
        d.mkdir(parents=True)
        for j in range(files):
            (d / f"f{j}").write_bytes(content(3000, j))


@pytest.mark.parametrize("call", ["copytree", "rmtree"])
def test_descriptors_stay_bounded_on_a_wide_tree(tmp_path, run_driver, call):
    src = tmp_path / "src"
    wide_tree(src)

    async def body(driver):
        before = len(fd_links())
        most = before
        if call == "copytree":
            task = asyncio.ensure_future(ashutil.copytree(src, tmp_path / "dst", driver=driver))
        else:
            task = asyncio.ensure_future(ashutil.rmtree(src, driver=driver))
        while not task.done():
            most = max(most, len(fd_links()))
            await asyncio.sleep(0)
        await task
        return most - before

    extra = run_driver(body)
    # 300 directories: without a bound as many would be open at once.
    assert extra <= ashutil._DIRS_OPEN + 2 * ashutil._FILES_IN_FLIGHT
    if call == "copytree":
        assert state(tmp_path / "dst", times=True) == state(src, times=True)
    else:
        assert not src.exists()


@pytest.mark.parametrize("when", [1, 20, 150, "a big file begun"])
def test_cancelled_copytree_leaves_whole_files_and_stops(tmp_path, run_driver, when):
    src = tmp_path / "src"
    wide_tree(src, dirs=20, files=6)
    for i in range(4):
        (src / f"d{i}" / "big").write_bytes(content(2_000_000, i))

    def begun():
        return any(os.path.exists(tmp_path / "dst" / f"d{i}" / "big") for i in range(4))

    async def body(driver):
        task = asyncio.ensure_future(ashutil.copytree(src, tmp_path / "dst", driver=driver))
        if isinstance(when, int):
            for _ in range(when):
                await asyncio.sleep(0)
        else:
            while not task.done() and not begun():
                await asyncio.sleep(0)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        first = state(tmp_path / "dst")
        await asyncio.sleep(0.05)
        return task.cancelled(), first

    cancelled, first = run_driver(body)
    assert first == state(tmp_path / "dst"), "something went on writing after the cancellation"
    if not cancelled:
        return  # done before the cancellation came
    sources = {e[0]: e for e in state(src)}
    for entry in first or ():
        if stat.S_ISREG(entry[1]):
            assert entry[2] == sources[entry[0]][2], f"{entry[0]} is not whole"


def test_cancelled_rmtree_stops(tmp_path, run_driver):
    src = tmp_path / "src"
    wide_tree(src, dirs=60, files=4)

    async def body(driver):
        task = asyncio.ensure_future(ashutil.rmtree(src, driver=driver))
        while not task.done() and os.path.exists(src / "d0" / "inner" / "f0"):
            await asyncio.sleep(0)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        first = state(src)
        await asyncio.sleep(0.05)
        return first

    first = run_driver(body)
    assert first == state(src), "something went on removing after the cancellation"


# (source, destination) of move, within the tree; "@" is another file system
MOVES = [
    ("small", "moved"), ("small", "sub"), ("sub", "sub2"), ("link", "ro"), ("sub", "exec"),
    ("sub", "sub/deep"), ("small", "sub/inner"), ("missing", "x"), ("dirlink", "linkmoved"),
    ("sub", "@"), ("small", "@"), ("link", "@"), ("dirlink", "@"),
]


@pytest.mark.parametrize(("source", "target"), MOVES, ids=[f"{s}-{t}" for s, t in MOVES])
def test_move_against_shutil(tmp_path, run_driver, source, target):
    if target == "@":
        away = other_device(tmp_path)
    results = {}
    for side in ("theirs", "ours"):
        root = tmp_path / side
        build(root)
        os.chmod(root / "ro", 0o755)
        if target == "@":
            dst = os.path.join(away, f"uring-move-{os.getpid()}-{side}")
            os.mkdir(dst)
        else:
            dst = root / target
        places = ((root, "ROOT"), (str(dst), "AWAY"))
        try:
            if side == "theirs":
                got = outcome(lambda: shutil.move(root / source, dst), *places)
            else:
                async def body(driver):
                    try:
                        return ("ok", await ashutil.move(root / source, dst, driver=driver))
                    except Exception as exc:
                        return exc
                r = run_driver(body)
                got = outcome(lambda: r[1] if isinstance(r, tuple) else (_ for _ in ()).throw(r),
                              *places)
            results[side] = (got, state(root, times=True),
                             state(dst, times=True) if target == "@" else None)
        finally:
            if target == "@":
                shutil.rmtree(dst, ignore_errors=True)
    assert results["ours"] == results["theirs"]
