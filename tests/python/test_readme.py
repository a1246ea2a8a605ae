"""The README's Python sessions (its ```pycon blocks) give the output they show. Each block
runs in a fresh interpreter, so that its handle numbers start at 1. Its shell recipes (the
trace, a C program built against the installed module) run as written with the interpreter
running the tests, whichever CPython that is, named where the README names its own."""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import _vezor

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
ROOT = Path(README).resolve().parent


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


def section(title):
    """The README's text under the heading `title`, up to the next heading."""
    text = Path(README).read_text(encoding="utf-8")
    m = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#+ )", text, re.S | re.M)
    assert m, title
    return m.group(1)


def blocks(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```", text, re.S | re.M)


def run_recipe(script, py, cwd, env):
    """Runs the shell lines as written, the interpreter they name (`py=...`) being `py`."""
    script, n = re.subn(r"^py=\S+", lambda _: f"py={py}", script, count=1, flags=re.M)
    assert n == 1, "the recipe names its interpreter in a line py=..."
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


def test_tracing_example(tmp_path):
    part = section("Tracing")
    (script,), (shown,) = blocks(part, "sh"), blocks(part, "text")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(_vezor.__file__)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    env.pop("GOPY_HANDLE_TRACE", None)
    r = run_recipe(script, sys.executable, ROOT, env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def wheel_of_the_module_under_test(folder):
    """A wheel of the _vezor under test and its C header, as the project's wheel lays them out,
    so that pip installs them where it installs the project's (the module is not built again)."""
    module = Path(_vezor.__file__)
    header = module.parent / "include" / "vezor.h"  # a build folder
    if not header.exists():
        from importlib.metadata import PackageNotFoundError, files
        try:
            header = next(f.locate() for f in files("vezor") if f.name == "vezor.h")
        except (PackageNotFoundError, StopIteration):
            pytest.skip("no C header beside the module under test")
    members = {module.name: module.read_bytes(), "vezor-0.dev0.data/headers/vezor.h": header.read_bytes(),
               "vezor-0.dev0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: vezor\nVersion: 0.dev0\n",
               "vezor-0.dev0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\nTag: py3-none-any\n"}
    record = "".join(
        f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}\n"
        for name, data in members.items()) + "vezor-0.dev0.dist-info/RECORD,,\n"
    path = folder / "vezor-0.dev0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as z:
        for name, data in list(members.items()) + [("vezor-0.dev0.dist-info/RECORD", record.encode())]:
            z.writestr(name, data)
    return path


@pytest.mark.timeout(600)
def test_c_example(tmp_path):
    if b"__asan_init" in Path(_vezor.__file__).read_bytes():
        pytest.skip("the module is built with AddressSanitizer, whose runtime a C program must link")
    if not (shutil.which("cc") and shutil.which("bash")):
        pytest.skip("no C compiler")
    part = section("Calling from C")
    (script,), (source,) = blocks(part, "sh"), blocks(part, "c")
    shown = re.search(r"/\* (.*) \*/", source).group(1)
    # The interpreter running the tests, in a new environment where pip installs the module.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "GOPY_HANDLE_TRACE")}
    venv = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=env)
    py = venv / "bin" / "python"
    pip = subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                          "--disable-pip-version-check", str(wheel_of_the_module_under_test(tmp_path))],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert pip.returncode == 0, pip.stdout
    work = tmp_path / "app"
    work.mkdir()
    (work / "app.c").write_text(source)
    r = run_recipe(script, py, work, env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown + "\n"
    version = subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_config_var('LDVERSION'))"],
                             env=env, stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    assert version == sysconfig.get_config_var("LDVERSION")
