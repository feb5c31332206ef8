"""Path operations checked against the os module: the same request made both ways must
give the same answer and leave the same tree behind."""

import os
import random
import stat

import pytest

from ring_support import complete_one

STAT_FIELDS = ("mode", "ino", "dev", "nlink", "uid", "gid", "size",
               "atime_ns", "mtime_ns", "ctime_ns", "blksize", "blocks", "rdev")
ENTRIES = ["empty", "small", "page", "big", "dir", "symlink", "dangling", "hardlink",
           "fifo", "/dev/null"]
SYMLINKS = {"symlink", "dangling"}


@pytest.fixture(autouse=True)
def umask():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    contents = {
        "empty": b"",
        "small": b"small file\n" * 9,
        "page": bytes(range(256)) * 16,
        "big": random.Random(7).randbytes(3 * 1024 * 1024 + 513),
    }
    for name, data in contents.items():
        with open(root / name, "wb") as f:
            f.write(data)
            os.fsync(f.fileno())
    (root / "dir").mkdir()
    (root / "dir" / "inside").write_bytes(b"x")
    os.symlink("small", root / "symlink")
    os.symlink("no/such/target", root / "dangling")
    os.link(root / "small", root / "hardlink")
    os.mkfifo(root / "fifo")
    return root


def where(tree, name):
    return name if name.startswith("/") else str(tree / name)


def as_fields(values):
    return dict(zip(STAT_FIELDS, values))


def assert_same_stat(payload, st):
    assert type(payload) is tuple and len(payload) == 13
    assert all(type(v) is int for v in payload)
    got = as_fields(payload)
    want = as_fields((st.st_mode, st.st_ino, st.st_dev, st.st_nlink, st.st_uid, st.st_gid,
                      st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns,
                      st.st_blksize, st.st_blocks, st.st_rdev))
    # Reading a file may move its access time; it is only required to be close.
    assert abs(got.pop("atime_ns") - want.pop("atime_ns")) < 10 * 10**9
    assert got == want


@pytest.mark.parametrize("follow", ["default", True, False])
@pytest.mark.parametrize("name", ENTRIES)
def test_statx_matches_os_stat(ring, tree, name, follow):
    path = where(tree, name)
    if follow == "default":
        user_data = ring.submit_statx(path)
    else:
        user_data = ring.submit_statx(path, follow=follow)
    result, payload = complete_one(ring, user_data)
    try:
        st = os.lstat(path) if follow is False else os.stat(path)
    except OSError as e:
        assert (result, payload) == (-e.errno, None)
        assert name == "dangling"
        return
    assert result == 0
    assert_same_stat(payload, st)


@pytest.mark.parametrize("name", ENTRIES)
def test_fstatx_matches_os_fstat(ring, tree, name):
    if name in SYMLINKS:
        flags = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC
    else:
        flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
    fd = os.open(where(tree, name), flags)
    try:
        result, payload = complete_one(ring, ring.submit_fstatx(fd))
        st = os.fstat(fd)
    finally:
        os.close(fd)
    assert result == 0
    assert_same_stat(payload, st)


def test_fstatx_describes_what_the_kernel_resolves(ring, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # AT_FDCWD with the empty path: the working directory itself.
    result, payload = complete_one(ring, ring.submit_fstatx(-100))
    assert result == 0
    assert_same_stat(payload, os.stat("."))

    fd = os.open(".", os.O_RDONLY)
    os.close(fd)
    with pytest.raises(OSError) as closed:
        os.fstat(fd)
    assert complete_one(ring, ring.submit_fstatx(fd)) == (-closed.value.errno, None)


@pytest.mark.parametrize("cloexec", [True, False])
def test_open_returns_usable_descriptor(ring, tree, cloexec):
    path = where(tree, "small")
    flags = os.O_RDONLY | (os.O_CLOEXEC if cloexec else 0)
    fd, payload = complete_one(ring, ring.submit_open(path, flags, 0))
    assert fd >= 0 and payload is None
    try:
        assert os.fstat(fd).st_ino == os.stat(path).st_ino
        assert os.read(fd, 1000) == (tree / "small").read_bytes()
        assert os.get_inheritable(fd) is not cloexec
    finally:
        os.close(fd)


def build(root):
    """The starting tree of every case below."""
    root.mkdir()
    (root / "file").write_bytes(b"file contents")
    (root / "other").write_bytes(b"other")
    (root / "dir").mkdir()
    (root / "full").mkdir()
    (root / "full" / "inner").write_bytes(b"inner")
    os.symlink("file", root / "link")


def snapshot(root, rel=""):
    """Everything the cases can change: names, kinds, modes, link counts, contents, targets."""
    seen = {}
    for entry in os.scandir(os.path.join(root, rel)):
        name = os.path.join(rel, entry.name)
        st = entry.stat(follow_symlinks=False)
        if stat.S_ISLNK(st.st_mode):
            seen[name] = ("symlink", os.readlink(entry.path))
        elif stat.S_ISDIR(st.st_mode):
            seen[name] = ("dir", stat.S_IMODE(st.st_mode))
            seen.update(snapshot(root, name))
        else:
            with open(entry.path, "rb") as f:
                seen[name] = ("file", stat.S_IMODE(st.st_mode), st.st_nlink, f.read())
    return seen


WRONLY_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
R = os.O_RDONLY | os.O_CLOEXEC

# (os call, ring call), each given a function that turns a name into a path of its own tree.
CASES = {
    "mkdir": (lambda p: os.mkdir(p("new")), lambda r, p: r.submit_mkdir(p("new"))),
    "mkdir-mode": (lambda p: os.mkdir(p("new"), 0o710), lambda r, p: r.submit_mkdir(p("new"), 0o710)),
    "mkdir-exists": (lambda p: os.mkdir(p("dir")), lambda r, p: r.submit_mkdir(p("dir"))),
    "mkdir-over-file": (lambda p: os.mkdir(p("file")), lambda r, p: r.submit_mkdir(p("file"))),
    "mkdir-no-parent": (lambda p: os.mkdir(p("no/new")), lambda r, p: r.submit_mkdir(p("no/new"))),
    "mkdir-under-file": (lambda p: os.mkdir(p("file/new")), lambda r, p: r.submit_mkdir(p("file/new"))),
    "unlink": (lambda p: os.unlink(p("file")), lambda r, p: r.submit_unlink(p("file"))),
    "unlink-symlink": (lambda p: os.unlink(p("link")), lambda r, p: r.submit_unlink(p("link"))),
    "unlink-missing": (lambda p: os.unlink(p("gone")), lambda r, p: r.submit_unlink(p("gone"))),
    "unlink-dir": (lambda p: os.unlink(p("dir")), lambda r, p: r.submit_unlink(p("dir"))),
    "unlink-under-file": (lambda p: os.unlink(p("file/x")), lambda r, p: r.submit_unlink(p("file/x"))),
    "rmdir": (lambda p: os.rmdir(p("dir")), lambda r, p: r.submit_unlink(p("dir"), remove_dir=True)),
    "rmdir-missing": (lambda p: os.rmdir(p("gone")), lambda r, p: r.submit_unlink(p("gone"), remove_dir=True)),
    "rmdir-not-empty": (lambda p: os.rmdir(p("full")), lambda r, p: r.submit_unlink(p("full"), remove_dir=True)),
    "rmdir-file": (lambda p: os.rmdir(p("file")), lambda r, p: r.submit_unlink(p("file"), remove_dir=True)),
    "rename": (lambda p: os.rename(p("file"), p("moved")), lambda r, p: r.submit_rename(p("file"), p("moved"))),
    "rename-replaces": (lambda p: os.rename(p("file"), p("other")), lambda r, p: r.submit_rename(p("file"), p("other"))),
    "rename-dir": (lambda p: os.rename(p("full"), p("dir")), lambda r, p: r.submit_rename(p("full"), p("dir"))),
    "rename-missing": (lambda p: os.rename(p("gone"), p("x")), lambda r, p: r.submit_rename(p("gone"), p("x"))),
    "rename-onto-full-dir": (lambda p: os.rename(p("dir"), p("full")), lambda r, p: r.submit_rename(p("dir"), p("full"))),
    "rename-file-onto-dir": (lambda p: os.rename(p("file"), p("dir")), lambda r, p: r.submit_rename(p("file"), p("dir"))),
    "rename-dir-onto-file": (lambda p: os.rename(p("dir"), p("file")), lambda r, p: r.submit_rename(p("dir"), p("file"))),
    "symlink": (lambda p: os.symlink("file", p("sym")), lambda r, p: r.submit_symlink("file", p("sym"))),
    "symlink-dangling": (lambda p: os.symlink("../no such/é", p("sym")),
                         lambda r, p: r.submit_symlink("../no such/é", p("sym"))),
    "symlink-exists": (lambda p: os.symlink("file", p("other")), lambda r, p: r.submit_symlink("file", p("other"))),
    "symlink-no-parent": (lambda p: os.symlink("file", p("no/sym")), lambda r, p: r.submit_symlink("file", p("no/sym"))),
    "link": (lambda p: os.link(p("file"), p("hard")), lambda r, p: r.submit_link(p("file"), p("hard"))),
    # No flags: a symlink source gives a second name for the symlink itself.
    "link-symlink": (lambda p: os.link(p("link"), p("hard"), follow_symlinks=False),
                     lambda r, p: r.submit_link(p("link"), p("hard"))),
    "link-exists": (lambda p: os.link(p("file"), p("other")), lambda r, p: r.submit_link(p("file"), p("other"))),
    "link-missing": (lambda p: os.link(p("gone"), p("hard")), lambda r, p: r.submit_link(p("gone"), p("hard"))),
    "link-dir": (lambda p: os.link(p("dir"), p("hard")), lambda r, p: r.submit_link(p("dir"), p("hard"))),
    "open-create": (lambda p: os.open(p("new"), WRONLY_NEW, 0o640), lambda r, p: r.submit_open(p("new"), WRONLY_NEW, 0o640)),
    "open-exclusive-exists": (lambda p: os.open(p("file"), WRONLY_NEW, 0o640),
                              lambda r, p: r.submit_open(p("file"), WRONLY_NEW, 0o640)),
    "open-missing": (lambda p: os.open(p("gone"), R), lambda r, p: r.submit_open(p("gone"), R, 0)),
    "open-dir-for-writing": (lambda p: os.open(p("dir"), os.O_WRONLY), lambda r, p: r.submit_open(p("dir"), os.O_WRONLY, 0)),
    "open-under-file": (lambda p: os.open(p("file/x"), R), lambda r, p: r.submit_open(p("file/x"), R, 0)),
    "open-directory-flag": (lambda p: os.open(p("file"), R | os.O_DIRECTORY),
                            lambda r, p: r.submit_open(p("file"), R | os.O_DIRECTORY, 0)),
    "open-nofollow": (lambda p: os.open(p("link"), R | os.O_NOFOLLOW), lambda r, p: r.submit_open(p("link"), R | os.O_NOFOLLOW, 0)),
    "statx-missing": (lambda p: os.stat(p("gone")), lambda r, p: r.submit_statx(p("gone"))),
    "statx-under-file": (lambda p: os.stat(p("file/x")), lambda r, p: r.submit_statx(p("file/x"))),
}


@pytest.mark.parametrize("os_call, ring_call", CASES.values(), ids=CASES.keys())
def test_same_answer_and_tree_as_os(ring, tmp_path, os_call, ring_call):
    by_os, by_ring = tmp_path / "os", tmp_path / "ring"
    build(by_os)
    build(by_ring)
    try:
        value = os_call(lambda name: str(by_os / name))
    except OSError as e:
        expected = -e.errno
    else:
        expected = 0
        if type(value) is int:
            os.close(value)

    result, payload = complete_one(ring, ring_call(ring, lambda name: str(by_ring / name)))
    assert payload is None
    if expected == 0 and type(value) is int:
        assert result >= 0
        os.close(result)
        result = 0
    assert result == expected
    assert snapshot(by_ring) == snapshot(by_os)
