"""bench/report.py: how a goal is marked (met, open with its reason, or a fault) and the
drawing of the thread results."""
import ast
import importlib.util
import os
import re
import xml.etree.ElementTree as ET

import pytest

_loader = importlib.util.spec_from_file_location(
    "report", os.path.join(os.path.dirname(__file__), "..", "..", "bench", "report.py"))
report = importlib.util.module_from_spec(_loader)
_loader.loader.exec_module(report)


def py(ratio, floor_ns=50.0, q1=None):
    return {"ratio": ratio, "ratio_q1": ratio if q1 is None else q1, "ratio_q3": ratio + 0.05,
            "floor_ns": floor_ns, "module_ns": ratio * floor_ns}


@pytest.mark.parametrize("result, own_ns, mark, note", [
    (py(1.08), 3.0, "yes", ""),
    # The exported call alone takes more than 10% of the floor: the layer cannot meet it.
    (py(1.20), 6.0, "open", "takes 6.0 ns (part 2), more than the 5.0 ns"),
    # The goal within the rounds' spread.
    (py(1.12, q1=1.09), 2.0, "open", "within the spread of the rounds"),
    # The exported call leaves room, the spread does not reach the goal: a fault of the layer.
    (py(1.30), 2.0, "NO", "the rest is the Python layer's"),
    (py(1.30), None, "NO", ""),
])
def test_python_layer_marks(result, own_ns, mark, note):
    got_mark, got_note = report.python_mark(result, own_ns)
    assert got_mark == mark
    assert note in got_note


@pytest.mark.parametrize("ns, floor, mark", [
    (14.0, None, "yes"),
    (19.5, ("Floor_text_copy", 8.4), "open"),      # the copy of the text takes it over
    (29.0, ("Floor_record_block", 7.3), "open"),   # the record's block takes it over
    (40.0, ("Floor_record_block", 7.3), "NO"),     # beyond the goal even without the block
    (16.0, None, "NO"),
])
def test_exported_call_marks(ns, floor, mark):
    limit = 25 if floor and "record" in floor[0] else 15
    assert report.native_mark(ns, limit, *(floor or (None, None)))[0] == mark


def test_thread_picture_has_a_panel_per_workload_with_both_registries():
    counts = [1, 2, 4, 8]
    workloads = ["lookups", "registrations", "mix", "a_later_workload"]
    mine = {(w, n): {"best": 1e7 * n} for w in workloads for n in counts}
    ref = {(w, n): {"best": 1e7} for w in workloads[:3] for n in counts}  # not the new one
    svg = ET.fromstring(report.threads_svg(workloads, counts, mine, ref, 8, 0.2))
    ns = "{http://www.w3.org/2000/svg}"
    titles = [t.text for t in svg.iter(ns + "text")]
    for w in workloads:
        assert w in titles
    # Per panel: perfect scaling, this registry and, where measured, the reference.
    assert len(list(svg.iter(ns + "polyline"))) == 3 * 3 + 2


def test_every_program_the_report_runs_is_built():
    bench = os.path.join(os.path.dirname(__file__), "..", "..", "bench")
    with open(os.path.join(bench, "report.py")) as f:
        run = set(re.findall(r'threads\("(\w+)"\)', f.read()))
    with open(os.path.join(bench, "CMakeLists.txt")) as f:
        built = set(re.findall(r"add_executable\((\w+)", f.read()))
    assert "threads_bench_rwlock_slots" in run
    assert run <= built, run - built


def values(ratio, q1=None, table=None, model=None):
    return {"ratio": ratio, "ratio_q1": ratio if q1 is None else q1, "ratio_q3": ratio + 0.1,
            "table_ratio": ratio if table is None else table,
            "model_ratio": ratio if model is None else model}


@pytest.mark.parametrize("result, mark, note", [
    (values(0.4), "yes", ""),
    (values(1.0), "yes", ""),
    # Missed, but the goal lies within the rounds' spread.
    (values(1.04, q1=0.97), "open", "within the spread of the rounds"),
    # Missed: the note says which of the two values is slower.
    (values(1.5, table=2.1, model=0.6), "NO", "slower than pydantic on the table (2.10x"),
    (values(1.5, table=1.2, model=1.9), "NO", "on the table and the model"),
])
def test_values_marks(result, mark, note):
    got_mark, got_note = report.values_mark(result)
    assert got_mark == mark
    assert note in got_note


def test_values_rows_name_every_operation_of_the_benchmark():
    # The report's rows and the benchmark's operations are one list: a renamed or added
    # operation must not go unreported.
    path = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "values_bench.py")
    with open(path) as f:
        tree = ast.parse(f.read())
    ops = next(node.value for node in tree.body if isinstance(node, ast.Assign)
               and getattr(node.targets[0], "id", "") == "OPERATIONS")
    assert [k.value for k in ops.keys] == list(report.VALUE_OPERATIONS)


def test_a_miss_on_a_busy_machine_keeps_its_own_note():
    _, note = report.values_mark(values(1.2, table=1.4, model=0.7))
    reason = report.busy_reason(17.7, 8, note)
    assert reason.startswith("the machine was busy (load average 17.7 on 8 CPUs)")
    assert reason.endswith("; as measured, slower than pydantic on the table (1.40x on the table,"
                           " 0.70x on the model)")
    assert "as measured" not in report.busy_reason(2.0, 8)
