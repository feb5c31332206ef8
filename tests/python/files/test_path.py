"""palvek_uring.Path against pathlib.Path: the same calls on the same tree give
the same results, the same errors and the same changes to the tree."""

import asyncio
import inspect
import os
import pathlib
import shutil

import pytest

import palvek_uring
from driver_support import LOOPS
from files_support import build, key, tree


def plain(value, root):
    """A result as both sides can be compared: paths relative to the tree."""
    if isinstance(value, (pathlib.Path, palvek_uring.Path)):
        return ("path", os.path.relpath(value, root) if os.path.isabs(value) else str(value))
    if isinstance(value, os.stat_result):
        # The two trees are built one after the other.
        return (value.st_mode, value.st_nlink, value.st_size)
    if isinstance(value, list):
        return sorted(plain(v, root) for v in value)
    return value


CALLS = [
    ("stat", "f", (), {}),
    ("stat", "ln", (), {"follow_symlinks": False}),
    ("stat", "missing", (), {}),
    ("lstat", "dangling", (), {}),
    ("exists", "f", (), {}),
    ("exists", "dangling", (), {}),
    ("exists", "dangling", (), {"follow_symlinks": False}),
    ("is_file", "ln", (), {}),
    ("is_file", "ln", (), {"follow_symlinks": False}),
    ("is_dir", "d", (), {}),
    ("is_dir", "f/below", (), {}),
    ("is_symlink", "ln", (), {}),
    ("is_mount", "d", (), {}),
    ("is_fifo", "f", (), {}),
    ("samefile", "ln", ("f",), {}),
    ("samefile", "missing", ("f",), {}),
    ("readlink", "ln", (), {}),
    ("readlink", "f", (), {}),
    ("read_bytes", "f", (), {}),
    ("read_bytes", "d", (), {}),
    ("read_text", "f", (), {}),
    ("read_text", "missing", (), {}),
    ("write_bytes", "new", (b"\0bytes",), {}),
    ("write_bytes", "ln", (memoryview(b"through the link"),), {}),
    ("write_bytes", "d", (b"x",), {}),
    ("write_text", "f", ("a\nb\n",), {"newline": "\r\n"}),
    ("write_text", "g", ("ünï",), {"encoding": "utf-16"}),
    ("iterdir", ".", (), {}),
    ("iterdir", "d", (), {}),
    ("iterdir", "missing", (), {}),
    ("glob", ".", ("*",), {}),
    ("glob", ".", ("**/*",), {}),
    ("rglob", ".", ("inn*",), {}),
    ("mkdir", "new", (), {}),
    ("mkdir", "d", (), {}),
    ("mkdir", "d", (), {"exist_ok": True}),
    ("mkdir", "f", (), {"exist_ok": True}),
    ("mkdir", "x/y/z", (), {}),
    ("mkdir", "x/y/z", (), {"parents": True}),
    ("mkdir", "f/sub", (), {"parents": True}),
    ("touch", "f", (), {}),
    ("touch", "newfile", (), {"mode": 0o600}),
    ("touch", "f", (), {"exist_ok": False}),
    ("unlink", "f", (), {}),
    ("unlink", "missing", (), {}),
    ("unlink", "missing", (), {"missing_ok": True}),
    ("unlink", "d", (), {}),
    ("rmdir", "empty", (), {}),
    ("rmdir", "d", (), {}),
    ("rename", "f", ("moved",), {}),
    ("rename", "missing", ("moved",), {}),
    ("replace", "f", ("g",), {}),
    ("symlink_to", "newlink", ("f",), {}),
    ("symlink_to", "g", ("f",), {}),
    ("hardlink_to", "hard", ("ln",), {}),
    ("chmod", "f", (0o600,), {}),
    ("lchmod", "ln", (0o600,), {}),
    ("owner", "f", (), {}),
    ("group", "missing", (), {}),
    ("is_junction", "d", (), {}),
    ("absolute", "f", (), {}),
    ("resolve", "ln", (), {}),
    ("resolve", "dangling", (), {"strict": True}),
    ("rename", "d", ("nest",), {}),
    ("copy", "f", ("fcopy",), {}),
    ("copy", "f", ("g",), {"preserve_metadata": True}),
    ("copy", "f", ("d",), {}),
    ("copy", "f", ("ln",), {}),
    ("copy", "f", ("f",), {}),
    ("copy", "ln", ("lncopy",), {"follow_symlinks": False}),
    ("copy", "dangling", ("dcopy",), {}),
    ("copy", "dangling", ("dcopy",), {"follow_symlinks": False}),
    ("copy", "missing", ("x",), {}),
    ("copy", ".", ("../copied",), {}),
    ("copy", "nest", ("nest/a/b/c",), {}),
    ("copy", "nest", ("empty",), {}),
    ("copy_into", "f", ("d",), {}),
    ("copy_into", "nest", ("d",), {"preserve_metadata": True}),
    ("move", "f", ("moved",), {}),
    ("move", "f", ("g",), {}),
    ("move", "f", ("ln",), {}),
    ("move", "d", ("nest",), {}),
    ("move", "d", ("fresh",), {}),
    ("move_into", "g", ("d",), {}),
    ("move_into", "missing", ("d",), {}),
]


@pytest.mark.parametrize(("method", "name", "args", "kwargs"), CALLS,
                         ids=[f"{m}-{n}-{i}" for i, (m, n, _, _) in enumerate(CALLS)])
def test_against_pathlib(tmp_path, run, method, name, args, kwargs):
    root = tmp_path / "t"
    # Paths among the arguments are made absolute within the tree, except a
    # symlink's target, which stays as given.
    def arg(a, make):
        if isinstance(a, str) and method not in ("write_text", "glob", "rglob", "symlink_to"):
            return make(root / a)
        return a

    build(root)
    theirs_path = pathlib.Path(root / name)
    try:
        result = getattr(theirs_path, method)(*[arg(a, pathlib.Path) for a in args], **kwargs)
        if hasattr(result, "__next__"):
            result = list(result)
        expected = ("ok", plain(result, root))
    except Exception as exc:
        expected = key(exc)
    expected_tree = tree(root)
    build(root)

    async def ours():
        path = palvek_uring.Path(root / name)
        try:
            result = getattr(path, method)(*[arg(a, palvek_uring.Path) for a in args], **kwargs)
            if inspect.isasyncgen(result):
                result = [p async for p in result]
            else:
                result = await result
            return ("ok", plain(result, root))
        except Exception as exc:
            return key(exc)

    assert (run(ours), tree(root)) == (expected, expected_tree)


def test_results_are_paths_of_ours_unless_given_pathlib_ones(tmp_path, run):
    (tmp_path / "a").write_bytes(b"a")

    async def body():
        p = palvek_uring.Path(tmp_path / "a")
        return [
            await p.copy(str(tmp_path / "b")),
            await p.copy(pathlib.Path(tmp_path / "c")),
            await palvek_uring.Path(tmp_path / "b").rename(str(tmp_path / "d")),
            await palvek_uring.Path(tmp_path / "c").replace(pathlib.Path(tmp_path / "e")),
            await p.resolve(),
            await p.absolute(),
            await palvek_uring.Path.cwd(),
            await palvek_uring.Path.home(),
            p / pathlib.Path("x"),
            "/r" / p.relative_to(tmp_path),
        ]

    kinds = [type(r) for r in run(body)]
    ours, theirs = palvek_uring.Path, pathlib.PosixPath
    assert kinds == [ours, theirs, ours, theirs, ours, ours, ours, ours, ours, ours]


def test_a_pathlib_path_in_equality_order_and_hashing():
    ours, theirs = palvek_uring.Path("/srv/a"), pathlib.Path("/srv/a")
    assert isinstance(ours, pathlib.PurePosixPath) and isinstance(ours, os.PathLike)
    assert ours == theirs and theirs == ours and hash(ours) == hash(theirs)
    assert {ours: 1}[theirs] == 1
    assert sorted([pathlib.Path("/srv/b"), ours, pathlib.PurePosixPath("/srv")]) == [
        pathlib.PurePosixPath("/srv"), theirs, pathlib.Path("/srv/b")]
    assert ours != pathlib.PureWindowsPath("/srv/a")
    assert ours != "/srv/a"


@pytest.mark.parametrize("other", ["b", None, 1, pathlib.PureWindowsPath("b")])
@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_against_a_non_path_is_a_type_error(op, other):
    expected = ours = None
    for path, box in ((pathlib.PurePosixPath("/a"), "theirs"), (palvek_uring.Path("/a"), "ours")):
        with pytest.raises(TypeError) as raised:
            eval(f"path {op} other")
        if box == "theirs":
            expected = str(raised.value)
        else:
            ours = str(raised.value).replace("'Path'", "'PurePosixPath'")
    assert ours == expected
    with pytest.raises(TypeError):
        sorted([palvek_uring.Path("/b"), other])


def test_pure_methods_are_pathlibs_own():
    ours = {name for name in vars(palvek_uring.Path) if not name.startswith("_")}
    restated = ours & set(vars(pathlib.PurePath)) - {"as_uri"}  # Path's as_uri, as pathlib
    assert not restated
    p = palvek_uring.Path("/srv/x.tar.gz")
    assert p.parser is os.path and isinstance(p.with_segments("a"), palvek_uring.Path)
    assert type(p.parent) is type(p.parents[1]) is type(p.with_suffix(".zip")) is palvek_uring.Path


@pytest.mark.parametrize("uri", ["file:///srv/a%20b", "file:/srv/x", "file:relative", "http://h/x"])
def test_uris_as_pathlib(uri):
    def outcome(make):
        try:
            p = make.from_uri(uri)
            return ("ok", str(p), p.as_uri())
        except ValueError as exc:
            return ("ValueError", str(exc))

    assert outcome(palvek_uring.Path) == outcome(pathlib.Path)
    with pytest.raises(ValueError):
        palvek_uring.Path("rel").as_uri()


INFO_NAMES = ["f", "d", "ln", "dangling", "missing"]


@pytest.mark.parametrize("name", INFO_NAMES)
def test_info_as_pathlib_and_kept(tmp_path, run, name):
    build(tmp_path)
    queries = [("exists", {}), ("exists", {"follow_symlinks": False}), ("is_dir", {}),
               ("is_dir", {"follow_symlinks": False}), ("is_file", {}),
               ("is_file", {"follow_symlinks": False}), ("is_symlink", {})]
    theirs = pathlib.Path(tmp_path / name).info
    expected = [getattr(theirs, q)(**k) for q, k in queries]

    async def body():
        path = palvek_uring.Path(tmp_path / name)
        info = path.info
        got = [await getattr(info, q)(**k) for q, k in queries]
        # What was learnt is kept: the answers outlive a change.
        for entry in ("f", "d", "ln", "dangling"):
            target = tmp_path / entry
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            else:
                target.unlink()
        again = [await getattr(info, q)(**k) for q, k in queries]
        return got, again, path.info is info, await palvek_uring.Path(path).info.exists()

    got, again, same, fresh = run(body)
    assert got == again == expected and same and not fresh


def change_after_listing(root):
    """Every entry of `build`'s top changed in kind, or gone: a listed path's
    info answers what the listing saw wherever pathlib's answers it."""
    (root / "f").unlink()
    (root / "f").mkdir()
    shutil.rmtree(root / "d")
    (root / "d").write_bytes(b"now a file")
    (root / "ln").unlink()
    (root / "ln").symlink_to("empty")
    (root / "nowhere").write_bytes(b"the dangling link's target")
    (root / "g").unlink()


@pytest.mark.parametrize("changed", [False, True], ids=["as-listed", "changed-after-listing"])
def test_iterdir_fills_info_from_the_listing_as_pathlib(tmp_path, run, changed):
    queries = [("is_symlink", {}), ("is_dir", {"follow_symlinks": False}),
               ("is_file", {"follow_symlinks": False}), ("is_dir", {}), ("is_file", {}),
               ("exists", {"follow_symlinks": False}), ("exists", {})]
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    build(ours)
    build(theirs)
    listed = list(pathlib.Path(theirs).iterdir())
    if changed:
        change_after_listing(theirs)
    expected = {p.name: [getattr(p.info, q)(**k) for q, k in queries] for p in listed}

    async def body():
        children = [child async for child in palvek_uring.Path(ours).iterdir()]
        if changed:
            change_after_listing(ours)
        return {p.name: [await getattr(p.info, q)(**k) for q, k in queries] for p in children}

    assert run(body) == expected


def test_pure_parts_and_joining(tmp_path):
    p = palvek_uring.Path("/srv") / "data" / pathlib.Path("a.tar.gz")
    q = pathlib.Path("/srv/data/a.tar.gz")
    assert (str(p), p.name, p.suffix, p.suffixes, p.stem, p.parts, p.anchor) == \
        (str(q), q.name, q.suffix, q.suffixes, q.stem, q.parts, q.anchor)
    assert str(p.parent) == str(q.parent)
    assert [str(x) for x in p.parents] == [str(x) for x in q.parents]
    assert str(p.with_suffix(".zip")) == str(q.with_suffix(".zip"))
    assert str(p.relative_to("/srv")) == "data/a.tar.gz"
    assert str("/root" / palvek_uring.Path("x")) == "/root/x"
    assert os.fspath(p) == str(q) and p == palvek_uring.Path(q)
    assert len({p, palvek_uring.Path(q)}) == 1
    assert p.match("*.gz") and p.is_absolute()
    assert repr(palvek_uring.Path("a")) == "Path('a')"


def test_new_files_get_the_umask_mode(tmp_path, run):
    async def body():
        await palvek_uring.Path(tmp_path / "b").write_bytes(b"x")
        await palvek_uring.Path(tmp_path / "t").touch()

    old = os.umask(0o002)
    try:
        run(body)
    finally:
        os.umask(old)
    assert (tmp_path / "b").stat().st_mode & 0o777 == 0o664
    assert (tmp_path / "t").stat().st_mode & 0o777 == 0o664


@pytest.mark.parametrize("name", ["sub", "small", "link", "dirlink"])
def test_move_across_file_systems_as_pathlib(tmp_path, run, name):
    """Where the rename cannot be made, pathlib copies (links as links, the
    metadata kept) and removes the source: so does the ring's copy."""
    from files_support import other_device, special_tree as build_tree, tree_state as state

    away = other_device(tmp_path)
    results = {}
    for side in ("theirs", "ours"):
        root = tmp_path / side
        build_tree(root)
        target = os.path.join(away, f"uring-path-move-{os.getpid()}-{side}")
        try:
            if side == "theirs":
                moved = pathlib.Path(root / name).move(target)
            else:
                async def body():
                    return await palvek_uring.Path(root / name).move(target)
                moved = run(body)
            results[side] = (type(moved).__name__ == "Path" if side == "ours" else True,
                             str(moved) == target, state(root, times=True),
                             state(target, times=True))
        finally:
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.unlink(target)
    assert results["ours"] == results["theirs"]
