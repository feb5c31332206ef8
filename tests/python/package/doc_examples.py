"""Run the `>>>` examples of one reference page as `python -m asyncio` runs what
is typed at its prompt: in order, with shared names, top-level `await` allowed,
on one event loop for the whole page. Prints each example whose output differs
from the page's and exits 1 if there was one.

    python3.14 doc_examples.py PAGE.rst

Run from the directory the examples may fill. The output compared is what the
example wrote to descriptors 1 and 2 (the async standard streams write there),
then what Python printed; an expected traceback is compared by its last line, as
doctest does, but for the module that the exception's class is named by. ``...`` in an expected output matches anything.
"""

import ast
import asyncio
import doctest
import inspect
import io
import os
import re
import sys
import tempfile
import traceback
import types

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


async def inside_loop(function):
    # As at the asyncio prompt, a line without `await` runs inside the loop too,
    # so that what it makes finds the loop running.
    result = function()
    if inspect.iscoroutine(result):
        await result


def run(runner, source, name, namespace):
    """What running `source` printed, and its exception's last line or None."""
    code = compile(source, name, "single", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    printed = io.StringIO()
    with tempfile.TemporaryFile() as written:
        sys.stdout.flush()
        sys.stderr.flush()
        saved = [os.dup(1), os.dup(2)]
        os.dup2(written.fileno(), 1)
        os.dup2(written.fileno(), 2)
        real_stdout, sys.stdout = sys.stdout, printed
        error = None
        try:
            runner.run(inside_loop(types.FunctionType(code, namespace)))
        except BaseException as exc:  # noqa: BLE001 (the page may expect any of them)
            error = traceback.format_exception_only(exc)[-1]
        finally:
            sys.stdout = real_stdout
            for fd, kept in zip((1, 2), saved):
                os.dup2(kept, fd)
                os.close(kept)
        written.seek(0)
        return written.read().decode() + printed.getvalue(), error


def unqualified(line):
    """An exception's last line without the module of its class: a page names the
    class where the package exports it, a traceback where it is defined."""
    return re.sub(r"^[\w.]*\.(\w+)(?=:|$)", r"\1", line)


def main(page):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    examples = doctest.DocTestParser().get_examples(text)
    checker = doctest.OutputChecker()
    namespace = {"__name__": "__main__"}
    failures = 0
    with asyncio.Runner() as runner:
        for example in examples:
            where = f"{os.path.basename(page)}, line {example.lineno + 1}"
            got, error = run(runner, example.source, where, namespace)
            if error is None and example.exc_msg is None:
                ok = checker.check_output(example.want, got, FLAGS)
                shown = got
            elif error is not None and example.exc_msg is not None:
                ok = checker.check_output(unqualified(example.exc_msg), unqualified(error), FLAGS)
                shown = error
            else:
                ok, shown = False, error or got
            if not ok:
                failures += 1
                print(f"{where}:\n{example.source}expected:\n{example.want}got:\n{shown}",
                      file=sys.stderr)
    print(f"{len(examples)} examples, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
