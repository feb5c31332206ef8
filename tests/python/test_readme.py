"""The README's Python snippets run as written, each in a fresh interpreter."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _uring

README = Path(__file__).resolve().parents[2] / "README.md"
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
# What each snippet prints, keyed by the module it is about.
EXPECTED = {
    "_uring": re.compile(r"True 11 b'hello, ring'\n"),
    "palvek_uring": re.compile(r"(uring|threads) b'hello from the ring\\n' 20\nmissing: /\S+/missing\n"),
}


def snippets():
    found = SNIPPET.findall(README.read_text(encoding="utf-8"))
    assert len(found) == len(EXPECTED), "every snippet of the README is tested"
    return {re.search(r"^import (_uring|palvek_uring)$", code, re.M)[1]: code for code in found}


@pytest.mark.parametrize("about", EXPECTED)
def test_snippet_runs_as_written(about, tmp_path):
    code = snippets()[about]
    # The snippet's interpreter finds the modules where this one found them, and
    # nothing from the working directory.
    path = [os.path.dirname(_uring.__file__)]
    if about == "palvek_uring":
        found = importlib.util.find_spec("palvek_uring")
        if found is None:
            pytest.skip("the palvek_uring package is not importable here")
        path.append(os.path.dirname(os.path.dirname(found.origin)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert EXPECTED[about].fullmatch(done.stdout), done.stdout
