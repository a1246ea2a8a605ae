"""The README's Python sessions (its ```pycon blocks) give the output they show. Each block
runs in a fresh interpreter, so that its handle numbers start at 1."""
import os
import re

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def sessions():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    for m in re.finditer(r"^```pycon\n(.*?)^```", text, re.S | re.M):
        yield pytest.param(m.group(1), id=f"line{text.count(chr(10), 0, m.start()) + 1}")


@pytest.mark.parametrize("session", list(sessions()))
def test_readme_session(run_child, session):
    code = (
        "import doctest, sys\n"
        f"test = doctest.DocTestParser().get_doctest({session!r}, {{}}, 'README', 'README.md', 0)\n"
        "runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)\n"
        "runner.run(test)\n"
        "sys.exit(1 if runner.failures else 0)\n"
    )
    r = run_child(code)
    assert r.returncode == 0, r.stdout + r.stderr


def test_readme_has_sessions():
    assert len(list(sessions())) >= 5
