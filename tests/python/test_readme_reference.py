"""The README's reference of vezor's classes: the same text as the build writes from the class
table (<build>/reference.md, by src/objects/reference.cpp), and that text against the package as
it runs: every class of each submodule with its own fields and its base class, every sequence
class with its element type."""
import importlib.util
import os
import re
from pathlib import Path

import pytest

import _vezor
import vezor

ROOT = Path(__file__).resolve().parents[2]
BUILT = Path(_vezor.__file__).resolve().parent / "reference.md"

_spec = importlib.util.spec_from_file_location("readme_reference", ROOT / "tools" / "readme_reference.py")
readme_reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(readme_reference)


def built():
    if not BUILT.exists():
        pytest.fail(f"no reference.md beside {_vezor.__file__}: the build writes it")
    return BUILT.read_text(encoding="utf-8")


def test_readme_holds_the_reference_the_build_writes():
    _, section, _ = readme_reference.split((ROOT / "README.md").read_text(encoding="utf-8"))
    assert section == built(), (
        "README.md's reference differs from the build's; refresh it with: "
        ".venv/bin/python tools/readme_reference.py " + str(BUILT.parent))


def rows(text, heading):
    """The rows of the table under `heading`, as lists of cells with the backticks removed."""
    part = text.split(heading, 1)[1].split("\n### ", 1)[0]
    out = []
    for line in part.splitlines():
        if line.startswith("| ") and not line.startswith(("| class", "| ---")):
            out.append([c.strip().replace("`", "") for c in line.strip("|").split(" | ")])
    return out


def submodules():
    return [m for m in vezor.__all__ if isinstance(getattr(vezor, m), type(vezor))]


@pytest.mark.parametrize("module", submodules())
def test_records_as_the_package_has_them(module):
    mod = getattr(vezor, module)
    classes = {n: getattr(mod, n) for n in mod.__all__ if isinstance(getattr(mod, n), type)}
    text = built()
    heading = f"### `vezor.{module}`\n"
    listed = {r[0]: r for r in rows(text, heading)} if heading in text else {}
    refs = {r[0] for r in rows(text, "### Reference classes\n")}
    for name, cls in sorted(classes.items()):
        if f"{module}.{name}" in refs:
            assert name not in listed
            continue
        assert name in listed, f"vezor.{module}.{name} is not in the reference"
        _, base, fields = listed.pop(name)
        want = [b for b in cls.__bases__ if b is not object]
        assert base == (f"{want[0].__module__[len('vezor.'):]}.{want[0].__name__}" if want else "")
        own = [n for n, d in vars(cls).items()
               if type(d).__name__ == "getset_descriptor" and n not in ("handle", "__weakref__")]
        got = [f.split(":")[0] for f in re.split(r", |; ", fields) if ":" in f]
        assert got == own, f"vezor.{module}.{name}"
    assert not listed, f"listed but not in vezor.{module}: {sorted(listed)}"


def test_sequences_as_the_package_has_them():
    listed = {r[0]: r[1] for r in rows(built(), "### Sequence classes\n")}
    classes = {n: getattr(vezor, n) for n in vezor.__all__ if n.startswith("Slice_")}
    canonical = {n for n, c in classes.items() if c.__name__ == n}
    assert set(listed) == canonical
    for name in canonical:
        elem = listed[name].split(" (")[0]
        if "." in elem:  # a record class: the sequence's elements are of it
            seq = classes[name]()
            module, cls = elem.split(".")
            seq.append(getattr(getattr(vezor, module), cls)())
            assert type(seq[0]) is getattr(getattr(vezor, module), cls)
        else:
            assert elem in ("bool", "int", "float", "str")


def method_names(text, lead):
    """The names of the methods the line starting with `lead` lists."""
    line = next(l for l in text.splitlines() if l.startswith(lead))
    return re.findall(r"`(\w+)\(", line)


def test_listed_methods_are_the_classes_own():
    text = built()
    seq_methods = method_names(text, "Methods of every sequence class:")
    record_methods = method_names(text, "Methods of every record class:")
    assert "append" in seq_methods and "subslice" in seq_methods
    assert {"copy", "to_dict", "from_dict"} <= set(record_methods)
    for name in vezor.__all__:
        if name.startswith("Slice_"):
            cls = getattr(vezor, name)
            assert all(callable(getattr(cls, m, None)) for m in seq_methods), name
    for module in submodules():
        heading = f"### `vezor.{module}`\n"
        for row in rows(text, heading) if heading in text else []:
            cls = getattr(getattr(vezor, module), row[0])
            assert all(callable(getattr(cls, m, None)) for m in record_methods), cls
    # What every class has: the class method from_handle and the attribute handle.
    common = next(l for l in text.splitlines() if l.startswith("Every class,"))
    assert re.findall(r"`(\w+)[(:]", common) == ["from_handle", "handle"]


def test_notes_are_the_class_docstrings_beyond_their_summary():
    # What a class's fields do not show (where a model's inputs go, what cannot be reached,
    # what holds a whole project) stands under its table, as its docstring says it.
    text = built()
    notes = dict(re.findall(r"^- `(\w+)`: (.*)$", text, re.M))
    assert {"EntityFeaturesModel", "FeatureIdentifierDeclaration", "ZelProject"} <= set(notes)
    for module in submodules():
        for name in getattr(vezor, module).__all__:
            if name in notes:
                doc = " ".join(getattr(getattr(vezor, module), name).__doc__.split())
                assert " ".join(notes.pop(name).split()) in doc, name
    assert not notes
