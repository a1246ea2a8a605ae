"""The type stubs of _vezor and vezor against the modules they describe.

- mypy's stubtest: every public name of a module is in its stub and every name of the stub is
  in the module, with the classes, properties and signatures that the module has.
- _vezor's stub: its parameters (names and types) against the functions' own docstrings,
  and its result types against what the functions return; stubtest cannot see these for
  functions of an extension module that carry no signature.
- vezor's stubs against _vezor's: a class for each record and sequence family, a property
  for each field, elements of the flat functions' types.
- `mypy --strict` over example programs: typing/ok_*.py are accepted (and run), typing/bad_*.py
  are rejected on exactly the lines marked `# E: <error code>`.

The stubs of a build folder are in <build>/stubs (found through MYPYPATH). Installed, the
stubs of _vezor are the stub-only package _vezor-stubs beside the module, and those of vezor
are in the package (with its py.typed); mypy finds both by itself.
"""
import ast
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

import _vezor

pytest.importorskip("mypy", reason="mypy is not installed here (tools/requirements.txt lists it)")

MODULE_DIR = Path(_vezor.__file__).resolve().parent
BUILD_STUBS = MODULE_DIR / "stubs"
EXAMPLES = Path(__file__).resolve().parent / "typing"
EXAMPLE_FILES = sorted(EXAMPLES.glob("ok_*.py")) + sorted(EXAMPLES.glob("bad_*.py"))


def stub_file():
    for path in (BUILD_STUBS / "_vezor.pyi", MODULE_DIR / "_vezor-stubs" / "__init__.pyi"):
        if path.exists():
            return path
    pytest.fail("no stubs beside %s" % _vezor.__file__)


def mypy_env():
    """The environment of mypy's runs: a build folder's module and stubs are named; an
    installed module and its stubs are found as a user's mypy finds them."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if "ASAN_OPTIONS" in env:
        # Under AddressSanitizer (tools/sanitize.sh) the module is still checked as stubtest
        # imports it, but without the leak check at exit: mypy leaves its own objects to the
        # end of its process, and those are no leaks of this library.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    if BUILD_STUBS.is_dir():
        env["MYPYPATH"] = str(BUILD_STUBS)
        paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR)] + paths)
    return env


def run(args, cwd=None):
    proc = subprocess.run(
        [sys.executable, "-m"] + args, env=mypy_env(), cwd=cwd,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=600,
    )
    return proc.returncode, proc.stdout


@pytest.mark.parametrize("module", ["_vezor", "vezor"])
def test_stubtest(module):
    code, out = run(["mypy.stubtest", module])
    assert code == 0, out


# --- parameters and results --------------------------------------------------------------

# The Python type of each C type word of the docstrings' parameter lines.
WORD_TYPES = {
    "char *": "str", "bool": "bool", "float": "float", "double": "float", "int": "int",
    **{w: "int" for w in ("int8_t", "int16_t", "int32_t", "int64_t",
                          "uint8_t", "uint16_t", "uint32_t", "uint64_t")},
}


def stub_functions(path):
    """{name: ([(parameter, type), ...], result type)} of the functions that a stub defines."""
    out = {}
    for node in ast.parse(path.read_text()).body:
        assert isinstance(node, ast.FunctionDef), ast.dump(node)
        a = node.args
        # Plain parameters only: each can be given by position or by keyword.
        assert not (a.posonlyargs or a.kwonlyargs or a.vararg or a.kwarg or a.defaults), node.name
        params = [(p.arg, ast.unparse(p.annotation)) for p in a.args]
        out[node.name] = (params, ast.unparse(node.returns))
    return out


def test_stub_parameters_are_the_functions_parameters():
    stub = stub_functions(stub_file())
    names = [k for k in vars(_vezor) if not k.startswith("__")]
    assert list(stub) == names and len(names) == 215
    for name in names:
        doc = getattr(_vezor, name).__doc__
        params = [(p, WORD_TYPES[w]) for p, w in re.findall(r"^type: (\w+): (.+)$", doc, re.M)]
        assert doc.startswith("%s(%s)\n" % (name, ", ".join(p for p, _ in params)))
        assert stub[name][0] == params, name


# Results that only a model's handle gives; no constructor makes one.
MODEL_OPERATIONS = {"base_IZelModel_Compile", "base_IZelModel_GetInputs", "base_IZelModel_GetSql",
                    "base_IZelModel_Run"}


def test_stub_results_are_what_the_functions_return():
    stub = stub_functions(stub_file())
    returned = {}

    def call(name, *args):
        result = getattr(_vezor, name)(*args)
        returned[name] = type(result).__name__ if result is not None else "None"
        return result

    def sample(type_name, elem):
        # A value of a parameter's stub type; a record sequence's value is a record's handle.
        ctor = elem + "_CTor"
        if ctor in stub:
            return call(ctor)
        return {"int": 1, "float": 1.5, "str": "x", "bool": True}[type_name]

    handles = [call(name) for name in stub if name.endswith("_CTor")]
    call("GoPyInit")
    call("NumHandles")
    call("IncRef", handles[0])
    call("DecRef", handles[0])
    for ctor in (n for n in stub if n.startswith("Slice_") and n.endswith("_CTor")):
        family, elem = ctor[: -len("_CTor")], ctor[len("Slice_"): -len("_CTor")]
        s = call(ctor)
        value = sample(stub[family + "_append"][0][1][1], elem)
        call(family + "_append", s, value)
        call(family + "_set", s, 0, value)
        call(family + "_elem", s, 0)
        call(family + "_len", s)
        call(family + "_subslice", s, 0, 1)
    for getter in (n for n in stub if n.endswith("_Get")):
        record = call(getter.rsplit("_", 2)[0] + "_CTor")
        call(getter[: -len("Get")] + "Set", record, call(getter, record))
    project = call("zel_LoadProject", "")
    call("zel_ZelProject_Compile", project, False)
    call("features_EntityFeaturesModel_Compile", call("features_EntityFeaturesModel_CTor"),
         call("base_ZelContext_CTor"), False)

    assert set(stub) - set(returned) == MODEL_OPERATIONS
    assert {name: stub[name][1] for name in returned} == returned


def vezor_stub_classes():
    """{qualified class: {member: annotation of a property or of __getitem__'s int overload}}
    of vezor's stubs, and its aliases {name: class}."""
    folder = (BUILD_STUBS if BUILD_STUBS.is_dir() else MODULE_DIR) / "vezor"
    classes, aliases = {}, {}
    for path in folder.glob("*.pyi"):
        module = "vezor" if path.stem == "__init__" else "vezor." + path.stem
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, ast.Assign) and isinstance(node.value, ast.Name):
                aliases[node.targets[0].id] = node.value.id
            if not isinstance(node, ast.ClassDef):
                continue
            members = classes.setdefault(module + "." + node.name, {})
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.returns is not None:
                    decorators = [ast.unparse(d) for d in f.decorator_list]
                    if decorators == ["property"]:
                        members[f.name] = ast.unparse(f.returns)
                    elif f.name == "__getitem__":
                        index = (f.args.posonlyargs + f.args.args)[1]
                        if ast.unparse(index.annotation) == "SupportsIndex":
                            members["[i]"] = ast.unparse(f.returns)
    return classes, aliases


def test_vezor_stubs_have_a_class_for_each_flat_record_and_sequence():
    flat = stub_functions(stub_file())
    classes, aliases = vezor_stub_classes()
    records = {}
    for name in flat:
        m = re.match(r"(zel|base|features|identity|sources)_(\w+?)_CTor$", name)
        if m:
            records["vezor.%s.%s" % m.groups()] = {}
    for name, (_, result) in flat.items():
        m = re.match(r"(zel|base|features|identity|sources)_(\w+)_(\w+)_Get$", name)
        if m:
            # A text is a str, a SeqNo an int; the other fields are objects.
            kind = result if result == "str" or m.group(3) == "SeqNo" else "object"
            records["vezor.%s.%s" % m.groups()[:2]][m.group(3)] = kind
    found = {
        q: {k: (t if t in ("str", "int") else "object") for k, t in members.items() if k != "handle"}
        for q, members in classes.items() if q in records
    }
    assert found == records
    # Sequences: one name per flat family, elements typed as the flat elem returns them (a
    # record sequence's elements are its record class).
    families = [name[len("Slice_"): -len("_CTor")] for name in flat if re.match(r"Slice_\w+_CTor$", name)]
    assert len(families) == 21
    for elem in families:
        name = "Slice_" + elem
        cls = "vezor." + aliases.get(name, name)
        record = "vezor." + elem.replace("_", ".", 1)
        want = record if record in records else flat[name + "_elem"][1]
        assert classes[cls]["[i]"] == want, name
    assert sorted(aliases) == ["Slice_rune", "Slice_uint8"]


# --- mypy --strict over the examples -----------------------------------------------------

MARK = re.compile(r"#\s*E:\s*([\w-]+(?:\s*,\s*[\w-]+)*)\s*$")
REPORT = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$", re.M)


@pytest.fixture(scope="module")
def mypy_reports(tmp_path_factory):
    """{file name: {(line, error code), ...}} of one `mypy --strict` run over all examples."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    options = ["--strict", "--show-error-codes", "--no-error-summary", "--no-color-output"]
    code, out = run(["mypy"] + options + ["--cache-dir", str(cache)] + [p.name for p in EXAMPLE_FILES],
                    cwd=EXAMPLES)
    reports = {p.name: set() for p in EXAMPLE_FILES}
    for m in REPORT.finditer(out):
        reports[m.group("file")].add((int(m.group("line")), m.group("code")))
    # Whatever mypy says beyond the errors of the examples' lines (a crash, a missing module
    # reported without a code) fails every test of this group.
    unparsed = [line for line in out.splitlines()
                if line and not REPORT.match(line) and ": note: " not in line]
    assert not unparsed, out
    assert code in (0, 1), out
    return reports


def marked_errors(path):
    return {(number, code.strip())
            for number, line in enumerate(path.read_text().splitlines(), 1)
            for m in [MARK.search(line)] if m
            for code in m.group(1).split(",")}


def test_examples_exist():
    names = {p.name for p in EXAMPLE_FILES}
    assert {"ok_flat.py", "bad_flat.py", "ok_objects.py", "bad_objects.py"} <= names


@pytest.mark.parametrize("path", EXAMPLE_FILES, ids=lambda p: p.name)
def test_mypy_strict_on_example(path, mypy_reports):
    expected = marked_errors(path)
    assert bool(expected) == path.name.startswith("bad_")
    assert mypy_reports[path.name] == expected


@pytest.mark.parametrize("path", sorted(EXAMPLES.glob("ok_*.py")), ids=lambda p: p.name)
def test_accepted_example_runs(path):
    runpy.run_path(str(path), run_name="__main__")
