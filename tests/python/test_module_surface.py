"""The whole surface of the module: its 215 functions, their order, docstrings and arguments,
the names that its shared object exports and the public C header."""
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

import _vezor

H = ("handle", "int64_t")
RECV = ("_handle", "int64_t")
CTX = ("zelContext", "int64_t")
GORUN = ("goRun", "bool")

# Element name and C type word of `value`, in the order of the families.
BASIC = [
    ("bool", "bool"), ("byte", "uint8_t"), ("float32", "float"), ("float64", "double"),
    ("int", "int64_t"), ("int16", "int16_t"), ("int32", "int32_t"), ("int64", "int64_t"),
    ("int8", "int8_t"), ("rune", "int32_t"), ("string", "char *"), ("uint", "uint64_t"),
    ("uint16", "uint16_t"), ("uint32", "uint32_t"), ("uint64", "uint64_t"), ("uint8", "uint8_t"),
]


def seq(elem, word):
    p = "Slice_%s_" % elem
    value = ("value", word)
    return [
        (p + "CTor", []),
        (p + "len", [H]),
        (p + "elem", [H, ("idx", "int")]),
        (p + "subslice", [H, ("st", "int"), ("ed", "int")]),
        (p + "set", [H, ("idx", "int"), value]),
        (p + "append", [H, value]),
    ]


def rec(name, *fields):
    """A record's constructor, then Get and Set of each field; a field ending in '$' is a text."""
    out = [(name + "_CTor", [])]
    for f in fields:
        text = f.endswith("$")
        f = f.rstrip("$")
        out.append(("%s_%s_Get" % (name, f), [H]))
        out.append(("%s_%s_Set" % (name, f), [H, ("val", "char *" if text else "int64_t")]))
    return out


TABLE = (
    [("GoPyInit", []), ("DecRef", [H]), ("IncRef", [H]), ("NumHandles", [])]
    + [e for elem, word in BASIC for e in seq(elem, word)]
    + seq("zel_ResourceDeclSpec", "int64_t")
    + rec("zel_ResourceFileSpec", "Resources")
    + rec("zel_ZelProject") + [("zel_ZelProject_Compile", [RECV, GORUN])]
    + rec("zel_ModeRefBuildSpec") + rec("zel_ProjectFileSpec")
    + rec("zel_ResourceDeclSpec", "ResourceType$")
    + [("zel_LoadProject", [("projectFolder", "char *")])]
    + seq("base_ZelModel", "int64_t")
    + [
        ("base_IZelModel_Compile", [RECV, CTX]),
        ("base_IZelModel_GetInputs", [RECV]),
        ("base_IZelModel_GetSql", [RECV]),
        ("base_IZelModel_Run", [RECV, CTX, ("seqNo", "int64_t")]),
    ]
    + rec("base_BaseZelModel") + rec("base_SqlTemplate", "Options")
    + rec("base_ZelBuildSpec") + rec("base_ZelContext")
    + rec("base_ZelMaterial", "Model", "Name$", "IZelContext", "SeqNo")
    + rec("base_ZelModel") + rec("base_ZelModelRef")
    + seq("features_FeatureIdentifierDeclaration", "int64_t")
    + seq("identity_IdEdgeSignal", "int64_t")
    + seq("identity_IdStitchingModelInput", "int64_t")
    + rec("features_MacroDeclaration", "Macro$", "Description$", "Value$")
    + rec("features_TableVarDeclaration", "TableVar$", "Description$", "Filter$", "Value$")
    + rec("features_EntityFeaturesModel", "Inputs", "IdStitcher")
    + [("features_EntityFeaturesModel_Compile", [RECV, CTX, GORUN])]
    + rec("features_FeatureIdentifierDeclaration")
    + rec("features_FeatureTableBuildSpec", "Features")
    + rec("features_FeatureVarDeclaration", "Feature$", "Description$", "Value$")
    + rec("identity_IdStitchingBuildSpec")
    + rec("identity_IdStitchingModel", "Inputs", "IdEdgeSignals")
    + rec("identity_IdStitchingModelInput", "Model", "IdSql$")
    + rec("identity_IdEdgeSignal", "ModelRef", "IdSql1$", "IdSql2$")
    + rec("sources_ModelRefBuildSpec") + rec("sources_ModelSourceBuildSpec")
)

# Landmarks of the method table's order, to keep the table above honest.
POSITIONS = {
    "Slice_bool_CTor": 4, "Slice_uint8_append": 99, "Slice_zel_ResourceDeclSpec_CTor": 100,
    "zel_ResourceFileSpec_CTor": 106, "zel_ZelProject_Compile": 110, "zel_ResourceDeclSpec_CTor": 113,
    "zel_LoadProject": 116, "Slice_base_ZelModel_CTor": 117, "base_IZelModel_Compile": 123,
    "base_BaseZelModel_CTor": 127, "base_ZelMaterial_CTor": 133, "base_ZelModelRef_CTor": 143,
    "Slice_features_FeatureIdentifierDeclaration_CTor": 144, "features_MacroDeclaration_CTor": 162,
    "features_TableVarDeclaration_CTor": 169, "features_EntityFeaturesModel_Compile": 183,
    "features_FeatureIdentifierDeclaration_CTor": 184, "features_FeatureVarDeclaration_CTor": 188,
    "identity_IdStitchingBuildSpec_CTor": 195, "identity_IdStitchingModelInput_CTor": 201,
    "identity_IdEdgeSignal_CTor": 206, "sources_ModelSourceBuildSpec_CTor": 214,
}

QUOTED = {
    "GoPyInit": "GoPyInit()\n\n",
    "NumHandles": "NumHandles()\n\n",
    "DecRef": "DecRef(handle)\n\ntype: handle: int64_t",
    "Slice_bool_set": "Slice_bool_set(handle, idx, value)\n\ntype: handle: int64_t\ntype: idx: int\ntype: value: bool",
    "Slice_uint32_append": "Slice_uint32_append(handle, value)\n\ntype: handle: int64_t\ntype: value: uint32_t",
    "zel_ResourceDeclSpec_ResourceType_Set":
        "zel_ResourceDeclSpec_ResourceType_Set(handle, val)\n\ntype: handle: int64_t\ntype: val: char *",
    "zel_LoadProject": "zel_LoadProject(projectFolder)\n\ntype: projectFolder: char *",
    "features_EntityFeaturesModel_Compile":
        "features_EntityFeaturesModel_Compile(_handle, zelContext, goRun)\n\n"
        "type: _handle: int64_t\ntype: zelContext: int64_t\ntype: goRun: bool",
    "base_IZelModel_Run":
        "base_IZelModel_Run(_handle, zelContext, seqNo)\n\n"
        "type: _handle: int64_t\ntype: zelContext: int64_t\ntype: seqNo: int64_t",
}

WORDS = {
    "int64_t": 197, "int": 84, "char *": 18, "bool": 4, "uint8_t": 4, "int32_t": 4, "uint64_t": 4,
    "float": 2, "double": 2, "int8_t": 2, "int16_t": 2, "uint16_t": 2, "uint32_t": 2,
}


def docstring(name, params):
    head = "%s(%s)\n\n" % (name, ", ".join(p for p, _ in params))
    return head + "\n".join("type: %s: %s" % param for param in params)


MISSING = re.compile(r"missing required argument '(\w+)' \(pos (\d+)\)")


def test_module_surface():
    # The table itself, against the counts and landmarks of the interface.
    names = [name for name, _ in TABLE]
    assert len(names) == 215 and len(set(names)) == 215
    assert {name: names.index(name) for name in POSITIONS} == POSITIONS
    no_args = [name for name, params in TABLE if not params]
    assert len(no_args) == 47
    assert sum(name.endswith("_CTor") for name in no_args) == 45
    docs = {name: docstring(name, params) for name, params in TABLE}
    assert {name: docs[name] for name in QUOTED} == QUOTED
    words = Counter(w for _, params in TABLE for _, w in params)
    assert words == WORDS and sum(words.values()) == 327

    # Exactly these functions, in method-table order, and nothing else of the module's own.
    assert _vezor.__doc__ is None
    public = [k for k in vars(_vezor) if not (k.startswith("__") and k.endswith("__"))]
    assert public == names
    assert sorted(k for k in dir(_vezor) if not k.startswith("__")) == sorted(names)

    # Docstrings, byte for byte, and the C type words they carry.
    assert {name: getattr(_vezor, name).__doc__ for name in names} == docs
    seen = Counter(
        m.group(1)
        for name in names
        for m in re.finditer(r"^type: \w+: (.+)$", getattr(_vezor, name).__doc__, re.M)
    )
    assert seen == WORDS

    # Functions without parameters: the interpreter refuses any argument before the call.
    before = _vezor.NumHandles()
    for name in no_args:
        f = getattr(_vezor, name)
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
            f(0)
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            f(handle=0)
    assert _vezor.NumHandles() == before

    # Functions with parameters: the parser names each missing one after the earlier ones
    # were given by keyword, so keyword names equal the docstring's names. Every parameter
    # but the last is an integer, so 0 serves for the ones given; the library is never called.
    for name, params in TABLE:
        if not params:
            continue
        f = getattr(_vezor, name)
        for i, (param, _) in enumerate(params):
            given = {p: 0 for p, _ in params[:i]}
            with pytest.raises(TypeError) as info:
                f(**given)
            m = MISSING.search(str(info.value))
            assert m and (m.group(1), int(m.group(2))) == (param, i + 1), (name, str(info.value))
        with pytest.raises(TypeError):
            f(*[0] * (len(params) + 1))
    assert _vezor.NumHandles() == before

    # A few real calls with keywords, and the same calls by position.
    m = _vezor.base_ZelMaterial_CTor()
    _vezor.base_ZelMaterial_SeqNo_Set(handle=m, val=-7)
    assert _vezor.base_ZelMaterial_SeqNo_Get(handle=m) == -7
    _vezor.base_ZelMaterial_Name_Set(m, val="kw")
    assert _vezor.base_ZelMaterial_Name_Get(m) == "kw"
    s = _vezor.Slice_int16_CTor()
    _vezor.Slice_int16_append(value=5, handle=s)
    _vezor.Slice_int16_set(s, value=6, idx=0)
    assert _vezor.Slice_int16_elem(idx=0, handle=s) == 6
    assert _vezor.Slice_int16_len(handle=s) == 1
    assert _vezor.Slice_int16_len(_vezor.Slice_int16_subslice(handle=s, st=0, ed=1)) == 1
    p = _vezor.zel_LoadProject(projectFolder="")
    assert _vezor.zel_ZelProject_Compile(_handle=p, goRun=False) is None
    ctx = _vezor.base_ZelContext_CTor()
    e = _vezor.features_EntityFeaturesModel_CTor()
    assert _vezor.features_EntityFeaturesModel_Compile(goRun=0, zelContext=ctx, _handle=e) is None
    assert _vezor.base_IZelModel_Run(_handle=0, zelContext=0, seqNo=1) == -1
    assert _vezor.base_IZelModel_GetSql(_handle=0) == ""
    n = _vezor.NumHandles()
    _vezor.IncRef(handle=m)
    _vezor.DecRef(handle=m)
    assert _vezor.NumHandles() == n - 1
    # Given both by position and by keyword: the parser's error, nothing else happens.
    with pytest.raises(TypeError):
        _vezor.IncRef(s, handle=s)


def test_shared_object_exports_only_the_functions_their_wrappers_and_init():
    functions = [k for k in vars(_vezor) if not (k.startswith("__") and k.endswith("__"))]
    assert functions == [name for name, _ in TABLE]
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _vezor.__file__],
        check=True, stdout=subprocess.PIPE, universal_newlines=True,
    ).stdout
    symbols = [line.split() for line in out.splitlines() if line.strip()]
    names = [fields[-1] for fields in symbols]
    expected = set(functions) | {"_wrap__vezor_" + f for f in functions} | {"PyInit__vezor"}
    assert sorted(set(names) - expected) == [] and sorted(expected - set(names)) == []
    assert len(names) == 431
    assert {fields[-2] for fields in symbols} == {"T"}, "every exported name is a function"


# The C types at the exported boundary: sequence elements by element name (record sequences
# cross handles), and every other parameter by its docstring word.
ELEMENT_C = {
    "bool": "char", "byte": "char", "float32": "float", "float64": "double", "int": "long long",
    "int16": "short", "int32": "long", "int64": "long long", "int8": "signed char", "rune": "long",
    "string": "char *", "uint": "unsigned long long", "uint16": "unsigned short",
    "uint32": "unsigned long", "uint64": "unsigned long long", "uint8": "unsigned char",
}
WORD_C = {"int64_t": "long long", "int": "long long", "char *": "char *", "bool": "char"}
VOID = {"GoPyInit", "DecRef", "IncRef", "zel_ZelProject_Compile", "features_EntityFeaturesModel_Compile"}
TEXT_RESULT = {"base_IZelModel_Compile", "base_IZelModel_GetSql"}
SEQ_FN = re.compile(r"Slice_(\w+)_(CTor|len|elem|subslice|set|append)$")


def c_prototype(name, params):
    texts = {n[: -len("_Set")] for n, ps in TABLE if n.endswith("_Set") and ps[-1] == ("val", "char *")}
    seq = SEQ_FN.match(name)
    element = ELEMENT_C.get(seq.group(1), "long long") if seq else None
    if name in VOID or name.endswith("_Set") or (seq and seq.group(2) in ("set", "append")):
        result = "void"
    elif name in TEXT_RESULT or (name.endswith("_Get") and name[: -len("_Get")] in texts):
        result = "char *"
    elif seq and seq.group(2) == "elem":
        result = element
    else:
        result = "long long"

    def typed(c, n):
        return c + n if c.endswith("*") else c + " " + n

    args = [typed(element if seq and p == "value" else WORD_C[w], p) for p, w in params]
    return "%s(%s);" % (typed(result, name), ", ".join(args) or "void")


def header_path():
    """vezor.h beside a build's module, or where pip installs it with the module."""
    here = Path(_vezor.__file__).parent
    if (here / "CMakeCache.txt").exists():
        return here / "include" / "vezor.h"
    return Path(sys.prefix, "include", "site", "python%d.%d" % sys.version_info[:2], "vezor", "vezor.h")


def test_c_header_declares_the_functions_with_the_boundary_types():
    header = header_path().read_text()
    declared = re.findall(r"^(?:void|char|signed|unsigned|short|long|float|double)\b.*;$", header, re.M)
    assert declared == [c_prototype(name, params) for name, params in TABLE]
    for landmark in [
        "long Slice_int32_elem(long long handle, long long idx);",
        "void Slice_uint32_append(long long handle, unsigned long value);",
        "void Slice_bool_set(long long handle, long long idx, char value);",
        "char *Slice_string_elem(long long handle, long long idx);",
        "void zel_ZelProject_Compile(long long _handle, char goRun);",
        "long long NumHandles(void);",
    ]:
        assert landmark in declared
    for words in ["free()", "IncRef", "DecRef", "standard error", "abort", "Python exception"]:
        assert words in header


def test_readme_states_the_threads_contract_in_the_words_of_the_header():
    # One text: the header's opening comment ends with it, the README holds it between markers.
    header = header_path().read_text()
    start = header.index(" * Threads. ") + len(" * Threads. ")
    stated = re.sub(r"^ \*(?: |$)", "", header[start:header.index(" */", start)], flags=re.M)
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    begin = readme.index("\n", readme.index("<!-- The contract below is the one that vezor.h states"))
    copied = readme[begin:readme.index("<!-- End of the contract. -->")]
    assert " ".join(copied.split()) == " ".join(stated.split())
    for words in ["whole", "one version", "no append is lost", "no write is lost", "A series of calls is not one step"]:
        assert words in stated
