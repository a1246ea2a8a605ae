"""Typed sequences of all 21 element types: creation, lookup, values, cuts, sharing, growth,
record elements and the errors of bad handles, driven through the Python module.

Every family is described once in FAMILIES; the tests read and write elements through the
uniform helpers put/get/store, so a record family is exercised through the text field that
its element handles expose (ZelModel records have no content and read as None).
"""

import os
import re

import pytest

import _vezor as v

NEVER_ISSUED = 2**62
NIL_HANDLES = [0, -1, -(2**63)]


class Family:
    def __init__(self, name, samples, zero, ctor=None, field=None):
        self.name = name
        self.samples = samples  # a, b, c, x, y
        self.zero = zero  # what a spare position reads as
        self.ctor = ctor  # record constructor of a record family
        self.field = field  # (getter, setter) of the text an element handle exposes

    def __repr__(self):
        return self.name

    def fn(self, op):
        return getattr(v, f"Slice_{self.name}_{op}")

    @property
    def record(self):
        return self.ctor is not None

    def value(self, x):
        """What `set` and `append` take for the content x: the value, or a new record."""
        if not self.record:
            return x
        r = getattr(v, self.ctor)()
        if self.field:
            getattr(v, self.field[1])(r, x)
        return r

    def read(self, r):
        """The content of the record behind handle r."""
        return getattr(v, self.field[0])(r) if self.field else None


def _rec(name, ctor, field=None):
    samples = ("a", "b", "c", "x", "y") if field else (None,) * 5
    return Family(name, samples, "" if field else None, ctor,
                  (field + "_Get", field + "_Set") if field else None)


I64, U64 = 2**63, 2**64
FAMILIES = [
    # b, x and y differ where a sharing check writes one over the other, and x is not the zero.
    Family("bool", (False, False, True, True, False), False),
    Family("byte", (1, 2, 3, 250, 251), 0),
    Family("float32", (1.5, -2.25, 3.0, 0.5, 1024.0), 0.0),
    Family("float64", (0.1, -2.5, 1e300, 3.25, 7.0), 0.0),
    Family("int", (-I64, I64 - 1, 5, -7, 11), 0),
    Family("int16", (-32768, 32767, 5, -7, 11), 0),
    Family("int32", (-(2**31), 2**31 - 1, 5, -7, 11), 0),
    Family("int64", (-I64, I64 - 1, 5, -7, 11), 0),
    Family("int8", (-128, 127, 5, -7, 11), 0),
    Family("rune", (0x1F642, -1, 5, 0x10FFFF, 11), 0),
    Family("string", ("a", "h\u00e9llo", "\u65e5\u672c", "x\U0001F642", "yz"), ""),
    Family("uint", (U64 - 1, 1, I64, 7, 9), 0),
    Family("uint16", (65535, 1, 2, 3, 4), 0),
    Family("uint32", (2**32 - 1, 1, 2, 3, 4), 0),
    Family("uint64", (U64 - 1, 1, I64, 7, 9), 0),
    Family("uint8", (255, 1, 2, 3, 4), 0),
    _rec("zel_ResourceDeclSpec", "zel_ResourceDeclSpec_CTor", "zel_ResourceDeclSpec_ResourceType"),
    _rec("base_ZelModel", "base_ZelModel_CTor"),
    # The element's first embedded record is a TableVarDeclaration, reached by its accessors.
    _rec("features_FeatureIdentifierDeclaration", "features_FeatureIdentifierDeclaration_CTor",
         "features_TableVarDeclaration_TableVar"),
    _rec("identity_IdEdgeSignal", "identity_IdEdgeSignal_CTor", "identity_IdEdgeSignal_IdSql1"),
    _rec("identity_IdStitchingModelInput", "identity_IdStitchingModelInput_CTor",
         "identity_IdStitchingModelInput_IdSql"),
]
BY_NAME = {f.name: f for f in FAMILIES}
RECORDS = [f for f in FAMILIES if f.record]
WITH_CONTENT = [f for f in RECORDS if f.field]

# For each family a sequence type that is close to it but not its own.
FOREIGN = {
    "bool": "byte", "byte": "int8", "uint8": "int8", "int8": "uint8", "int16": "uint16",
    "uint16": "int16", "int32": "uint32", "rune": "uint32", "uint32": "int32", "int": "int64",
    "int64": "int", "uint": "uint64", "uint64": "uint", "float32": "float64",
    "float64": "float32", "string": "bool",
    "zel_ResourceDeclSpec": "identity_IdStitchingModelInput",
    "base_ZelModel": "zel_ResourceDeclSpec",
    "features_FeatureIdentifierDeclaration": "identity_IdEdgeSignal",
    "identity_IdEdgeSignal": "features_FeatureIdentifierDeclaration",
    "identity_IdStitchingModelInput": "identity_IdEdgeSignal",
}


# --- helpers --------------------------------------------------------------------------------

def put(f, h, x):
    f.fn("append")(h, f.value(x))


def store(f, h, i, x):
    f.fn("set")(h, i, f.value(x))


def get(f, h, i):
    out = f.fn("elem")(h, i)
    return f.read(out) if f.record else out


def contents(f, h):
    return [get(f, h, i) for i in range(f.fn("len")(h))]


def make(f, xs):
    h = f.fn("CTor")()
    for x in xs:
        put(f, h, x)
    return h


def released(h):
    v.IncRef(h)
    v.DecRef(h)
    return h


def nil_or_unknown():
    return NIL_HANDLES + [NEVER_ISSUED, released(v.Slice_int_CTor())]


def has_spare(f, h):
    """Whether h's capacity exceeds its length, seen through the cut bounds."""
    try:
        f.fn("subslice")(h, 0, f.fn("len")(h) + 1)
    except IndexError:
        return False
    return True


def fill_until(f, h, spare, filler):
    """Appends filler until h has a spare position (spare=True) or is full (spare=False).
    Growth is geometric, so either state comes within a few appends."""
    for _ in range(64):
        if has_spare(f, h) == spare:
            return
        put(f, h, filler)
    pytest.fail(f"{f}: capacity never became {'larger than' if spare else 'equal to'} the length")


def unchanged(f, h, before):
    assert contents(f, h) == before


families = pytest.mark.parametrize("f", FAMILIES, ids=str)


# --- creation, length, lookup ---------------------------------------------------------------

@families
def test_ctor_len_round_trip(f):
    a, b, c, x, _ = f.samples
    h1, h2 = f.fn("CTor")(), f.fn("CTor")()
    assert h1 != h2 and f.fn("len")(h1) == 0
    with pytest.raises(IndexError):
        f.fn("elem")(h1, 0)
    for n, val in enumerate((a, b, c), 1):
        put(f, h1, val)
        assert f.fn("len")(h1) == n
    assert contents(f, h1) == [a, b, c]
    store(f, h1, 1, x)
    assert contents(f, h1) == [a, x, c]
    assert f.fn("len")(h2) == 0  # two CTor'd sequences never share


@families
def test_len_of_nil_or_unknown_is_zero(f):
    for h in nil_or_unknown():
        n = v.NumHandles()
        assert f.fn("len")(h) == 0
        assert v.NumHandles() == n


@pytest.mark.parametrize("one,other", [("byte", "uint8"), ("uint8", "byte"),
                                       ("int32", "rune"), ("rune", "int32")])
def test_twins_accept_each_others_handles(one, other):
    f, g = BY_NAME[one], BY_NAME[other]
    h = make(f, f.samples[:2])
    put(g, h, g.samples[2])
    store(g, h, 0, g.samples[3])
    assert g.fn("len")(h) == f.fn("len")(h) == 3
    assert contents(g, h) == contents(f, h) == [g.samples[3], f.samples[1], g.samples[2]]
    cut = g.fn("subslice")(h, 1, 3)
    assert contents(f, cut) == [f.samples[1], g.samples[2]]


def _wrong_handles(f):
    """Registered handles that a family must refuse as its sequence."""
    g = BY_NAME[FOREIGN[f.name]]
    elem_handle = v.Slice_identity_IdEdgeSignal_CTor()
    v.Slice_identity_IdEdgeSignal_append(elem_handle, v.identity_IdEdgeSignal_CTor())
    return [
        make(g, g.samples[:1]),
        v.features_MacroDeclaration_CTor(),
        v.zel_ResourceFileSpec_CTor(),  # a record holding a []zel.ResourceDeclSpec field
        v.Slice_identity_IdEdgeSignal_elem(elem_handle, 0),
    ]


@families
def test_sequence_of_another_type_is_type_error(f):
    value = f.value(f.samples[0])
    for h in _wrong_handles(f):
        n = v.NumHandles()
        for call in (lambda: f.fn("len")(h), lambda: f.fn("elem")(h, 0),
                     lambda: f.fn("subslice")(h, 0, 0), lambda: f.fn("set")(h, 0, value),
                     lambda: f.fn("append")(h, value)):
            with pytest.raises(TypeError):
                call()
        assert v.NumHandles() == n


# --- values through the wrappers ------------------------------------------------------------

class Boom:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


OUT_OF_RANGE = ValueError  # raised by the wrapper, with the text "Out of range"

VALUE_CASES = [
    *[(fam, val, want) for fam in ("byte", "uint8")
      for val, want in ((255, 255), (256, OUT_OF_RANGE), (-1, 255), (-256, 0))],
    ("int8", 127, 127), ("int8", 128, OUT_OF_RANGE), ("int8", -128, -128), ("int8", -129, 127),
    ("int16", 32767, 32767), ("int16", 32768, OUT_OF_RANGE), ("int16", -32768, -32768),
    ("int16", -32769, 32767),
    ("uint16", 65535, 65535), ("uint16", 65536, OUT_OF_RANGE), ("uint16", -1, 65535),
    *[(fam, val, want) for fam in ("int32", "rune")
      for val, want in ((2**31, OverflowError), (-(2**31) - 1, OverflowError),
                        (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)))],
    ("uint32", -1, 2**32 - 1), ("uint32", 2**32 + 5, 5),
    ("uint64", -1, U64 - 1), ("uint", -1, U64 - 1), ("uint64", U64 + 3, 3),
    ("int", I64, OverflowError), ("int64", -I64 - 1, OverflowError),
    ("float32", 0.1, 0.10000000149011612), ("float32", float("inf"), float("inf")),
    ("float64", 0.1, 0.1),
    ("bool", 0, False), ("bool", "", False), ("bool", None, False), ("bool", [0], True),
    ("bool", "x", True), ("bool", 2, True), ("bool", Boom(), ZeroDivisionError),
    ("string", "x\0y", ValueError), ("string", "\ud800", ValueError),
]


@pytest.mark.parametrize("fam,val,want", VALUE_CASES,
                         ids=[f"{c[0]}-{c[1]!r}" for c in VALUE_CASES])
def test_value_conversion(fam, val, want):
    """append and set store the converted value, or refuse it before anything is stored."""
    f = BY_NAME[fam]
    h = make(f, f.samples[:1])
    before = contents(f, h)
    if isinstance(want, type) and issubclass(want, BaseException):
        for call in (lambda: f.fn("append")(h, val), lambda: f.fn("set")(h, 0, val)):
            with pytest.raises(want) as err:
                call()
            if want is OUT_OF_RANGE and fam != "string":
                assert str(err.value) == "Out of range"
            unchanged(f, h, before)
        return
    f.fn("append")(h, val)
    f.fn("set")(h, 0, val)
    got = contents(f, h)
    assert got == [want, want] and all(type(g) is type(want) for g in got)


@pytest.mark.parametrize("text", ["", "plain", "h\u00e9llo w\u00f6rld", "\u65e5\u672c\u8a9e",
                                  "\U0001F642\U0001F680", "x" * 100_000])
def test_string_round_trip(text):
    h = make(BY_NAME["string"], ["before"])
    v.Slice_string_append(h, text)
    v.Slice_string_set(h, 0, text)
    assert v.Slice_string_elem(h, 0) == v.Slice_string_elem(h, 1) == text


def _rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# Freed blocks wait in the sanitizer's quarantine, so the resident size grows either way.
@pytest.mark.skipif(_under_address_sanitizer(), reason="memory is held in ASan's quarantine")
def test_string_elem_releases_its_text():
    h = make(BY_NAME["string"], ["z" * 100_000])
    for _ in range(200):
        v.Slice_string_elem(h, 0)
    start = _rss()
    for _ in range(3000):  # 300 MB if each returned text were kept
        v.Slice_string_elem(h, 0)
    assert _rss() - start < 50 * 2**20


# --- sub-sequences --------------------------------------------------------------------------

@families
def test_cuts_of_a_three_element_sequence(f):
    a, b, c, _, _ = f.samples
    p = make(f, [a, b, c])
    sub = f.fn("subslice")
    cases = {(1, 3): [b, c], (0, 3): [a, b, c], (0, 0): [], (3, 3): [], (2, 2): []}
    for (st, ed), want in cases.items():
        h = sub(p, st, ed)
        assert h != p and contents(f, h) == want
    n = v.NumHandles()
    for st, ed in ((2, 1), (-1, 2), (0, -1), (-1, -1), (0, 2**31 - 1), (2**31 - 1, 2**31 - 1)):
        with pytest.raises(IndexError):
            sub(p, st, ed)
    with pytest.raises(OverflowError):
        sub(p, 0, 2**31)
    assert v.NumHandles() == n
    assert contents(f, p) == [a, b, c]


@families
def test_cut_shares_storage_with_its_parent(f):
    a, b, c, x, y = f.samples
    p = make(f, [a, b, c])
    s = f.fn("subslice")(p, 0, 1)
    put(f, s, x)  # capacity remains: writes the parent's position 1
    assert contents(f, s) == [a, x]
    assert contents(f, p) == [a, x, c]
    t = f.fn("subslice")(p, 1, 3)
    store(f, t, 0, y)
    assert get(f, p, 1) == y
    assert contents(f, f.fn("subslice")(t, 1, 2)) == [c]  # a cut of a cut counts from t's start
    released(p)
    assert f.fn("len")(p) == 0
    assert contents(f, t) == [y, c]


@families
def test_cuts_of_empty_nil_and_unknown_sequences(f):
    sub = f.fn("subslice")
    fresh = f.fn("CTor")()
    for h in [fresh] + nil_or_unknown():
        empty = sub(h, 0, 0)
        assert empty > 0 and f.fn("len")(empty) == 0
        put(f, empty, f.samples[0])  # the first append gives it a storage of its own
        assert contents(f, empty) == [f.samples[0]]
        n = v.NumHandles()
        for st, ed in ((0, 1), (1, 1), (-1, 0)):
            with pytest.raises(IndexError):
                sub(h, st, ed)
        assert v.NumHandles() == n
    assert f.fn("len")(fresh) == 0


@families
def test_append_through_a_full_sequence_moves_it_alone(f):
    a, b, c, x, y = f.samples
    p = make(f, [a])
    fill_until(f, p, spare=False, filler=b)
    before = contents(f, p)
    n = len(before)
    s = f.fn("subslice")(p, 0, n)
    put(f, p, c)  # p is full: it moves to a new storage, s stays
    assert f.fn("len")(p) == n + 1 and contents(f, s) == before
    store(f, p, 0, x)
    assert get(f, s, 0) == a
    store(f, s, 0, y)
    assert get(f, p, 0) == x
    # The new storage holds p's elements in front and zero values in its spare positions.
    fill_until(f, p, spare=True, filler=c)
    m = f.fn("len")(p)
    wide = f.fn("subslice")(p, 0, m + 1)
    assert get(f, wide, m) == f.zero


@families
def test_append_through_a_cut_past_the_parents_length(f):
    a, b, _, x, _ = f.samples
    p = make(f, [a])
    fill_until(f, p, spare=True, filler=b)
    n = f.fn("len")(p)
    s = f.fn("subslice")(p, 0, n)
    put(f, s, x)
    assert f.fn("len")(p) == n  # the parent's length stays...
    assert get(f, f.fn("subslice")(p, 0, n + 1), n) == x  # ...a wider cut sees the element
    put(f, p, b)  # and the parent's own append overwrites it in place
    assert get(f, s, n) == b


def test_growth_is_geometric():
    """A run of appends grows the storage a logarithmic number of times: twice log2 of the
    count allows any factor from the square root of 2 up; a fixed step of 32 takes 128."""
    f = BY_NAME["int64"]
    n, h, growths = 4096, f.fn("CTor")(), 0
    for i in range(n):
        growths += not has_spare(f, h)
        f.fn("append")(h, i)
    assert f.fn("len")(h) == n and f.fn("elem")(h, n - 1) == n - 1
    assert growths <= 2 * 12  # twice log2(n)


# --- elements of record sequences -----------------------------------------------------------

records = pytest.mark.parametrize("f", WITH_CONTENT, ids=str)


@records
def test_record_elem_is_in_place(f):
    getter, setter = (getattr(v, n) for n in f.field)
    r = f.value("r")
    h = f.fn("CTor")()
    f.fn("append")(h, r)
    e1, e2 = f.fn("elem")(h, 0), f.fn("elem")(h, 0)
    assert e1 != e2
    setter(e1, "through e1")
    assert getter(e2) == get(f, h, 0) == "through e1"
    assert getter(r) == "r"  # the appended copy is not r
    store(f, h, 0, "set")
    assert getter(e1) == "set"


@records
def test_record_set_and_append_copy(f):
    getter, setter = (getattr(v, n) for n in f.field)
    r = f.value("r")
    h = f.fn("CTor")()
    f.fn("append")(h, r)
    f.fn("append")(h, r)
    f.fn("set")(h, 1, r)
    setter(r, "changed")
    assert contents(f, h) == ["r", "r"]
    setter(f.fn("elem")(h, 1), "elem")
    assert getter(r) == "changed" and contents(f, h) == ["r", "elem"]


@records
@pytest.mark.parametrize("spare", [True, False], ids=["in-place", "growing"])
def test_append_own_element(f, spare):
    setter = getattr(v, f.field[1])
    h = make(f, ["first"])
    fill_until(f, h, spare=spare, filler="fill")
    n = f.fn("len")(h)
    f.fn("append")(h, f.fn("elem")(h, 0))
    assert f.fn("len")(h) == n + 1 and get(f, h, n) == "first"
    setter(f.fn("elem")(h, 0), "changed")
    assert get(f, h, n) == "first"


@records
def test_element_handles_stay_on_the_old_storage(f):
    getter, setter = (getattr(v, n) for n in f.field)
    h = make(f, ["a"])
    fill_until(f, h, spare=False, filler="b")
    e = f.fn("elem")(h, 0)
    s = f.fn("subslice")(h, 0, 1)
    put(f, h, "c")  # h moves; e and s keep the old storage
    setter(e, "via e")
    assert get(f, h, 0) == "a" and get(f, s, 0) == "via e"
    store(f, h, 0, "via h")
    assert getter(e) == "via e"


@records
def test_element_handle_keeps_storage_alive(f):
    getter, setter = (getattr(v, n) for n in f.field)
    h = make(f, ["kept"])
    e = f.fn("elem")(h, 0)
    released(h)
    assert f.fn("len")(h) == 0
    assert getter(e) == "kept"
    setter(e, "still writable")
    assert getter(e) == "still writable"


def test_feature_identifier_element_is_a_table_var_declaration():
    f = BY_NAME["features_FeatureIdentifierDeclaration"]
    h = make(f, ["t"])
    e = f.fn("elem")(h, 0)
    v.features_TableVarDeclaration_Filter_Set(e, "filter")
    assert v.features_TableVarDeclaration_Filter_Get(f.fn("elem")(h, 0)) == "filter"
    with pytest.raises(TypeError):
        v.features_FeatureVarDeclaration_Feature_Set(e, "no")
    with pytest.raises(TypeError):
        v.features_FeatureVarDeclaration_Feature_Get(e)
    assert contents(f, h) == ["t"]


def test_zel_model_sequence():
    f = BY_NAME["base_ZelModel"]
    h = f.fn("CTor")()
    f.fn("append")(h, v.base_ZelModel_CTor())
    f.fn("append")(h, v.base_ZelModel_CTor())
    assert f.fn("len")(h) == 2
    e0, e1 = f.fn("elem")(h, 0), f.fn("elem")(h, 1)
    assert e0 != e1 and e0 > 0 and e1 > 0
    f.fn("set")(h, 1, v.base_ZelModel_CTor())
    f.fn("append")(h, e0)  # an element handle is a ZelModel like any other
    assert f.fn("len")(h) == 3
    with pytest.raises(IndexError):
        f.fn("set")(h, 3, v.base_ZelModel_CTor())
    for nil in (0, NEVER_ISSUED):
        with pytest.raises(ValueError):
            f.fn("set")(h, 0, nil)
    assert f.fn("len")(h) == 3


@pytest.mark.parametrize("fam,value_ctor", [
    ("features_FeatureIdentifierDeclaration", "features_TableVarDeclaration_CTor"),
    ("identity_IdEdgeSignal", "identity_IdStitchingModelInput_CTor"),
    ("zel_ResourceDeclSpec", "zel_ResourceFileSpec_CTor"),
    ("base_ZelModel", "base_ZelModelRef_CTor"),
    ("identity_IdStitchingModelInput", "Slice_identity_IdStitchingModelInput_CTor"),
])
def test_record_value_of_another_type_is_type_error(fam, value_ctor):
    f = BY_NAME[fam]
    h = make(f, f.samples[:2])
    before = contents(f, h)
    wrong = getattr(v, value_ctor)()
    for call in (lambda: f.fn("append")(h, wrong), lambda: f.fn("set")(h, 0, wrong),
                 lambda: f.fn("set")(h, 99, wrong)):  # the value is checked before the index
        with pytest.raises(TypeError):
            call()
    unchanged(f, h, before)


# --- bad indices and missing handles --------------------------------------------------------

@families
def test_index_outside_the_sequence(f):
    a, b, _, x, _ = f.samples
    h = make(f, [a, b])
    fill_until(f, h, spare=True, filler=b)  # the capacity exceeds the length
    before = contents(f, h)
    n = len(before)
    value = f.value(x)
    handles = v.NumHandles()
    for idx in (n, n + 1, -1, -(2**31), 2**31 - 1):
        with pytest.raises(IndexError):
            f.fn("elem")(h, idx)
        with pytest.raises(IndexError):
            f.fn("set")(h, idx, value)
    with pytest.raises(OverflowError):
        f.fn("elem")(h, 2**31)
    assert v.NumHandles() == handles
    unchanged(f, h, before)


@families
def test_nil_or_unknown_sequence(f):
    value = f.value(f.samples[0])
    witness = make(f, f.samples[:2])
    before = contents(f, witness)
    missing = nil_or_unknown()[:-1] + [released(make(f, f.samples[:1]))]
    handles = v.NumHandles()
    for h in missing:
        for idx in (0, -1):
            with pytest.raises(IndexError):
                f.fn("elem")(h, idx)
            with pytest.raises(IndexError):
                f.fn("set")(h, idx, value)
        with pytest.raises(ValueError):
            f.fn("append")(h, value)
        assert f.fn("len")(h) == 0
    assert v.NumHandles() == handles
    unchanged(f, witness, before)


@pytest.mark.parametrize("f", RECORDS, ids=str)
def test_nil_or_unknown_record_value(f):
    h = make(f, f.samples[:2])
    before = contents(f, h)
    for value in NIL_HANDLES + [NEVER_ISSUED, released(f.value(f.samples[3]))]:
        with pytest.raises(ValueError):
            f.fn("append")(h, value)
        for idx in (0, 2, -1):  # the value is checked before the index
            with pytest.raises(ValueError):
                f.fn("set")(h, idx, value)
        with pytest.raises(ValueError):
            f.fn("set")(0, 0, value)
    unchanged(f, h, before)


# --- registration trace ---------------------------------------------------------------------

def test_cut_registers_under_the_cutting_family_name(run_child):
    done = run_child(
        "import _vezor as v\n"
        "h = v.Slice_uint8_CTor()\n"
        "for x in (1, 2, 3): v.Slice_uint8_append(h, x)\n"
        "b = v.Slice_byte_subslice(h, 1, 3)\n"
        "r = v.Slice_rune_subslice(v.Slice_int32_CTor(), 0, 0)\n"
        "v.Slice_uint8_len(b)\n",
        env={"GOPY_HANDLE_TRACE": "1"})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    byte_lines = [m for m in map(re.compile(
        r"gopy Registered: \[\]byte &\[len=(\d+) cap=(\d+)\] (\d+)$").match, lines) if m]
    assert len(byte_lines) == 1
    length, cap, handle = map(int, byte_lines[0].groups())
    assert length == 2 and cap >= 2 and handle == 2
    assert any(re.fullmatch(r"gopy Registered: \[\]rune &\[len=0 cap=0\] 4", ln) for ln in lines)
    assert len(lines) == 4  # two CTor, two cuts; len and append register nothing
