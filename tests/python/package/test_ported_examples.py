"""The programs under examples/ported/, written for aiofiles, run unchanged but
for their import line, and print what they print on aiofiles."""

import os
import pathlib
import subprocess
import sys

import pytest

from driver_support import content

PORTED = pathlib.Path(__file__).resolve().parents[3] / "examples" / "ported"
OURS = "import palvek_uring as aiofiles  # was: import aiofiles, aiofiles.os"
THEIRS = "import aiofiles, aiofiles.os, aiofiles.tempfile"


def run_program(tmp_path, name, args, import_line):
    source = (PORTED / name).read_text()
    assert source.count(OURS) == 1, "the import line is the program's only difference"
    program = tmp_path / f"{import_line.split()[1].rstrip(',')}_{name}"
    program.write_text(source.replace(OURS, import_line))
    done = subprocess.run([sys.executable, program, *map(str, args)], capture_output=True,
                          text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def inputs(tmp_path):
    tree = tmp_path / "tree"
    for i in range(120):
        sub = tree / f"d{i % 7}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"f{i}").write_bytes(content(i * 97 % 20000, seed=i))
    (tree / "d0" / "link").symlink_to("f0")
    text = tmp_path / "words.txt"
    text.write_text("".join(f"line {i} has {'some ' * (i % 9)}words\n" for i in range(5000)))
    return {"hash_tree.py": [tree], "append_logs.py": [40], "count_and_copy.py": [text]}


@pytest.mark.parametrize("name", ["hash_tree.py", "append_logs.py", "count_and_copy.py"])
def test_ported_program(tmp_path, inputs, name):
    ours = run_program(tmp_path, name, inputs[name], OURS)
    assert ours == run_program(tmp_path, name, inputs[name], THEIRS)
    assert ours.strip()
