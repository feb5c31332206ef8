"""Type-check the usage files against the _uring stub.

    python3.14 tests/typing/check.py [--python-executable PYTHON]

accepted.py (the stub) and accepted_files.py (the file API) must pass mypy --strict. rejected.py must fail with exactly the errors
its lines are marked with (`# rejected: CODE`), no more and no fewer, so a stub that
grows too loose or too strict both show up. Without --python-executable the stub is
the one at the repository root; with it, the one installed for that interpreter.
Exit status 0 when both hold, 1 otherwise.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MARK = re.compile(r"#\s*rejected:\s*([a-z-]+)")
ERROR = re.compile(r"^[^:]+:(\d+): error: .*\[([a-z-]+)\]$")


def expected_errors(path):
    with open(path, encoding="utf-8") as f:
        return {(n, m.group(1)) for n, line in enumerate(f, 1) if (m := MARK.search(line))}


def mypy(path, python_executable):
    command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
               "--no-error-summary", "--show-error-codes", "--hide-error-context"]
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if python_executable:
        command += ["--python-executable", python_executable]
    else:
        env["MYPYPATH"] = REPO
    # Run from an empty directory, so that no stub is found by accident in the
    # working directory.
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run(command + [path], cwd=cwd, env=env, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python-executable")
    options = parser.parse_args()
    ok = True

    for accepted in ("accepted.py", "accepted_files.py"):
        status, output = mypy(os.path.join(HERE, accepted), options.python_executable)
        if status != 0:
            print(f"{accepted}: mypy refused it:\n{output}", file=sys.stderr)
            ok = False

    rejected = os.path.join(HERE, "rejected.py")
    status, output = mypy(rejected, options.python_executable)
    found = {(int(m.group(1)), m.group(2))
             for line in output.splitlines() if (m := ERROR.match(line))}
    wanted = expected_errors(rejected)
    if status == 0 or found != wanted:
        for line, code in sorted(wanted - found):
            print(f"rejected.py:{line}: expected error [{code}] not reported", file=sys.stderr)
        for line, code in sorted(found - wanted):
            print(f"rejected.py:{line}: unexpected error [{code}]", file=sys.stderr)
        if status == 0 or not found:
            print(output, file=sys.stderr)
        ok = False

    if ok:
        print(f"typing: accepted.py and accepted_files.py pass, rejected.py fails with its {len(wanted)} marked errors")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
