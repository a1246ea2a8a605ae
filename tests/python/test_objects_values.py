"""Records and sequences of vezor as values: equality, deep copies, plain data, pickle and repr,
and the defects a review found in the conversions of values (crashes, half-done extends,
messages)."""
import collections.abc
import concurrent.futures
import copy
import ctypes
import gc
import io
import json
import multiprocessing
import os
import pickle
import pickletools
import sys
import types

import pytest

import _vezor as v
import vezor
from vezor import base, features, identity, pongo2, zel
from vezor.base import ZelMaterial
from vezor.features import (EntityFeaturesModel, FeatureIdentifierDeclaration, FeatureTableBuildSpec,
                            TableVarDeclaration)
from vezor.identity import IdEdgeSignal, IdStitchingModel, IdStitchingModelInput


# The C interface stores any bytes as a text; the flat functions of Python cannot write ones
# that are not UTF-8.
LIB = ctypes.CDLL(v.__file__)
LIB.base_ZelMaterial_Name_Set.argtypes = [ctypes.c_longlong, ctypes.c_char_p]
LIB.base_ZelMaterial_Name_Get.argtypes = [ctypes.c_longlong]
LIB.base_ZelMaterial_Name_Get.restype = ctypes.c_void_p
LIB.Slice_string_append.argtypes = [ctypes.c_longlong, ctypes.c_char_p]
LIB.Slice_string_elem.argtypes = [ctypes.c_longlong, ctypes.c_longlong]
LIB.Slice_string_elem.restype = ctypes.c_void_p
LIB.free = ctypes.CDLL(None).free
LIB.free.argtypes = [ctypes.c_void_p]


def stored(getter, *args):
    """The bytes of a text as the library holds it."""
    p = getter(*args)
    try:
        return ctypes.string_at(p)
    finally:
        LIB.free(p)


def model(n=3):
    """An entity-features model with a stitcher of n inputs and n edge signals."""
    return EntityFeaturesModel(IdStitcher=IdStitchingModel(
        Inputs=[IdStitchingModelInput(IdSql=f"select id from t{i}") for i in range(n)],
        IdEdgeSignals=[{"IdSql1": f"a{i}.id", "IdSql2": f"b{i}.id"} for i in range(n)]))


def table(n=3):
    return FeatureTableBuildSpec(Features=[
        FeatureIdentifierDeclaration(TableVar=f"t{i}", Description="d", Filter=f"x > {i}", Value="v")
        for i in range(n)])


# ---- Equality


def test_records_compare_by_value_at_any_depth(no_new_handles):
    a, b = model(), model()
    assert a == b and not a != b and a.handle != b.handle
    b.IdStitcher.IdEdgeSignals[2].IdSql2 = "changed"
    assert a != b
    assert table().Features[0] == table().Features[0]
    assert FeatureIdentifierDeclaration(TableVar="t") != TableVarDeclaration(TableVar="t")
    assert ZelMaterial(SeqNo=1) != ZelMaterial(SeqNo=2) and ZelMaterial() == ZelMaterial()
    assert ZelMaterial() != "ZelMaterial()" and base.ZelContext() == base.ZelContext()


def test_records_and_sequences_are_unhashable():
    for value in (ZelMaterial(), base.ZelContext(), model().IdStitcher, vezor.Slice_int64()):
        with pytest.raises(TypeError, match="unhashable"):
            hash(value)
        assert type(value).__hash__ is None


def test_record_sequences_compare_and_search_by_value(no_new_handles):
    t = table()
    feats = t.Features
    assert feats == list(feats) and feats == table().Features and feats != table(2).Features
    last = FeatureIdentifierDeclaration(TableVar="t2", Description="d", Filter="x > 2", Value="v")
    assert last in feats and feats.index(last) == 2 and feats.count(last) == 1
    assert FeatureIdentifierDeclaration(TableVar="t9") not in feats
    with pytest.raises(ValueError, match="is not in Slice_features_FeatureIdentifierDeclaration"):
        feats.index(FeatureIdentifierDeclaration(TableVar="t9"))
    assert feats.index(feats[1], 1) == 1
    with pytest.raises(ValueError):
        feats.index(feats[0], 1)


def test_in_looks_at_every_element_to_the_last():
    for items in ([7], [1, 7], [1, 2, 7]):
        s = vezor.Slice_int64(items)
        assert 7 in s and s.index(7) == len(items) - 1
    assert "z" in vezor.Slice_string(["a", "z"]) and 3 not in vezor.Slice_int64([1, 2])


# ---- Copies


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda x: x.copy()],
                         ids=["copy", "deepcopy", "method"])
def test_copies_are_deep_and_independent(how, no_new_handles):
    m = model()
    c = how(m)
    assert type(c) is EntityFeaturesModel and c == m and c.handle != m.handle
    c.IdStitcher.Inputs[0].IdSql = "changed in the copy"
    c.IdStitcher.IdEdgeSignals.append(IdEdgeSignal())
    m.IdStitcher.Inputs.append(IdStitchingModelInput())
    assert m.IdStitcher.Inputs[0].IdSql == "select id from t0" and len(m.IdStitcher.IdEdgeSignals) == 3
    assert len(c.IdStitcher.Inputs) == 3
    s = vezor.Slice_string(["a"])
    t = how(s)
    t.append("b")
    assert s == ["a"] and t == ["a", "b"]
    view = m.IdStitcher.Inputs  # a copy of a view is a value of its own as well
    vc = how(view)
    vc[0].IdSql = "x"
    assert m.IdStitcher.Inputs[0].IdSql == "select id from t0"


def test_copy_with_changes_replaces_fields(no_new_handles):
    m = ZelMaterial(Name="daily", SeqNo=3)
    c = m.copy(SeqNo=4)
    assert (c.Name, c.SeqNo, m.SeqNo) == ("daily", 4, 3)
    e = model().copy(IdStitcher={"Inputs": [{"IdSql": "only"}]})
    assert e.IdStitcher.to_dict()["Inputs"] == [{"Model": None, "IdSql": "only"}]
    with pytest.raises(TypeError, match="ZelMaterial has no field 'Nmae'"):
        m.copy(Nmae="x")
    with pytest.raises(TypeError, match="^SeqNo: expected int, got str$"):
        m.copy(SeqNo="4")
    with pytest.raises(TypeError, match="no keyword arguments"):
        vezor.Slice_int64().copy(x=1)


# ---- Plain data


def test_to_dict_gives_plain_data_in_field_order(no_new_handles):
    d = FeatureIdentifierDeclaration(TableVar="t", Value="v").to_dict()
    assert list(d) == ["TableVar", "Description", "Filter", "Value"] and d["Value"] == "v"
    assert ZelMaterial(Name="n", SeqNo=2).to_dict() == {"Model": None, "Name": "n", "IZelContext": None,
                                                         "SeqNo": 2}
    assert base.ZelContext().to_dict() == {}
    m = model(1)
    assert m.to_dict() == {"Inputs": [], "IdStitcher": {
        "Inputs": [{"Model": None, "IdSql": "select id from t0"}],
        "IdEdgeSignals": [{"ModelRef": {}, "IdSql1": "a0.id", "IdSql2": "b0.id"}]}}
    assert vezor.Slice_float64([0.5]).to_dict() == [0.5] and vezor.Slice_bool([1]).to_dict() == [True]
    assert m.IdStitcher.Inputs.to_dict() == [{"Model": None, "IdSql": "select id from t0"}]


def test_texts_of_every_length_go_to_plain_data(no_new_handles):
    # ASCII is told apart a word at a time: a character outside it anywhere in a word or in the
    # bytes after the last whole word, in texts around the word size.
    texts = ["x" * n for n in range(20)]
    texts += ["x" * i + c + "y" * (n - i) for n in range(18) for i in range(n + 1) for c in "\x7fé\U0001F600"]
    decls = vezor.Slice_features_FeatureIdentifierDeclaration([{"Value": t} for t in texts])
    assert [d["Value"] for d in decls.to_dict()] == texts
    m = ZelMaterial()
    for raw in (b"caf\xe9", b"abcdefgh\xff", b"\x80"):
        LIB.base_ZelMaterial_Name_Set(m.handle, raw)
        assert m.to_dict()["Name"] == raw.decode("utf-8", "surrogateescape")


@pytest.mark.parametrize("make", [model, table, lambda: ZelMaterial(Name="ünï", SeqNo=-(2**63))])
def test_from_dict_reads_back_to_dict_also_through_json(make, no_new_handles):
    x = make()
    T = type(x)
    assert T.from_dict(x.to_dict()) == x
    assert T.from_dict(json.loads(json.dumps(x.to_dict()))) == x


def test_sequences_go_to_lists_and_back(no_new_handles):
    s = vezor.Slice_int32.from_dict([1, 2])
    assert type(s) is vezor.Slice_int32 and s.to_dict() == [1, 2]
    r = model().IdStitcher.IdEdgeSignals
    assert vezor.Slice_identity_IdEdgeSignal.from_dict(r.to_dict()) == r


def test_constructors_and_setters_take_plain_data_mixed_with_objects(no_new_handles):
    t = FeatureTableBuildSpec(Features=[{"TableVar": "a"}, FeatureIdentifierDeclaration(TableVar="b")])
    assert [f.TableVar for f in t.Features] == ["a", "b"]
    t.Features = (FeatureIdentifierDeclaration(TableVar=x) for x in "cd")  # any iterable
    assert [f.TableVar for f in t.Features] == ["c", "d"]
    m = EntityFeaturesModel()
    m.IdStitcher = {"IdEdgeSignals": [{"IdSql1": "x", "ModelRef": {}}]}
    assert m.IdStitcher.IdEdgeSignals[0].IdSql1 == "x"
    m.IdStitcher.IdEdgeSignals[0] = {"IdSql2": "y"}
    m.IdStitcher.IdEdgeSignals.append({"IdSql1": "z"})
    assert m.IdStitcher.IdEdgeSignals.to_dict() == [{"ModelRef": {}, "IdSql1": "", "IdSql2": "y"},
                                                    {"ModelRef": {}, "IdSql1": "z", "IdSql2": ""}]
    assert vezor.Slice_byte(b"ab") == [97, 98]


@pytest.mark.parametrize("call,error,message", [
    (lambda: FeatureTableBuildSpec(Features=[{"TableVar": "a"}, {"TableVar": 1}]),
     TypeError, r"^Features\[1\]\.TableVar: expected str, got int$"),
    (lambda: FeatureTableBuildSpec.from_dict({"Features": [{}, {"Nope": "x"}]}),
     TypeError, r"^Features\[1\]: FeatureIdentifierDeclaration has no field 'Nope'$"),
    (lambda: FeatureTableBuildSpec.from_dict({"Feature": []}),
     TypeError, r"^FeatureTableBuildSpec has no field 'Feature'$"),
    (lambda: EntityFeaturesModel.from_dict({"IdStitcher": {"IdEdgeSignals": [{"IdSql1": "a\0"}]}}),
     ValueError, r"^IdStitcher\.IdEdgeSignals\[0\]\.IdSql1: embedded null character$"),
    (lambda: EntityFeaturesModel.from_dict({"IdStitcher": {"Inputs": "abc"}}),
     TypeError, r"^IdStitcher\.Inputs: expected vezor\.Slice_identity_IdStitchingModelInput or list, got str$"),
    (lambda: EntityFeaturesModel(IdStitcher={"Inputs": [{"Model": ZelMaterial()}]}),
     TypeError, r"^IdStitcher\.Inputs\[0\]\.Model: expected vezor\.base\.IZelModel or None, "
                r"got vezor\.base\.ZelMaterial$"),
    (lambda: ZelMaterial.from_dict({"SeqNo": 2**63}), OverflowError, r"^SeqNo: .*out of range for int64"),
    (lambda: ZelMaterial.from_dict({"Name": "\ud800"}), ValueError, r"^Name: .*surrogates not allowed"),
    (lambda: ZelMaterial.from_dict([("Name", "x")]), TypeError, r"^expected dict, got list$"),
    (lambda: vezor.Slice_uint8.from_dict([1, 256]), OverflowError, r"^\[1\]: 256 is out of range for byte \(0\.\.255\)$"),
    (lambda: vezor.Slice_float64([0.5, 10**400]), OverflowError, r"^\[1\]: int too large to convert to float$"),
], ids=["text", "unknown key", "unknown top key", "nul", "str for a list", "reference",
        "overflow", "surrogate", "not a dict", "element", "float"])
def test_plain_data_errors_name_the_path_and_leave_no_handle(call, error, message, no_new_handles):
    with pytest.raises(error, match=message):
        call()


def test_a_failed_setter_changes_nothing(no_new_handles):
    m = model(1)
    before = m.to_dict()
    with pytest.raises(TypeError, match=r"^IdStitcher\.IdEdgeSignals\[1\]\.IdSql2"):
        m.IdStitcher = {"IdEdgeSignals": [{"IdSql1": "ok"}, {"IdSql2": 5}]}
    with pytest.raises(TypeError):
        m.IdStitcher.Inputs = [{"IdSql": "ok"}, {"IdSql": None}]
    assert m.to_dict() == before


# ---- Pickle


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_by_value_with_every_protocol(protocol, no_new_handles):
    for x in (model(), table(), ZelMaterial(Name="n", SeqNo=5), vezor.Slice_float32([0.5, 2]),
              vezor.Slice_string(["a"]), base.ZelContext()):
        y = pickle.loads(pickle.dumps(x, protocol))
        assert type(y) is type(x) and y == x and y.handle != x.handle


def _grow_in_a_worker(m):
    before = v.NumHandles()
    m.IdStitcher.Inputs.append(IdStitchingModelInput(IdSql="added in the worker"))
    m.IdStitcher.IdEdgeSignals[0].IdSql1 = "changed in the worker"
    return m, before


def test_a_model_goes_to_a_spawned_worker_and_back(no_new_handles):
    m = model()
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        back, worker_handles = pool.submit(_grow_in_a_worker, m).result(timeout=120)
        assert worker_handles == 1  # the model that arrived, and nothing else
        assert pool.submit(v.NumHandles).result(timeout=60) == 0  # all of it released there
    assert m.IdStitcher.Inputs[-1].IdSql == "select id from t2"  # the sender's model is unchanged
    assert back.IdStitcher.Inputs[-1].IdSql == "added in the worker"
    assert back.IdStitcher.IdEdgeSignals[0].IdSql1 == "changed in the worker"
    assert back.copy(IdStitcher=m.IdStitcher) == m
    del back


# ---- repr


def test_repr_reads_back(no_new_handles):
    names = {**vars(base), **vars(features), **vars(identity), **vars(zel), **vars(vezor)}
    for x in (model(), table(), ZelMaterial(Name="daily", SeqNo=3), ZelMaterial(Name="it's \"q\"\n"),
              base.ZelContext(), vezor.Slice_int64([1, -2]), vezor.Slice_float64([0.1, float("inf")]),
              model().IdStitcher.Inputs, vezor.Slice_bool([True])):
        assert eval(repr(x), {"inf": float("inf"), **names}) == x
    assert repr(ZelMaterial(Name="daily", SeqNo=3)) == "ZelMaterial(Name='daily', SeqNo=3)"
    assert repr(model(1)) == (
        "EntityFeaturesModel(IdStitcher=IdStitchingModel(Inputs=[IdStitchingModelInput("
        "IdSql='select id from t0')], IdEdgeSignals=[IdEdgeSignal(IdSql1='a0.id', IdSql2='b0.id')]))")


def test_repr_of_nan_and_inf_evaluates_and_a_float_equals_its_copy(no_new_handles):
    nan, inf = float("nan"), float("inf")
    for S in (vezor.Slice_float64, vezor.Slice_float32):
        s = S([1.5, nan, inf, -inf])
        assert repr(s) == f"{S.__name__}([1.5, float('nan'), float('inf'), float('-inf')])"
        back = eval(repr(s), vars(vezor))
        # A float is equal to one of the same bits, as a list's element is equal to itself.
        for other in (back, s.copy(), copy.deepcopy(s), pickle.loads(pickle.dumps(s)), list(s)):
            assert s == other and not s != other
        assert nan in s and s.index(nan) == 1 and s.count(nan) == 1 and s.count(inf) == 1
        assert s != S([1.5, -nan, inf, -inf]) and S([0.0]) == S([-0.0])


# ---- What a review found


class Shrinks:
    """An element whose conversion empties the list it came from."""

    def __init__(self, victim, value):
        self.victim, self.value = victim, value

    def __index__(self):
        self.victim.clear()
        return self.value

    def __float__(self):
        self.victim.clear()
        return float(self.value)

    def __bool__(self):
        self.victim.clear()
        return True


def shrinking(n):
    """A list of n elements whose first empties the list when it is converted."""
    items = [Shrinks(None, 1)] + list(range(2, n + 1))
    items[0].victim = items
    return items


@pytest.mark.parametrize("S", [vezor.Slice_int64, vezor.Slice_float64, vezor.Slice_bool])
def test_conversions_that_change_the_list_given_do_not_crash(S, no_new_handles):
    s = S(shrinking(50))  # the elements are converted from a list of their own
    assert len(s) == 50
    s.extend(shrinking(3))
    assert len(s) == 53 and s[50] == S([1])[0]


def test_a_dict_changed_while_it_is_converted_is_read_as_given(run_child):
    # Converting Inputs empties the dict, which held the only reference to IdStitcher's dict:
    # the conversion reads every value of the dict before it converts any. Keys as to_dict
    # makes them (the fields' own names, in field order) and others (reversed, or made by
    # json) take different ways; under the debug allocator a freed value does not go unseen.
    code = ("import json, vezor.features as f\n"
            "class Clears:\n"
            "    def __init__(self, victim): self.victim = victim\n"
            "    def __iter__(self):\n"
            "        self.victim.clear()\n"
            "        return iter([{'IdSql': 'kept'}])\n"
            "def given(order):\n"
            "    d = {'Inputs': None, 'IdStitcher': {'Inputs': [{'IdSql': 's'}]}}\n"
            "    if order == 'json': d = json.loads(json.dumps(d))\n"
            "    if order == 'reversed': d = dict(reversed(list(d.items())))\n"
            "    d['Inputs'] = Clears(d)\n"
            "    return d\n"
            "for order in ('fields', 'reversed', 'json'):\n"
            "    m = f.EntityFeaturesModel.from_dict(given(order))\n"
            "    assert m.to_dict() == {'Inputs': [{'Model': None, 'IdSql': 'kept'}], 'IdStitcher': {\n"
            "        'Inputs': [{'Model': None, 'IdSql': 's'}], 'IdEdgeSignals': []}}, (order, m)\n"
            "print('ok')\n")
    env = {"PYTHONMALLOC": "debug"}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    r = run_child(code, env=env)
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr


class KeyThatRefills(str):
    """A key equal to its text that, once armed, refills the dict when a lookup compares it."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        if self.refill:
            self.refill, refill = None, self.refill
            refill()
        return str.__eq__(self, other)


def test_a_dict_is_read_once_whatever_the_order_of_its_keys():
    # Looked up field by field, the dict would give TableVar before the refill and Value after
    # it: a record from two states of the dict. Read once, it is the dict as it was given.
    value = KeyThatRefills("Value")
    d = {"TableVar": "t1", value: "v1"}
    value.refill = lambda: d.update({"TableVar": "t2", value: "v2"})
    got = FeatureIdentifierDeclaration.from_dict(d).to_dict()
    assert (got["TableVar"], got["Value"]) in {("t1", "v1"), ("t2", "v2")}
    with pytest.raises(TypeError, match="FeatureIdentifierDeclaration has no field 'Other'"):
        FeatureIdentifierDeclaration.from_dict({"Value": "v", "Other": 1, "TableVar": "t"})


def during_collections(change, operation):
    """operation() with change() run at the k-th garbage collection it causes, for k = 1, 2, ...;
    yields (whether change ran during the operation, the result)."""
    for k in range(1, 16):
        seen, held = [0], []

        def callback(phase, info):
            if phase == "start":
                seen[0] += 1
                if seen[0] == k:
                    change()
            else:
                # The free lists of dicts and lists used up again (a collection refills them),
                # so that every new one counts towards the next collection.
                held.append([{} for _ in range(100)] + [[] for _ in range(100)])

        callback("stop", None)
        threshold = gc.get_threshold()
        gc.callbacks.append(callback)
        gc.set_threshold(1)  # a collection at every second allocation that counts
        try:
            result = operation()
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(callback)
        yield seen[0] >= k, result


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from CPython 3.12 on a collection runs between bytecodes, never inside these operations")
@pytest.mark.parametrize("op", [lambda x: x.to_dict(), lambda x: pickle.loads(pickle.dumps(x)).to_dict()],
                         ids=["to_dict", "pickle"])
@pytest.mark.parametrize("make,field", [(table, "Features"), (lambda n: model(n).IdStitcher, "Inputs")],
                         ids=["table", "stitcher"])
def test_a_finalizer_that_shortens_a_field_midway_leaves_one_state(op, make, field, no_new_handles):
    # Python code that runs in the middle of an operation (here a garbage-collector callback,
    # as a finalizer would) replaces the sequence being read with a shorter one: the
    # operation reads the value as it was before or after, never fails on a vanished element.
    # (Copies, == and repr run no Python code on the way.)
    x, longer, shorter = make(6), getattr(make(6), field), getattr(make(1), field)
    states = [op(x)]
    setattr(x, field, shorter)
    states.append(op(x))
    setattr(x, field, longer)
    ran = 0
    for changed, got in during_collections(lambda: setattr(x, field, shorter), lambda: op(x)):
        assert got in states
        ran += changed
        setattr(x, field, longer)
    assert ran


class ShortensOnCompare:
    """Equal to nothing; its first comparison replaces a record's field with a shorter one."""

    def __init__(self, record, field, shorter):
        self.record, self.field, self.shorter, self.compared = record, field, shorter, 0

    def __eq__(self, other):
        if not self.compared:
            setattr(self.record, self.field, self.shorter)
        self.compared += 1
        return False


@pytest.mark.parametrize("search", [lambda s, x: x in s, lambda s, x: s.count(x),
                                    lambda s, x: pytest.raises(ValueError, s.index, x)],
                         ids=["in", "count", "index"])
def test_a_search_goes_through_the_sequence_as_it_was_when_it_began(search, no_new_handles):
    t = table(6)
    probe = ShortensOnCompare(t, "Features", table(1).Features)
    search(t.Features, probe)
    assert probe.compared == 6 and len(t.Features) == 1


def test_extend_is_all_or_nothing_for_what_the_library_refuses(no_new_handles):
    s = vezor.Slice_string(["kept"])
    with pytest.raises(ValueError, match=r"^\[1\]: text of 1073741824 bytes is too long"):
        s.extend(["fine", "x" * 2**30])
    assert s == ["kept"]
    decls = vezor.Slice_features_FeatureIdentifierDeclaration()
    gone = FeatureIdentifierDeclaration(TableVar="released")
    v.DecRef(gone.handle)  # its count taken away through the flat functions
    with pytest.raises(ValueError, match=r"^\[1\]: handle \d+ is not registered"):
        decls.extend([FeatureIdentifierDeclaration(TableVar="fine"), gone])
    assert len(decls) == 0
    v.IncRef(gone.handle)  # unknown now: the object's own release at the end finds nothing


def test_a_constructor_given_a_sequence_of_its_class_makes_a_new_one(no_new_handles):
    s = vezor.Slice_int64([1, 2])
    t = vezor.Slice_int64(s)
    assert t == s and t.handle != s.handle
    t[0] = 9
    t.append(3)
    s.append(4)
    assert s == [1, 2, 4] and t == [9, 2, 3]
    r = vezor.Slice_identity_IdEdgeSignal([IdEdgeSignal(IdSql1="a")])
    r2 = vezor.Slice_identity_IdEdgeSignal(r)
    r2[0].IdSql1 = "b"
    assert r[0].IdSql1 == "a"


@pytest.mark.parametrize("handle", [0, -1, -(2**63), -(2**64), -(2**200)])
def test_from_handle_calls_every_value_below_one_nil(handle):
    with pytest.raises(ValueError, match=r"is nil; a vezor\.base\.ZelMaterial is needed"):
        ZelMaterial.from_handle(handle)
    with pytest.raises(ValueError, match=r"is not registered"):
        ZelMaterial.from_handle(2**64)


def test_messages_say_an_int():
    with pytest.raises(TypeError, match="projectFolder must be a str, not an int"):
        zel.LoadProject(1)
    with pytest.raises(TypeError, match="start must be an int, not a str"):
        vezor.Slice_int64().subslice("0", 1)
    with pytest.raises(TypeError, match="handle must be an int, not a float"):
        ZelMaterial.from_handle(1.0)


def test_import_is_clean_under_the_debug_allocator(run_child):
    # A docstring freed with another allocator family than the one that made it stops the
    # process under the debug allocator (a fault from CPython 3.13 on); dev mode adds its checks.
    code = ("import vezor, vezor.features as f\n"
            "m = f.FeatureTableBuildSpec(Features=[{'TableVar': 'a'}])\n"
            "assert eval(repr(m), vars(f)) == m\n"
            "print('ok')\n")
    env = {"PYTHONMALLOC": "debug", "PYTHONDEVMODE": "1"}
    if "ASAN_OPTIONS" in os.environ:
        # Under AddressSanitizer the interpreter's own blocks, which the debug allocator keeps
        # to the end of the process, are no leaks of this library.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    r = run_child(code, env=env)
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr


# ---- Pickles that name nothing but the package's classes


class OnlyVezor(pickle.Unpickler):
    """An allow-list unpickler: the classes of vezor (and the subclasses of them it is told of),
    nothing else."""

    def __init__(self, file, also=()):
        super().__init__(file)
        self.also = {f"{c.__module__}.{c.__qualname__}": c for c in also}

    def find_class(self, module, name):
        if f"{module}.{name}" in self.also:
            return self.also[f"{module}.{name}"]
        cls = super().find_class(module, name) if module.split(".")[0] == "vezor" else None
        if not isinstance(cls, type) or not cls.__module__.startswith("vezor"):
            raise pickle.UnpicklingError(f"{module}.{name} is not allowed")
        return cls


def safe_loads(data, *also):
    return OnlyVezor(io.BytesIO(data), also).load()


def globals_named(data):
    """The globals a pickle names (pickletools' view: GLOBAL, and STACK_GLOBAL's two strings)."""
    names, strings = set(), []
    for op, arg, _ in pickletools.genops(data):
        if op.name == "GLOBAL":
            names.add(arg.replace(" ", "."))
        elif op.name == "STACK_GLOBAL":
            names.add(".".join(strings[-2:]))
        elif isinstance(arg, str):
            strings.append(arg)
    return names


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_pickle_names_only_the_class_and_loads_through_an_allow_list(protocol, no_new_handles):
    for x in (model(), table(), table().Features, ZelMaterial(Name="n", SeqNo=5), base.ZelContext(),
              vezor.Slice_float32([0.5, 2]), vezor.Slice_string(["a"]), vezor.Slice_bool([True]),
              model().IdStitcher.IdEdgeSignals):
        data = pickle.dumps(x, protocol)
        assert {n.rsplit(".", 1)[0] for n in globals_named(data)} <= {"vezor", "vezor.base", "vezor.features",
                                                                      "vezor.identity"}, globals_named(data)
        y = safe_loads(data)
        assert type(y) is type(x) and y == x and y.handle != x.handle


def test_a_crafted_pickle_cannot_call_through_the_allow_list():
    # getattr(ZelMaterial, "from_handle")(1): what a pickle that named getattr could call.
    crafted = (b"\x80\x02cbuiltins\ngetattr\ncvezor.base\nZelMaterial\nX\x0b\x00\x00\x00from_handle"
               b"\x86R" b"K\x01\x85R.")
    with pytest.raises(pickle.UnpicklingError, match="builtins.getattr is not allowed"):
        safe_loads(crafted)
    # A dotted name reaches an attribute of the class: what is found must be a class.
    dotted = b"\x80\x04cvezor.base\nZelMaterial.from_handle\nK\x01\x85R."
    with pytest.raises(pickle.UnpicklingError, match="ZelMaterial.from_handle is not allowed"):
        safe_loads(dotted)
    # What the allow-list admits builds values and calls nothing else: a class called with
    # arguments, or given a state that is not its own, is refused like the constructor refuses.
    for data, error in [(b"\x80\x02cvezor.base\nZelMaterial\nK\x01\x85R.", TypeError),
                        (b"\x80\x02cvezor.base\nZelMaterial\n)\x81}X\x04\x00\x00\x00evilK\x01sb.", TypeError),
                        (b"\x80\x02cvezor\nSlice_int64\n)\x81X\x02\x00\x00\x00abb.", TypeError)]:
        with pytest.raises(error):
            safe_loads(data)


def test_texts_that_are_not_utf8_read_back_to_the_same_bytes(no_new_handles):
    raw = b"caf\xe9 \xff\xfe ok \xc3\xa9"
    shown = raw.decode("utf-8", "surrogateescape")  # 'caf\udce9 \udcff\udcfe ok é'
    m = ZelMaterial()
    LIB.base_ZelMaterial_Name_Set(m.handle, raw)
    s = vezor.Slice_string(["a"])
    LIB.Slice_string_append(s.handle, raw)
    names = vars(base)
    # Shown as surrogateescape does, everywhere a text becomes a str.
    assert m.Name == shown and m.to_dict()["Name"] == shown and repr(m) == f"ZelMaterial(Name={shown!r})"
    assert list(s) == ["a", shown] and s.to_dict() == ["a", shown] and shown in s and s.index(shown) == 1
    assert repr(s) == f"Slice_string(['a', {shown!r}])"
    # And every way back gives the same bytes.
    backs = [pickle.loads(pickle.dumps(m, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    backs += [eval(repr(m), names), ZelMaterial.from_dict(m.to_dict()), ZelMaterial(Name=m.Name), m.copy()]
    for y in backs:
        assert stored(LIB.base_ZelMaterial_Name_Get, y.handle) == raw and y == m
    for t in (pickle.loads(pickle.dumps(s)), eval(repr(s), vars(vezor)), vezor.Slice_string(list(s))):
        assert stored(LIB.Slice_string_elem, t.handle, 1) == raw and t == s
    # A surrogate that stands for no byte is still refused.
    with pytest.raises(ValueError, match=r"^Name: .*surrogates not allowed"):
        ZelMaterial(Name="\udc41")


# ---- Any mapping where a dict is taken


class Fields(collections.abc.Mapping):
    """A mapping that is no dict; it counts the reads through its own methods."""

    def __init__(self, **items):
        self.items_, self.reads = items, 0

    def __getitem__(self, key):
        self.reads += 1
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class Upper(dict):
    """A dict whose own __getitem__ gives what it stores, changed: a conversion must use it."""

    def __getitem__(self, key):
        return super().__getitem__(key).upper()

    def keys(self):
        return [k for k in super().keys() if not k.startswith("_")]


@pytest.mark.parametrize("mapping", [lambda **kw: types.MappingProxyType(kw), collections.OrderedDict,
                                     lambda **kw: Fields(**kw)], ids=["proxy", "ordered", "abc"])
def test_every_entry_point_takes_any_mapping(mapping, no_new_handles):
    want = FeatureIdentifierDeclaration(TableVar="t", Value="v")
    fields = dict(TableVar="t", Value="v")
    made = [FeatureIdentifierDeclaration.from_dict(mapping(**fields)),
            FeatureTableBuildSpec(Features=[mapping(**fields)]).Features[0],
            FeatureTableBuildSpec.from_dict(mapping(Features=[mapping(**fields)])).Features[0],
            vezor.Slice_features_FeatureIdentifierDeclaration([mapping(**fields)])[0],
            FeatureIdentifierDeclaration(**mapping(**fields)),
            FeatureIdentifierDeclaration().copy(**mapping(**fields))]
    t = FeatureTableBuildSpec()
    t.Features = [mapping(**fields)]
    t.Features.append(mapping(**fields))
    t.Features.extend([mapping(**fields)])
    t.Features[0] = mapping(**fields)
    made += list(t.Features)
    m = EntityFeaturesModel()
    m.IdStitcher = mapping(IdEdgeSignals=[mapping(IdSql1="a")])
    assert m.IdStitcher.IdEdgeSignals[0].IdSql1 == "a"
    assert all(x == want for x in made) and len(made) == 9
    with pytest.raises(TypeError, match=r"^Features\[0\]: FeatureIdentifierDeclaration has no field 'Nope'$"):
        FeatureTableBuildSpec(Features=[mapping(Nope=1)])
    with pytest.raises(TypeError, match=r"^Features: expected vezor\.Slice_features_Feature.* or list, got"):
        FeatureTableBuildSpec(Features=mapping(TableVar="t"))  # a mapping is no list of elements


def test_a_mapping_is_read_through_its_own_methods(no_new_handles):
    given = Fields(TableVar="t", Value="v")
    assert FeatureIdentifierDeclaration.from_dict(given).Value == "v" and given.reads == 2
    d = Upper(TableVar="t", _hidden=1)
    assert FeatureIdentifierDeclaration.from_dict(d) == FeatureIdentifierDeclaration(TableVar="T")
    t = FeatureTableBuildSpec(Features=[d])
    assert t.Features[0].TableVar == "T"


# ---- The caller's exceptions pass through as they are


class TwoArgs(Exception):
    def __init__(self, code, why):
        super().__init__(code, why)


def raising(error):
    """What raises error when a conversion calls it, by where it sits."""
    def gen():
        yield {"TableVar": "fine"}
        raise error

    class Index:
        def __index__(self):
            raise error

    class Truth:
        def __bool__(self):
            raise error

    class Floaty:
        def __float__(self):
            raise error

    class Broken(collections.abc.Mapping):
        def __getitem__(self, key):
            raise error

        def __iter__(self):
            return iter(["TableVar"])

        def __len__(self):
            return 1

    return [
        ("Features", lambda: FeatureTableBuildSpec(Features=gen())),
        ("", lambda: FeatureTableBuildSpec().Features.extend(gen())),  # no path to name
        ("SeqNo", lambda: ZelMaterial(SeqNo=Index())),
        ("[1]", lambda: vezor.Slice_int64([1, Index()])),
        ("[0]", lambda: vezor.Slice_bool([Truth()])),
        ("[0]", lambda: vezor.Slice_float64().extend([Floaty()])),
        ("Features[0]", lambda: FeatureTableBuildSpec.from_dict({"Features": [Broken()]})),
    ]


@pytest.mark.parametrize("error", [TwoArgs(7, "mine"), OSError(2, "gone", "f.txt"), TypeError("my own"),
                                   ValueError("mine too")], ids=lambda e: type(e).__name__)
def test_the_callers_exception_comes_back_untouched(error, no_new_handles):
    for path, call in raising(error):
        with pytest.raises(type(error)) as caught:
            call()
        e = caught.value
        assert e is error and e.args == error.args
        # The traceback reaches into the caller's code that raised it.
        assert any(tb.name in ("gen", "__index__", "__bool__", "__float__", "__getitem__")
                   for tb in caught.traceback), path
        if sys.version_info >= (3, 11) and path:
            assert e.__notes__ == [f"while vezor converted {path}"]
            del e.__notes__
        assert not hasattr(e, "__notes__")
        e.__traceback__ = None


def test_system_exit_and_keyboard_interrupt_are_never_wrapped(run_child):
    code = ("import sys, vezor\n"
            "def stop():\n"
            "    yield 1\n"
            "    raise KeyboardInterrupt\n"
            "try:\n"
            "    vezor.Slice_int64(stop())\n"
            "except KeyboardInterrupt as e:\n"
            "    assert not getattr(e, '__notes__', None) and e.args == ()\n"
            "def leave():\n"
            "    yield 1\n"
            "    sys.exit(3)\n"
            "vezor.Slice_int64(leave())\n")
    r = run_child(code)
    assert r.returncode == 3 and r.stderr == "", r.stderr


def test_messages_are_never_empty_and_name_the_value_as_others_do(no_new_handles):
    class NoRepr:
        def __repr__(self):
            raise RuntimeError("no repr")

        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

    with pytest.raises(TypeError, match=r"^ZelMaterial has no field <.*NoRepr object>$"):
        ZelMaterial.from_dict({NoRepr(): 1})
    with pytest.raises(TypeError, match=r"^ZelMaterial has no field <.*NoRepr object>$"):
        ZelMaterial.from_dict(types.MappingProxyType({NoRepr(): 1}))
    with pytest.raises(ValueError) as caught:
        vezor.Slice_int64([1]).index(NoRepr())
    assert str(caught.value)

    class BigNoRepr(int):
        def __repr__(self):
            raise RuntimeError("no repr")

    with pytest.raises(OverflowError, match=r"^SeqNo: <BigNoRepr object> is out of range for int64"):
        ZelMaterial(SeqNo=BigNoRepr(2**63))
    with pytest.raises(OverflowError, match=r"^SeqNo: 9223372036854775808 is out of range for int64 "
                                            r"\(-9223372036854775808\.\.9223372036854775807\)$"):
        ZelMaterial(SeqNo=2**63)


# ---- Subclasses in Python


class Daily(ZelMaterial):
    """Methods, a property, a class attribute and a __dict__ of its own."""

    kind = "daily"

    def label(self):
        return f"{self.kind}:{self.Name}"

    @property
    def next_seq(self):
        return self.SeqNo + 1


class Tagged(FeatureIdentifierDeclaration):
    """Slots, and an __init__ of another signature that sets fields through the base's."""

    __slots__ = ("tag", "unset")

    def __init__(self, tag, **fields):
        super().__init__(**fields)
        self.tag = tag


class Ints(vezor.Slice_int64):
    def total(self):
        return sum(self)


def test_records_subclass_with_methods_properties_and_attributes(no_new_handles):
    d = Daily(Name="n", SeqNo=3)
    d.note = ["kept"]
    assert (d.label(), d.next_seq, d.to_dict()["Name"]) == ("daily:n", 4, "n")
    assert isinstance(d, ZelMaterial) and repr(d) == "Daily(Name='n', SeqNo=3)"
    t = Tagged("x", TableVar="a")
    assert (t.tag, t.TableVar) == ("x", "a") and isinstance(t, features.TableVarDeclaration)
    assert repr(t) == "Tagged(TableVar='a')"
    with pytest.raises(AttributeError):
        t.other = 1  # slots only
    with pytest.raises(TypeError, match="no positional arguments"):
        Daily(1)
    for cls in (base.IZelModel, pongo2.Options):  # references stay final
        with pytest.raises(TypeError):
            type("Mine", (cls,), {})


def test_subclasses_keep_their_class_where_pythons_own_types_do(no_new_handles):
    d = Daily(Name="n", SeqNo=3)
    d.note = ["kept"]
    t = Tagged("x", TableVar="a")
    ways = [copy.copy, copy.deepcopy, lambda x: x.copy(), lambda x: safe_loads(pickle.dumps(x), Daily, Tagged)]
    # Protocols 0 and 1 have no way to make an object without calling the class.
    for how in ways + [lambda x: pickle.loads(pickle.dumps(x, 1))]:
        c = how(d)
        assert type(c) is Daily and c == d and c.handle != d.handle and c.note == ["kept"]
    for how in ways:
        u = how(t)
        assert type(u) is Tagged and u == t and u.tag == "x" and not hasattr(u, "unset")
    assert copy.copy(d).note is d.note and copy.deepcopy(d).note is not d.note
    loop = Daily()
    loop.me = loop  # deepcopy's memo: the copy refers to itself
    c = copy.deepcopy(loop)
    assert c.me is c
    loop.me = c.me = None
    assert type(d.copy(SeqNo=4)) is Daily and d.copy(SeqNo=4).SeqNo == 4
    assert type(Daily.from_dict({"Name": "m"})) is Daily and type(Tagged.from_dict({})) is Tagged
    assert type(Daily.from_handle(d.handle)) is Daily and type(ZelMaterial.from_handle(d.handle)) is ZelMaterial
    with pytest.raises(TypeError, match="is a vezor.base.ZelMaterial, not a Tagged"):
        Tagged.from_handle(d.handle)
    # A field holds a value of the field's class: the setter copies, a view is of that class.
    m = ZelMaterial()
    holder = FeatureTableBuildSpec(Features=[t])
    assert type(holder.Features[0]) is FeatureIdentifierDeclaration
    # == follows dataclasses: the same class and equal fields.
    assert d != ZelMaterial(Name="n", SeqNo=3) and ZelMaterial(Name="n", SeqNo=3) != d
    assert d == Daily(Name="n", SeqNo=3) and m != Daily()


def test_sequences_subclass_as_lists_do(no_new_handles):
    s = Ints([1, 2])
    s.append(3)
    assert s.total() == 6 and repr(s) == "Ints([1, 2, 3])" and s == [1, 2, 3] == s
    assert s == vezor.Slice_int64([1, 2, 3])  # with another class, by elements, as a list's subclass
    for how in (copy.copy, copy.deepcopy, lambda x: safe_loads(pickle.dumps(x), Ints)):
        assert type(how(s)) is Ints and how(s) == s
    # A slice, s.copy() and a view give the package's class, as a list's subclass gives a list.
    assert type(s[:1]) is type(s.copy()) is type(s.subslice(0, 1)) is vezor.Slice_int64
    assert type(Ints.from_dict([1])) is Ints
