"""Records and sequences of vezor as values: equality, deep copies, plain data, pickle and repr,
and the defects a review found in the conversions of values (crashes, half-done extends,
messages)."""
import concurrent.futures
import copy
import ctypes
import gc
import json
import multiprocessing
import os
import pickle
import sys

import pytest

import _vezor as v
import vezor
from vezor import base, features, identity, zel
from vezor.base import ZelMaterial
from vezor.features import (EntityFeaturesModel, FeatureIdentifierDeclaration, FeatureTableBuildSpec,
                            TableVarDeclaration)
from vezor.identity import IdEdgeSignal, IdStitchingModel, IdStitchingModelInput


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
    lib = ctypes.CDLL(v.__file__)
    m = ZelMaterial()
    for raw in (b"caf\xe9", b"abcdefgh\xff", b"\x80"):
        lib.base_ZelMaterial_Name_Set(ctypes.c_longlong(m.handle), ctypes.c_char_p(raw))
        with pytest.raises(UnicodeDecodeError):
            m.to_dict()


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
], ids=["text", "unknown key", "unknown top key", "nul", "str for a list", "reference",
        "overflow", "surrogate", "not a dict", "element"])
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


def test_text_that_is_not_utf8_is_escaped_in_repr(no_new_handles):
    # The C interface stores any bytes; the flat functions of Python cannot write them.
    lib = ctypes.CDLL(v.__file__)
    m = ZelMaterial()
    lib.base_ZelMaterial_Name_Set(ctypes.c_longlong(m.handle), ctypes.c_char_p(b"caf\xe9"))
    assert repr(m) == "ZelMaterial(Name='caf\\\\xe9')"
    with pytest.raises(UnicodeDecodeError):
        m.Name
    s = vezor.Slice_string(["a"])
    lib.Slice_string_set(ctypes.c_longlong(s.handle), ctypes.c_longlong(0), ctypes.c_char_p(b"\xff"))
    assert repr(s) == "Slice_string(['\\\\xff'])"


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
