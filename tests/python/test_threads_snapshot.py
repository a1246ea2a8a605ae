"""Value operations of vezor while other threads change the value, and from_dict while other
threads change the dict.

Each value operation works on the value as it was at one moment: a thread that replaces a
sequence field with a shorter one meanwhile neither makes it raise nor makes it mix the two
values. from_dict reads the dict once, whatever the order of its keys, as another thread
clears and refills it.
"""
import copy
import faulthandler
import json
import os
import pickle
import sysconfig
import threading

import pytest

from vezor.features import EntityFeaturesModel, FeatureIdentifierDeclaration, FeatureTableBuildSpec

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
READERS = 6
ROUNDS = 150 if FREE_THREADED else 15  # of every operation, per reader
TIME_LIMIT = 120


@pytest.fixture
def time_limit():
    faulthandler.dump_traceback_later(TIME_LIMIT + 30, exit=True)
    yield TIME_LIMIT
    faulthandler.cancel_dump_traceback_later()


def run_beside(writer, readers, time_limit):
    """Runs writer(stop) on one thread and readers(i) on READERS threads until the readers
    end; re-raises the first failure of any."""
    errors = []
    stop = threading.Event()
    start = threading.Barrier(READERS + 1)

    def body(fn, *args):
        try:
            start.wait()
            fn(*args)
        except BaseException as e:  # noqa: BLE001 - reported below with its thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(readers, i)) for i in range(READERS)]
    w = threading.Thread(target=body, args=(writer, stop))
    for t in threads + [w]:
        t.start()
    for t in threads:
        t.join(time_limit)
    stop.set()
    w.join(time_limit)
    assert not any(t.is_alive() for t in threads + [w]), "threads still running"
    if errors:
        raise AssertionError(f"{len(errors)} thread(s) failed") from errors[0]


# Two states of a table's Features: every element of the long one named "long", the short one
# a prefix of other elements. Element 0 is equal in both, so in/index/count find it in either.
FIRST = {"TableVar": "first", "Description": "", "Filter": "", "Value": "v"}
LONG = [FIRST] + [{**FIRST, "TableVar": f"long{i}"} for i in range(1, 24)]
SHORT = [FIRST, {**FIRST, "TableVar": "short"}]


def states(field):
    """The plain data of a record for each state of its sequence field."""
    return [field(LONG), field(SHORT)]


def test_value_operations_read_one_state_while_a_field_is_replaced(time_limit):
    table = FeatureTableBuildSpec(Features=LONG)
    model = EntityFeaturesModel.from_dict({"IdStitcher": {"Inputs": [{"IdSql": "a"}] * 9}})
    feats = table.Features  # a view of the field: it sees each replacement
    first = FeatureIdentifierDeclaration(**FIRST)
    long_table = FeatureTableBuildSpec(Features=LONG)
    tables = states(lambda f: {"Features": f})
    reprs = {repr(FeatureTableBuildSpec(Features=f)) for f in (LONG, SHORT)}
    prefixes = [[e["TableVar"] for e in f[1:4]] for f in (LONG, SHORT)]
    inputs = [[{"Model": None, "IdSql": "a"}] * n for n in (9, 1)]

    def writer(stop):
        while not stop.is_set():
            table.Features = SHORT
            model.IdStitcher.Inputs = [{"IdSql": "a"}]
            table.Features = LONG
            model.IdStitcher = {"Inputs": [{"IdSql": "a"}] * 9}

    def reader(i):
        for _ in range(ROUNDS):
            assert table.to_dict() in tables
            assert feats.to_dict() in (LONG, SHORT)
            assert model.to_dict()["IdStitcher"]["Inputs"] in inputs
            assert table.copy().to_dict() in tables
            assert copy.deepcopy(feats).to_dict() in (LONG, SHORT)
            assert copy.copy(model).to_dict()["IdStitcher"]["Inputs"] in inputs
            assert pickle.loads(pickle.dumps(table)).to_dict() in tables
            assert json.loads(table.to_json()) in tables and json.loads(feats.to_json()) in (LONG, SHORT)
            assert json.loads(model.to_json())["IdStitcher"]["Inputs"] in inputs
            assert repr(table) in reprs
            assert [e.TableVar for e in feats[1:4]] in prefixes
            assert (table == long_table) in (True, False) and table != FeatureTableBuildSpec()
            assert (feats == long_table.Features) in (True, False)
            assert (model.IdStitcher == model.IdStitcher.copy()) in (True, False)
            assert first in feats and feats.index(first) == 0 and feats.count(first) == 1
            assert [e.TableVar for e in feats][:1] in ([], ["first"])

    run_beside(writer, reader, time_limit)
    del table, model, feats


FROM_DICT_BESIDE_A_REFILL = """
import threading
from vezor.features import FeatureIdentifierDeclaration
fields = ["TableVar", "Description", "Filter", "Value"]
orders = [fields, fields[::-1]]
d = {}
stop = threading.Event()
def writer():
    n = 0
    while not stop.is_set():
        d.clear()
        d.update((k, f"{k}-{n}") for k in orders[n % 2])
        n += 1
mixed = []
def reader():
    for _ in range(ROUNDS):
        got = [x for x in FeatureIdentifierDeclaration.from_dict(d).to_dict().values() if x]
        if len({x.split("-")[1] for x in got}) > 1:
            mixed.append(got)
threads = [threading.Thread(target=reader) for _ in range(READERS)]
w = threading.Thread(target=writer)
for t in [w] + threads:
    t.start()
for t in threads:
    t.join()
stop.set()
w.join()
print("mixed:", mixed[:3])
"""


def test_from_dict_reads_the_dict_once_while_it_is_cleared_and_refilled(run_child):
    # The keys in the order of the fields, and reversed: either way a record takes every
    # field from one state of the dict (never the Value of one refill and the TableVar of
    # another). The texts of each refill are new and the dict holds the only reference to
    # them, so a read of the dict while another thread clears it would use freed memory,
    # which the debug allocator fills so that using it crashes at once.
    code = FROM_DICT_BESIDE_A_REFILL.replace("ROUNDS", str(ROUNDS * 20)).replace("READERS", str(READERS))
    env = {"PYTHONMALLOC": "debug"}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    r = run_child(code, env=env, timeout=TIME_LIMIT)
    assert r.returncode == 0 and r.stdout == "mixed: []\n", (r.returncode, r.stdout, r.stderr)
