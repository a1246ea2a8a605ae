"""Objects and flat functions side by side: Hypothesis runs one stream of operations twice,
once on vezor objects and once through the flat functions on handles of their own, and after
every step both worlds must hold the same sequences (the same sharing and growth through
subslice, the same failures, but for the object's subslice stopping at the length). Python slicing and the setters copy: their results share nothing
with their source, which the flat world models with a new sequence of the same elements. After
every step `x in obj` agrees with `x in list(obj)`, and `index` with bounds anywhere, beyond
either end too, answers as a list's. Copies come from every way there is: the constructor,
copy(), copy.copy and deepcopy, from_dict, a pickle loaded by an unpickler that admits the
classes of vezor alone, and a Python subclass. Each object is also read through the flat
functions on its own handle. At the end every object is dropped and every flat handle released,
and NumHandles is back where it was.
"""
import copy
import io
import itertools
import pickle
import sys
import types

import hypothesis.strategies as st
import pytest
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _vezor as v
import vezor
from vezor import identity

INT64 = st.integers(-(2**63), 2**63 - 1)
INDEX = st.integers(-6, 10)
TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=3)


class Ints(vezor.Slice_int64):
    """A Python subclass: it must behave as the class it derives from."""


class OnlyVezor(pickle.Unpickler):
    """An allow-list unpickler: the classes of vezor and Ints, nothing else."""

    def find_class(self, module, name):
        if (module, name) == (__name__, "Ints"):
            return Ints
        if module.split(".")[0] != "vezor":
            raise pickle.UnpicklingError(f"{module}.{name} is not allowed")
        cls = super().find_class(module, name)
        assert isinstance(cls, type)
        return cls


def unpickled(x, protocol):
    return OnlyVezor(io.BytesIO(pickle.dumps(x, protocol))).load()


def answer(obj, method, *args):
    """What obj.method(*args) gives, or the class of the exception it raises."""
    try:
        return getattr(obj, method)(*args)
    except Exception as e:
        return type(e)


def flat_list(h):
    return [v.Slice_int64_elem(h, i) for i in range(v.Slice_int64_len(h))]


def outcome(fn):
    """The result of fn(), or the class of the exception it raised."""
    try:
        return fn()
    except (IndexError, OverflowError) as e:
        return type(e)


class SideBySide(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.start = v.NumHandles()
        self.objects = []  # vezor.Slice_int64
        self.handles = []  # the flat twin of each, its count raised once
        self.edges = identity.IdStitchingModel()  # a record's sequence field, both ways
        self.kept = self.edges.IdEdgeSignals  # a view taken once, kept across the run
        self.edges_flat = v.identity_IdStitchingModel_CTor()
        v.IncRef(self.edges_flat)

    def add(self, obj, h):
        v.IncRef(h)
        self.objects.append(obj)
        self.handles.append(h)

    @rule(values=st.lists(INT64, max_size=5))
    def new(self, values):
        h = v.Slice_int64_CTor()
        for x in values:
            v.Slice_int64_append(h, x)
        self.add(vezor.Slice_int64(values), h)

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), x=INT64)
    def append(self, data, x):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        self.objects[i].append(x)
        v.Slice_int64_append(self.handles[i], x)

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), idx=INDEX, x=INT64)
    def set(self, data, idx, x):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        h = self.handles[i]
        flat_idx = idx + v.Slice_int64_len(h) if idx < 0 else idx
        mine = outcome(lambda: self.objects[i].__setitem__(idx, x))
        theirs = outcome(lambda: v.Slice_int64_set(h, flat_idx, x))
        assert mine == theirs

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), x=st.sampled_from([2**63, -(2**63) - 1]))
    def overflow_changes_nothing(self, data, x):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        before = list(self.objects[i])
        assert outcome(lambda: self.objects[i].append(x)) is OverflowError
        assert list(self.objects[i]) == before

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), st_=st.integers(0, 12), ed=st.integers(0, 12))
    def cut(self, data, st_, ed):
        # The flat cut may reach to the capacity; the object's stops at the length.
        i = data.draw(st.integers(0, len(self.objects) - 1))
        mine = outcome(lambda: self.objects[i].subslice(st_, ed))
        if ed > v.Slice_int64_len(self.handles[i]):
            assert mine is IndexError
            return
        theirs = outcome(lambda: v.Slice_int64_subslice(self.handles[i], st_, ed))
        assert (mine is IndexError) == (theirs is IndexError)
        if mine is not IndexError:
            self.add(mine, theirs)

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), a=st.none() | INDEX, b=st.none() | INDEX,
          step=st.none() | st.sampled_from([1, 2, -1, -2, 3]))
    def python_slice(self, data, a, b, step):
        # A new sequence of those elements, as a list's slice: the flat twin is a new sequence.
        i = data.draw(st.integers(0, len(self.objects) - 1))
        mine = self.objects[i][a:b:step]
        expected = flat_list(self.handles[i])[a:b:step]
        assert type(mine) is vezor.Slice_int64 and mine == expected
        h = v.Slice_int64_CTor()
        for x in expected:
            v.Slice_int64_append(h, x)
        self.add(mine, h)

    @precondition(lambda self: self.objects)
    @rule(data=st.data())
    def copy_of(self, data):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        how = data.draw(st.sampled_from(["constructor", "copy", "from_dict", "copy.copy", "deepcopy",
                                         "pickle", "subclass"]))
        src = self.objects[i]
        protocol = data.draw(st.integers(0, pickle.HIGHEST_PROTOCOL))
        mine = {"constructor": lambda: vezor.Slice_int64(src), "copy": src.copy,
                "from_dict": lambda: vezor.Slice_int64.from_dict(src.to_dict()),
                "copy.copy": lambda: copy.copy(src), "deepcopy": lambda: copy.deepcopy(src),
                "pickle": lambda: unpickled(src, protocol), "subclass": lambda: Ints(src)}[how]()
        assert mine.handle != src.handle and mine == src
        # The class is kept where a list's subclass keeps it (copy.copy, deepcopy, pickle).
        kept = type(src) is Ints and how in ("copy.copy", "deepcopy", "pickle")
        assert type(mine) is (Ints if how == "subclass" or kept else vezor.Slice_int64)
        h = v.Slice_int64_CTor()
        for x in flat_list(self.handles[i]):
            v.Slice_int64_append(h, x)
        self.add(mine, h)

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), bounds=st.lists(st.integers(-12, 12) | st.sampled_from([2**63, -(2**63), 10**30]),
                                         max_size=2))
    def index_with_bounds(self, data, bounds):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        items = flat_list(self.handles[i])
        x = data.draw(st.sampled_from(items + [12345]))
        assert answer(self.objects[i], "index", x, *bounds) == answer(items, "index", x, *bounds)

    @precondition(lambda self: self.objects)
    @rule(data=st.data(), idx=INDEX)
    def read(self, data, idx):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        h = self.handles[i]
        flat_idx = idx + v.Slice_int64_len(h) if idx < 0 else idx
        assert outcome(lambda: self.objects[i][idx]) == outcome(lambda: v.Slice_int64_elem(h, flat_idx))

    @precondition(lambda self: self.objects)
    @rule(data=st.data())
    def drop(self, data):
        i = data.draw(st.integers(0, len(self.objects) - 1))
        del self.objects[i]
        v.DecRef(self.handles.pop(i))

    @rule(texts=st.lists(TEXT, max_size=4), given=st.sampled_from(["object", "dicts", "mappings"]))
    def set_edge_signals(self, texts, given):
        # The setter copies the sequence given (or its plain data, as dicts or other mappings):
        # later writes to the source do not show. The flat world gives its setter a new
        # sequence that nothing else holds.
        source = vezor.Slice_identity_IdEdgeSignal([identity.IdEdgeSignal(IdSql1=t) for t in texts])
        self.edges.IdEdgeSignals = {
            "object": source, "dicts": source.to_dict(),
            "mappings": [types.MappingProxyType(d) for d in source.to_dict()]}[given]
        source.append(identity.IdEdgeSignal(IdSql1="only in the source"))
        if texts:
            source[0].IdSql1 = "changed in the source"
        seq = v.Slice_identity_IdEdgeSignal_CTor()
        for t in texts:
            e = v.identity_IdEdgeSignal_CTor()
            v.identity_IdEdgeSignal_IdSql1_Set(e, t)
            v.Slice_identity_IdEdgeSignal_append(seq, e)
            v.IncRef(e)
            v.DecRef(e)
        v.identity_IdStitchingModel_IdEdgeSignals_Set(self.edges_flat, seq)
        v.IncRef(seq)
        v.DecRef(seq)

    @rule(text=TEXT, kept=st.booleans())
    def edge_signal(self, text, kept):
        # An append through a fresh view of the field or through the view kept from the start:
        # both change the record, as an append through the flat getter's handle does.
        signal = identity.IdEdgeSignal(IdSql1=text)
        (self.kept if kept else self.edges.IdEdgeSignals).append(signal)
        view = v.identity_IdStitchingModel_IdEdgeSignals_Get(self.edges_flat)
        flat_signal = v.identity_IdEdgeSignal_CTor()
        v.identity_IdEdgeSignal_IdSql1_Set(flat_signal, text)
        v.Slice_identity_IdEdgeSignal_append(view, flat_signal)
        for h in (view, flat_signal):
            v.IncRef(h)
            v.DecRef(h)

    @invariant()
    def both_worlds_agree(self):
        for obj, h in zip(self.objects, self.handles):
            assert len(obj) == v.Slice_int64_len(h)
            assert list(obj) == flat_list(h) == flat_list(obj.handle)
        view = v.identity_IdStitchingModel_IdEdgeSignals_Get(self.edges_flat)
        v.IncRef(view)
        flat_texts = []
        for i in range(v.Slice_identity_IdEdgeSignal_len(view)):
            e = v.Slice_identity_IdEdgeSignal_elem(view, i)
            flat_texts.append(v.identity_IdEdgeSignal_IdSql1_Get(e))
            v.IncRef(e)
            v.DecRef(e)
        v.DecRef(view)
        assert [e.IdSql1 for e in self.edges.IdEdgeSignals] == flat_texts
        assert self.edges.IdEdgeSignals.to_dict() == [
            {"ModelRef": {}, "IdSql1": t, "IdSql2": ""} for t in flat_texts]

    @invariant()
    def membership_agrees_with_a_list(self):
        for obj in self.objects:
            items = list(obj)
            for x in items + [12345]:
                assert (x in obj) == (x in items)
                assert obj.count(x) == items.count(x)
        signals = self.edges.IdEdgeSignals
        texts = [e.IdSql1 for e in signals]
        for t in texts + ["never there"]:
            assert (identity.IdEdgeSignal(IdSql1=t) in signals) == (t in texts)

    def teardown(self):
        self.objects.clear()
        self.edges = self.kept = None
        for h in self.handles + [self.edges_flat]:
            v.DecRef(h)
        assert v.NumHandles() == self.start


# Bounds around and far beyond every edge of a sequence of 4, for each method that takes one.
BOUNDS = [None, -(2**70), -(2**63), -6, -5, -4, -3, -1, 0, 1, 3, 4, 5, 6, 2**63 - 1, 2**70]


@pytest.mark.parametrize("items", [[], [7], [1, 7, 1, 7]], ids=len)
def test_every_method_answers_as_a_lists_over_a_table_of_bounds(items):
    s = vezor.Slice_int64(items)
    for x, a, b in itertools.product([1, 7, 9], BOUNDS, BOUNDS):
        args = [x] + [bound for bound in (a, b) if bound is not None] if a is not None or b is None else None
        if args is not None:
            assert answer(s, "index", *args) == answer(items, "index", *args), args
        for step in (None, 1, 2, -1, -3):
            assert answer(s, "__getitem__", slice(a, b, step)) == answer(items, "__getitem__", slice(a, b, step))
    for i in BOUNDS[1:]:
        assert answer(s, "__getitem__", i) == answer(items, "__getitem__", i), i
        t, copied = vezor.Slice_int64(items), list(items)
        assert answer(t, "__setitem__", i, 5) == answer(copied, "__setitem__", i, 5) and t == copied, i
    assert [answer(s, "count", x) for x in (1, 7, 9)] == [items.count(x) for x in (1, 7, 9)]


TestSideBySide = SideBySide.TestCase
TestSideBySide.settings = settings(max_examples=150, stateful_step_count=30, deadline=None)


# ---- JSON, exclude_defaults and the schema against a model of them in plain Python: json.dumps
# of to_dict is what to_json must write; the model's exclude_defaults strips the empty values
# ('', 0, None, [] and the dicts left empty) from to_dict's output; the schema must take every
# to_dict and refuse whatever from_dict refuses.
import collections.abc
import json
import math

import jsonschema
import pytest
from hypothesis import given

from vezor import base, features

SUBMODULES = [vezor.zel, vezor.base, vezor.features, vezor.identity, vezor.sources]
RECORDS = [c for m in SUBMODULES for c in (getattr(m, n) for n in m.__all__)
           if isinstance(c, type) and hasattr(c, "json_schema")]
SEQUENCES = sorted({getattr(vezor, n) for n in vezor.__all__ if n.startswith("Slice_")}, key=lambda c: c.__name__)
# Texts with what JSON escapes: quotes, backslashes, control characters, DEL, non-ASCII and
# characters beyond the BMP (a surrogate pair in JSON).
# Long enough to be written a word at a time, with an escape anywhere in a word or its tail.
ANY_TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=5) | \
    st.sampled_from(['"\\\n\t\x7f\x01', "é€😀", "a\u2028b"]) | \
    st.builds("{}{}{}".format, st.text("ab ", max_size=17), st.sampled_from('"\\\x1f\x7fé😀'),
              st.text("ab ", max_size=9))


def elem_class(seq_cls):
    return type(seq_cls([{}])[0])


def plain_data(cls, depth=0):
    """Plain data of a record class as to_dict gives it, some keys left out."""
    values = {}
    for f in vezor.fields(cls):
        if f.type is str:
            values[f.name] = ANY_TEXT
        elif f.type is int:
            values[f.name] = st.sampled_from([0, -(2**63), 2**63 - 1]) | INT64
        elif hasattr(f.type, "subslice"):
            values[f.name] = st.lists(plain_data(elem_class(f.type), depth + 1), max_size=0 if depth > 1 else 3)
        elif hasattr(f.type, "json_schema"):
            values[f.name] = plain_data(f.type, depth + 1)
        else:
            values[f.name] = st.none()  # a reference field: only the empty one has plain data
    return st.fixed_dictionaries({}, optional=values)


def without_defaults(d):
    """The model of exclude_defaults over to_dict's output."""
    if isinstance(d, list):
        return [without_defaults(x) for x in d]
    if not isinstance(d, dict):
        return d
    out = {}
    for k, v in d.items():
        v = without_defaults(v)
        if v not in ("", 0, None, [], {}) or isinstance(v, float):
            out[k] = v
    return out


def validator(cls):
    schema = cls.json_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_json_and_plain_forms_agree_with_the_model(cls, data):
    start = v.NumHandles()
    x = cls.from_dict(data.draw(plain_data(cls)))
    full = x.to_dict()
    sparse = x.to_dict(exclude_defaults=True)
    assert sparse == without_defaults(full)
    for indent in (None, 0, 2, "\t"):
        for exclude in (False, True):
            assert x.to_json(indent, exclude_defaults=exclude) == json.dumps(sparse if exclude else full,
                                                                             indent=indent)
    text = x.to_json()
    assert cls.from_json(text) == x and cls.from_json(text.encode()) == x
    assert cls.from_dict(sparse) == x and cls.from_json(x.to_json(exclude_defaults=True)) == x
    schema = validator(cls)
    schema.validate(full)
    schema.validate(sparse)
    assert [f.name for f in vezor.fields(cls)] == list(cls.__match_args__) == list(full)
    del x
    assert v.NumHandles() == start


# Values that do not fit somewhere: every one is put at a random place of good plain data.
BAD_LEAVES = st.sampled_from([None, True, 1.5, 1, -1, 2**63, -(2**63) - 1, "", "a\0b", "\ud800", [], [1], {},
                              {"Unknown": 1}, "x"])


def loose(cls, depth=0):
    """Plain data of cls with wrong values and unknown keys mixed in."""
    good = plain_data(cls, depth)
    fields = {f.name: f.type for f in vezor.fields(cls)}  # not the defaults, which hold handles

    def spoil(draw_data):
        d, draw = draw_data
        if fields and draw(st.booleans()):
            name = draw(st.sampled_from(sorted(fields)))
            t = fields[name]
            if hasattr(t, "subslice") and draw(st.booleans()):
                d[name] = draw(st.lists(loose(elem_class(t), depth + 1) | BAD_LEAVES, max_size=2))
            elif hasattr(t, "json_schema") and not hasattr(t, "subslice") and draw(st.booleans()):
                d[name] = draw(loose(t, depth + 1))
            else:
                d[name] = draw(BAD_LEAVES)
        if draw(st.integers(0, 9)) == 0:
            d["Unknown"] = 1
        return d

    return st.builds(lambda d, dd: spoil((d, dd.draw)), good, st.data()) if depth < 2 else good


@pytest.mark.parametrize("cls", [c for c in RECORDS if vezor.fields(c)], ids=lambda c: c.__name__)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_schema_refuses_what_from_dict_refuses(cls, data):
    d = data.draw(loose(cls))
    start = v.NumHandles()
    try:
        cls.from_dict(d)
        taken = True
    except (TypeError, ValueError, OverflowError):
        taken = False
    assert v.NumHandles() == start
    if validator(cls).is_valid(d):
        assert taken, d


def test_schema_refuses_a_table_of_values_that_from_dict_refuses():
    cases = [
        (base.ZelMaterial, {"Name": 3}), (base.ZelMaterial, {"SeqNo": "1"}), (base.ZelMaterial, {"SeqNo": 2**63}),
        (base.ZelMaterial, {"Title": "x"}), (base.ZelMaterial, {"Name": "a\0b"}),
        (base.ZelMaterial, {"Name": "\ud800"}), (base.ZelMaterial, {"Name": "a\udc7f"}),
        (base.ZelMaterial, {"Model": 1}),
        (identity.IdEdgeSignal, {"ModelRef": {"x": 1}}), (identity.IdEdgeSignal, {"ModelRef": []}),
        (features.FeatureTableBuildSpec, {"Features": [{"TableVar": 1}]}),
        (features.FeatureTableBuildSpec, {"Features": {"TableVar": "a"}}),
        (features.FeatureTableBuildSpec, {"Features": "abc"}),
        (features.EntityFeaturesModel, {"IdStitcher": {"IdEdgeSignals": [{"IdSql3": ""}]}}),
    ]
    for cls, d in cases:
        with pytest.raises((TypeError, ValueError, OverflowError)):
            cls.from_dict(d)
        assert not validator(cls).is_valid(d), (cls, d)
    # A text that is not UTF-8 reads with surrogateescape: its plain form is taken both ways.
    odd = {"Name": "caf\udce9"}
    assert base.ZelMaterial.from_dict(odd).to_dict()["Name"] == odd["Name"]
    validator(base.ZelMaterial).validate(odd)


SCALARS = {
    "Slice_bool": st.booleans(), "Slice_string": ANY_TEXT,
    "Slice_float64": st.floats() | st.sampled_from([math.nan, math.inf, -0.0, 1e16, 5e-324]),
    "Slice_float32": st.floats(width=32),
}


@pytest.mark.parametrize("cls", SEQUENCES, ids=lambda c: c.__name__)
@settings(max_examples=25, deadline=None)
@given(data=st.data())
def test_sequences_in_json(cls, data):
    schema = cls.json_schema()
    items = schema["items"]
    if cls.__name__ in SCALARS:
        elem = SCALARS[cls.__name__]
    elif "$ref" in items:
        elem = plain_data(elem_class(cls))
    else:
        elem = st.integers(items["minimum"], items["maximum"])
    s = cls(data.draw(st.lists(elem, max_size=4)))
    plain = s.to_dict()
    for indent in (None, 1):
        for exclude in (False, True):
            assert s.to_json(indent=indent, exclude_defaults=exclude) == json.dumps(
                s.to_dict(exclude_defaults=exclude), indent=indent)
    assert json.dumps(s.to_dict(exclude_defaults=True)) == json.dumps(without_defaults(plain))  # nan-safe
    back = cls.from_json(s.to_json())
    assert back == s or any(isinstance(x, float) and math.isnan(x) for x in plain)
    validator(cls).validate(plain)
    assert isinstance(s, collections.abc.Sequence)


def test_from_json_errors_name_the_place_and_make_nothing():
    start = v.NumHandles()
    cases = [
        ('{"Features": [{"TableVar": "a"}, {"TableVar": 1}]}', TypeError, "Features[1].TableVar"),
        ('{"Features": [{"TableVar": "a"}', json.JSONDecodeError, "line 1 column 32 (char 31)"),
        (b'{"Features": [{"Value": "\\u0000"}]}', ValueError, "Features[0].Value"),
        ("[]", TypeError, "dict"),
        ('{"Feature": []}', TypeError, "'Feature'"),
        ("", json.JSONDecodeError, "char 0"),
    ]
    for text, exc, words in cases:
        with pytest.raises(exc) as info:
            features.FeatureTableBuildSpec.from_json(text)
        assert words in str(info.value)
    with pytest.raises(TypeError):
        features.FeatureTableBuildSpec.from_json(3)
    with pytest.raises(TypeError):
        base.ZelMaterial().to_json(indent=[2])
    assert v.NumHandles() == start


def test_fields_give_name_type_and_the_value_in_a_new_record():
    for cls in RECORDS:
        new = cls()
        for f in vezor.fields(cls):
            got = getattr(new, f.name)
            assert got == f.default and type(f.default) in (type(got), type(None))
            assert got is None or isinstance(got, f.type)
        assert vezor.fields(new) == vezor.fields(cls)
    with pytest.raises(TypeError):
        vezor.fields(vezor.Slice_int64)
    with pytest.raises(TypeError):
        vezor.fields(base.IZelModel)


@pytest.mark.skipif(sys.version_info < (3, 10), reason="match needs Python 3.10")
def test_match_by_keyword_and_position():
    code = (
        "def kind(x):\n"
        "    match x:\n"
        "        case ZelMaterial(_, name, None, 3): return 'third ' + name\n"
        "        case ZelMaterial(Name=name): return 'named ' + name\n"
        "        case IdEdgeSignal(_, sql1): return sql1\n"
    )
    scope = {"ZelMaterial": base.ZelMaterial, "IdEdgeSignal": identity.IdEdgeSignal}
    exec(code, scope)
    assert scope["kind"](base.ZelMaterial(Name="a", SeqNo=3)) == "third a"
    assert scope["kind"](base.ZelMaterial(Name="b")) == "named b"
    assert scope["kind"](identity.IdEdgeSignal(IdSql1="q")) == "q"
