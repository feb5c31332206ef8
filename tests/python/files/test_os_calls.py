"""palvek_uring.os against os itself: same results, same errors (type, errno,
filenames), same changes to the tree, for str, bytes and PathLike paths."""

import asyncio
import os
import pathlib
import shutil

import pytest

import palvek_uring
from palvek_uring import os as aos
from files_support import build, key, tree


@pytest.fixture(params=["str", "bytes", "path"])
def kind(request):
    return {"str": str, "bytes": os.fsencode, "path": pathlib.Path}[request.param]


def stat_key(st):
    return (tuple(st), st.st_atime, st.st_mtime, st.st_ctime, st.st_atime_ns, st.st_mtime_ns,
            st.st_ctime_ns, st.st_blksize, st.st_blocks, st.st_rdev)


def normal(value):
    if isinstance(value, os.stat_result):
        return stat_key(value)
    if isinstance(value, os.statvfs_result):
        # What other writers on the file system do not change.
        return (value.f_bsize, value.f_frsize, value.f_blocks, value.f_files, value.f_fsid,
                value.f_namemax, value.f_flag)
    return value


def call_os(func, args, kwargs):
    try:
        return ("ok", normal(func(*args, **kwargs)))
    except Exception as exc:
        return key(exc)


async def call_ours(func, args, kwargs):
    try:
        return ("ok", normal(await func(*args, **kwargs)))
    except Exception as exc:
        return key(exc)


QUERIES = [
    ("stat", ["f"], {}),
    ("stat", ["ln"], {}),
    ("stat", ["ln"], {"follow_symlinks": False}),
    ("stat", ["d"], {}),
    ("stat", ["missing"], {}),
    ("stat", ["f/below"], {}),
    ("stat", ["dangling"], {}),
    ("lstat", ["ln"], {}),
    ("lstat", ["dangling"], {}),
    ("lstat", ["missing"], {}),
    ("readlink", ["ln"], {}),
    ("readlink", ["f"], {}),
    ("readlink", ["missing"], {}),
    ("listdir", ["d"], {}),
    ("listdir", ["missing"], {}),
    ("listdir", ["f"], {}),
    ("access", ["f", os.R_OK], {}),
    ("access", ["f", os.X_OK], {}),
    ("access", ["dangling", os.F_OK], {}),
    ("access", ["dangling", os.F_OK], {"follow_symlinks": False}),
    ("statvfs", ["f"], {}),
    ("statvfs", ["missing"], {}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), QUERIES,
                         ids=[f"{n}-{a[0]}-{len(k)}" for n, a, k in QUERIES])
def test_queries(tmp_path, run_driver, kind, name, args, kwargs):
    root = tmp_path / "t"
    build(root)
    paths = [kind(root / a) if isinstance(a, str) else a for a in args]
    expected = call_os(getattr(os, name), paths, kwargs)

    async def body(driver):
        return await call_ours(getattr(aos, name), paths, {**kwargs, "driver": driver})

    assert run_driver(body) == expected


CHANGES = [
    ("mkdir", ["new"], {}),
    ("mkdir", ["new", 0o700], {}),
    ("mkdir", ["d"], {}),
    ("mkdir", ["missing/new"], {}),
    ("makedirs", ["a/b/c"], {}),
    ("makedirs", ["a/b/c/"], {"mode": 0o750}),
    ("makedirs", ["d"], {}),
    ("makedirs", ["d"], {"exist_ok": True}),
    ("makedirs", ["d/x/../y"], {}),
    ("makedirs", ["f"], {"exist_ok": True}),
    ("makedirs", ["f/sub"], {"exist_ok": True}),
    ("remove", ["f"], {}),
    ("remove", ["ln"], {}),
    ("remove", ["d"], {}),
    ("remove", ["missing"], {}),
    ("unlink", ["dangling"], {}),
    ("rmdir", ["empty"], {}),
    ("rmdir", ["d"], {}),
    ("rmdir", ["f"], {}),
    ("rmdir", ["missing"], {}),
    ("rename", ["f", "moved"], {}),
    ("rename", ["f", "g"], {}),
    ("rename", ["f", "d"], {}),
    ("rename", ["missing", "x"], {}),
    ("rename", ["d", "empty"], {}),
    ("replace", ["f", "g"], {}),
    ("replace", ["empty", "d"], {}),
    ("symlink", ["f", "newlink"], {}),
    ("symlink", ["anything", "g"], {}),
    ("symlink", ["f", "missing/link"], {}),
    ("link", ["f", "hard"], {}),
    ("link", ["f", "g"], {}),
    ("link", ["missing", "hard"], {}),
    ("link", ["d", "hard"], {}),
    # A link to a symlink is one to its target, unless told otherwise.
    ("link", ["ln", "hard"], {}),
    ("link", ["ln", "hard"], {"follow_symlinks": False}),
    ("link", ["dangling", "hard"], {}),
    ("removedirs", ["nest/a/b"], {}),
    ("removedirs", ["nest/a/b/"], {}),
    ("removedirs", ["d"], {}),
    ("removedirs", ["missing"], {}),
    ("renames", ["f", "x/y/z"], {}),
    ("renames", ["d/inner", "new/inner"], {}),
    ("renames", ["nest/a/b", "nest/c"], {}),
    ("renames", ["missing", "x/y"], {}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), CHANGES,
                         ids=[f"{n}-{'-'.join(map(str, a))}-{len(k)}" for n, a, k in CHANGES])
def test_changes(tmp_path, run_driver, kind, name, args, kwargs):
    root = tmp_path / "t"
    # A symlink's target stays as given; only the paths the call acts on
    # are made absolute.
    paths = [a if isinstance(a, int) or (name == "symlink" and i == 0) else kind(root / a)
             for i, a in enumerate(args)]
    build(root)
    expected = call_os(getattr(os, name), paths, kwargs), tree(root)
    build(root)

    async def body(driver):
        return await call_ours(getattr(aos, name), paths, {**kwargs, "driver": driver})

    assert (run_driver(body), tree(root)) == expected


def test_fstat_and_predicates(tmp_path, run_driver, kind):
    root = tmp_path / "t"
    build(root)
    names = ["f", "d", "ln", "dangling", "missing", "f/below", "f\0nul"]

    async def body(driver):
        fd = os.open(root / "f", os.O_RDONLY)
        try:
            assert stat_key(await aos.fstat(fd, driver=driver)) == stat_key(os.fstat(fd))
        finally:
            os.close(fd)
        with pytest.raises(OSError) as raised:
            await aos.fstat(fd, driver=driver)
        assert raised.value.errno == 9
        got = {}
        for name in names:
            path = kind(str(root / name))
            got[name] = [await getattr(aos, f)(path, driver=driver)
                         for f in ("exists", "isfile", "isdir", "islink")]
        return got

    expected = {name: [getattr(os.path, f)(kind(str(root / name)))
                       for f in ("exists", "isfile", "isdir", "islink")] for name in names}
    assert run_driver(body) == expected


def descriptor_calls(dir_fd, fd):
    return [
        ("stat", [fd], {}),
        ("stat", ["ln"], {"dir_fd": dir_fd}),
        ("stat", ["ln"], {"dir_fd": dir_fd, "follow_symlinks": False}),
        ("lstat", ["missing"], {"dir_fd": dir_fd}),
        ("access", ["f", os.W_OK], {"dir_fd": dir_fd}),
        ("readlink", ["ln"], {"dir_fd": dir_fd}),
        ("statvfs", [fd], {}),
        ("listdir", [dir_fd], {}),
        ("mkdir", ["made"], {"dir_fd": dir_fd}),
        ("symlink", ["f", "made/ln"], {"dir_fd": dir_fd}),
        ("link", ["ln", "made/hard"], {"src_dir_fd": dir_fd, "dst_dir_fd": dir_fd}),
        ("rename", ["g", "made/g"], {"src_dir_fd": dir_fd, "dst_dir_fd": dir_fd}),
        ("remove", ["made/g"], {"dir_fd": dir_fd}),
        ("rmdir", ["empty"], {"dir_fd": dir_fd}),
    ]


def test_descriptors_and_dir_fd(tmp_path, run_driver):
    root = tmp_path / "t"

    def with_descriptors(use):
        build(root)
        dir_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        fd = os.open(root / "f", os.O_RDONLY)
        try:
            # Two trees built one after the other: their stats differ in
            # inode numbers and times only.
            return [(r[0], (r[1][0][0], r[1][0][3], r[1][0][6]))
                    if r[0] == "ok" and isinstance(r[1], tuple) and len(r[1]) == 10 else r
                    for r in use(descriptor_calls(dir_fd, fd))], tree(root)
        finally:
            os.close(dir_fd)
            os.close(fd)

    def ours(calls):
        async def body(driver):
            return [await call_ours(getattr(aos, n), a, {**k, "driver": driver})
                    for n, a, k in calls]
        return run_driver(body)

    expected = with_descriptors(lambda calls: [call_os(getattr(os, n), a, k) for n, a, k in calls])
    assert with_descriptors(ours) == expected


PATH_QUERIES = ["exists", "lexists", "isfile", "isdir", "islink", "ismount", "isjunction",
                "getsize", "getmtime", "getatime", "getctime", "abspath", "realpath"]


def test_os_path(tmp_path, run_driver, kind):
    root = tmp_path / "t"
    build(root)
    names = ["f", "d", "ln", "dangling", "missing", "f/below", "f\0nul", "/", "/proc", "."]
    paths = [kind(str(root / name)) if name[0] not in "/." else kind(name) for name in names]

    def theirs():
        got = [[call_os(getattr(os.path, q), [p], {}) for q in PATH_QUERIES] for p in paths]
        pairs = [call_os(os.path.samefile, [a, b], {})
                 for a, b in [(paths[0], paths[2]), (paths[0], paths[1]), (paths[0], paths[4])]]
        return got, pairs

    async def body(driver):
        got = [[await call_ours(getattr(aos.path, q), [p], {"driver": driver})
                for q in PATH_QUERIES] for p in paths]
        pairs = [await call_ours(aos.path.samefile, [a, b], {"driver": driver})
                 for a, b in [(paths[0], paths[2]), (paths[0], paths[1]), (paths[0], paths[4])]]
        fd1, fd2 = os.open(root / "f", os.O_RDONLY), os.open(root / "ln", os.O_RDONLY)
        try:
            assert await aos.path.sameopenfile(fd1, fd2, driver=driver)
            assert await aos.path.getsize(fd1, driver=driver) == len(b"file content")
        finally:
            os.close(fd1)
            os.close(fd2)
        return got, pairs

    expected = theirs()
    assert run_driver(body) == expected
    assert aos.path.join is os.path.join
    import palvek_uring.os.path
    from palvek_uring.os.path import getsize
    assert palvek_uring.os.path is aos.path and getsize is aos.path.getsize


def test_getcwd(run_driver):
    async def body(driver):
        return await aos.getcwd(driver=driver), await aos.getcwdb(driver=driver)

    assert run_driver(body) == (os.getcwd(), os.getcwdb())


def test_scandir_is_an_iterator(tmp_path, run_driver):
    root = tmp_path / "t"
    build(root)

    async def body(driver):
        scan = await aos.scandir(root / "d", driver=driver)
        first = next(scan)
        with pytest.raises(StopIteration):
            next(scan)
        with await aos.scandir(root, driver=driver) as rest:
            next(rest)
        assert list(rest) == []
        return first.name, first.path

    assert run_driver(body) == ("inner", str(root / "d" / "inner"))


def test_scandir(tmp_path, run_driver, kind):
    root = tmp_path / "t"
    build(root)

    def entries(it):
        with it as scan:
            return sorted((e.name, e.path, e.is_dir(), e.is_file(), e.is_symlink(),
                           e.inode()) for e in scan)

    async def body(driver):
        return entries(await aos.scandir(kind(root), driver=driver))

    assert run_driver(body) == entries(os.scandir(kind(root)))


@pytest.mark.parametrize(("text", "kwargs"), [
    ("plain\nlines\n", {}),
    ("crlf\r\nand\rcr\n", {}),
    ("crlf\r\nand\rcr\n", {"newline": ""}),
    ("a\nb\n", {"newline": "\r\n"}),
    ("ünï\n", {"encoding": "utf-16"}),
    ("ünï€", {"encoding": "latin-1", "errors": "replace"}),
])
def test_whole_file_shortcuts(tmp_path, run_driver, text, kwargs):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    theirs.write_text(text, **kwargs)

    async def body(driver):
        written = await aos.write_text(ours, text, driver=driver, **kwargs)
        read_kwargs = {k: v for k, v in kwargs.items() if k != "newline"}
        return written, await aos.read_text(ours, driver=driver, **read_kwargs)

    read_kwargs = {k: v for k, v in kwargs.items() if k != "newline"}
    assert run_driver(body) == (len(text), theirs.read_text(**read_kwargs))
    assert ours.read_bytes() == theirs.read_bytes()


def test_bytes_shortcuts(tmp_path, run_driver):
    path = tmp_path / "b"

    async def body(driver):
        assert await aos.write_bytes(path, memoryview(b"\0bytes\xff"), driver=driver) == 7
        data = await aos.read_bytes(os.fsencode(path), driver=driver)
        with pytest.raises(FileNotFoundError) as raised:
            await aos.read_bytes(tmp_path / "missing", driver=driver)
        assert raised.value.filename == str(tmp_path / "missing")
        return data

    assert run_driver(body) == b"\0bytes\xff"
    assert path.stat().st_mode & 0o777 == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_names_that_are_not_utf8(tmp_path, run_driver):
    base = os.fsencode(tmp_path)
    name = base + b"/caf\xe9"

    async def body(driver):
        await aos.write_bytes(name, b"latin-1 name", driver=driver)
        assert await aos.isfile(name, driver=driver)
        assert await aos.isfile(os.fsdecode(name), driver=driver)
        await aos.rename(name, name + b"\xff", driver=driver)
        listed = await aos.listdir(base, driver=driver)
        data = await aos.read_bytes(name + b"\xff", driver=driver)
        await aos.mkdir(base + b"/dir\xfe", driver=driver)
        await aos.rmdir(base + b"/dir\xfe", driver=driver)
        await aos.remove(name + b"\xff", driver=driver)
        return listed, data

    assert run_driver(body) == ([b"caf\xe9\xff"], b"latin-1 name")
    assert os.listdir(base) == []
