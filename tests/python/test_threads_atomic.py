"""Self-assignments and whole-record copies of vezor while other threads write.

`x.F = x.F` and `s[i] = s[i]` change nothing: an append or element write that another thread
completes meanwhile is never undone. A copy of a record that another thread sets whole
(deepcopy, copy, to_dict, pickle, ==, repr) is one version some writer wrote, never a mix.
"""
import copy
import pickle
import sysconfig

import pytest

from vezor import Slice_features_FeatureIdentifierDeclaration
from vezor.features import EntityFeaturesModel, FeatureIdentifierDeclaration
from vezor.identity import IdStitchingModel, IdStitchingModelInput

from test_threads_snapshot import READERS, run_beside, time_limit  # noqa: F401 - a fixture

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
WRITES = 2000 if FREE_THREADED else 300  # per writer
ROUNDS = 300 if FREE_THREADED else 30  # of every copy, per reader


def inputs_field():
    m = EntityFeaturesModel()
    return m, lambda: m.Inputs, lambda: setattr(m, "Inputs", m.Inputs)


def nested_record():
    m = EntityFeaturesModel()
    return m, lambda: m.IdStitcher.Inputs, lambda: setattr(m, "IdStitcher", m.IdStitcher)


def nested_inputs():
    m = EntityFeaturesModel()
    return m, lambda: m.IdStitcher.Inputs, lambda: setattr(m.IdStitcher, "Inputs", m.IdStitcher.Inputs)


@pytest.mark.parametrize("make", [inputs_field, nested_record, nested_inputs],
                         ids=["m.Inputs = m.Inputs", "m.IdStitcher = m.IdStitcher",
                              "m.IdStitcher.Inputs = m.IdStitcher.Inputs"])
def test_a_field_set_to_itself_loses_no_append(make, time_limit):
    _, seq, self_set = make()
    entry = IdStitchingModelInput(IdSql="x")

    def appender(i):
        s = seq()
        for _ in range(WRITES):
            s.append(entry)

    def self_setter(stop):
        while not stop.is_set():
            self_set()

    run_beside(self_setter, appender, time_limit)
    assert len(seq()) == READERS * WRITES


def test_an_element_set_to_itself_loses_no_element_write(time_limit):
    s = Slice_features_FeatureIdentifierDeclaration([{}])
    fields = ["TableVar", "Description", "Filter", "Value"]
    undone = []

    def writer(i):
        if i >= len(fields):
            return
        e, field = s[0], fields[i]
        for n in range(WRITES):
            setattr(e, field, str(n))
            seen = getattr(e, field)
            if seen != str(n):
                undone.append((field, n, seen))

    def self_setter(stop):
        while not stop.is_set():
            s[0] = s[0]

    run_beside(self_setter, writer, time_limit)
    assert not undone
    assert s[0].to_dict() == dict.fromkeys(fields, str(WRITES - 1))


# Two versions of a record, each set whole by a writer while readers copy it; their fields
# differ in length, so that a copy that took fields of both shows as neither.
def stitcher(tag, n):
    return IdStitchingModel(Inputs=[{"IdSql": tag}] * n,
                            IdEdgeSignals=[{"IdSql1": tag, "IdSql2": tag}] * (3 - n))


def declaration(tag, n):
    return FeatureIdentifierDeclaration(TableVar=tag * n, Description=tag, Filter=tag * (3 - n),
                                        Value=tag)


def mixed(a, b):
    """The records that a copy reading a's first field and b's second would give, and back."""
    second = list(a.to_dict())[1]
    return [a.copy(**{second: getattr(b, second)}), b.copy(**{second: getattr(a, second)})]


def nested_view():
    m = EntityFeaturesModel()
    a, b = stitcher("a", 1), stitcher("b", 2)

    def set_whole(v):
        m.IdStitcher = v

    return a, b, mixed(a, b), set_whole, lambda: m.IdStitcher


def holder_of_nested():
    m = EntityFeaturesModel()
    a, b = (EntityFeaturesModel(IdStitcher=stitcher(t, n)) for t, n in (("a", 1), ("b", 2)))
    mixes = [EntityFeaturesModel(IdStitcher=x) for x in mixed(a.IdStitcher, b.IdStitcher)]

    def set_whole(v):
        m.IdStitcher = v.IdStitcher

    return a, b, mixes, set_whole, lambda: m


def element_view():
    s = Slice_features_FeatureIdentifierDeclaration([{}, {}])
    a, b = declaration("a", 1), declaration("b", 2)

    def set_whole(v):
        s[1] = v

    return a, b, mixed(a, b), set_whole, lambda: s[1]


@pytest.mark.parametrize("make", [nested_view, holder_of_nested, element_view],
                         ids=["m.IdStitcher = r, copies of m.IdStitcher", "m.IdStitcher = r, copies of m",
                              "s[i] = r, copies of s[i]"])
def test_a_record_set_whole_is_copied_as_one_version(make, time_limit):
    a, b, mixes, set_whole, view = make()
    plain = [a.to_dict(), b.to_dict()]
    reprs = [repr(a), repr(b)]
    set_whole(a)
    copies = {
        "deepcopy": lambda v: copy.deepcopy(v).to_dict(),
        "copy": lambda v: v.copy().to_dict(),
        "to_dict": lambda v: v.to_dict(),
        "pickle": lambda v: pickle.loads(pickle.dumps(v)).to_dict(),
    }
    wrong = []

    def reader(i):
        for _ in range(ROUNDS):
            v = view()
            for name, take in copies.items():
                d = take(v)
                if d not in plain:
                    wrong.append((name, d))
            if repr(v) not in reprs:
                wrong.append(("repr", repr(v)))
            for mix in mixes:
                if v == mix:
                    wrong.append(("==", repr(mix)))

    def writer(stop):
        while not stop.is_set():
            set_whole(b)
            set_whole(a)

    run_beside(writer, reader, time_limit)
    assert not wrong, f"{len(wrong)} mixed copies, the first: {wrong[0]}"
