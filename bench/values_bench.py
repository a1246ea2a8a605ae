"""Records as values: vezor against pydantic v2 on the same data, interleaved.

The data: a feature table of FEATURES (1,000 unless given) FeatureIdentifierDeclarations with
four texts each, and an
EntityFeaturesModel whose stitcher has 300 inputs and 300 edge signals; on the pydantic side,
BaseModels with the same fields (the attributes of the vezor classes, an embedded record's
fields among them) and lists where vezor has sequences. Before anything is timed, both sides
are checked to hold the same data (vezor's to_dict() equals pydantic's model_dump()).

Seven operations, each as vezor does it against as pydantic does it: to_dict() / model_dump(),
T.from_dict(d) / T.model_validate(d), to_json() / model_dump_json(), T.from_json(text) /
T.model_validate_json(text) (each side reading its own text), copy.deepcopy(x) /
x.model_copy(deep=True), a pickle round trip loads(dumps(x)) of both, and == of two equal
values built independently. Each
round times, for one operation, passes over both values (the table, then the model) with
vezor and as many with pydantic, in alternating order, results dropped inside the loop on
both sides (at least CALLS passes, and as many as make pydantic's side last about 20 ms); the figure is the median over the rounds of vezor's time over
pydantic's, with the quartiles, the median ms per pass of both and the ratio of each value
alone. Prints one JSON object.
Usage: values_bench.py [CALLS ROUNDS [FEATURES]]
"""
import copy
import gc
import json
import pickle
import statistics
import sys
from time import perf_counter_ns
from typing import List, Optional

import pydantic
from pydantic import BaseModel, Field

import _vezor
from vezor import features as vf
from vezor import identity as vi

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 21
FEATURES = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
INPUTS, SIGNALS = 300, 300
BATCH_NS = 20_000_000


# ---- The pydantic models: the vezor classes' fields, lists for sequences, None for an empty
# reference field, a nested model for a record field.

class IZelModel(BaseModel):
    pass


class ZelModelRef(BaseModel):
    pass


class BaseZelModel(BaseModel):
    pass


class TableVarDeclaration(BaseModel):
    TableVar: str = ""
    Description: str = ""
    Filter: str = ""
    Value: str = ""


class FeatureIdentifierDeclaration(TableVarDeclaration):
    pass


class IdStitchingBuildSpec(BaseModel):
    pass


class FeatureTableBuildSpec(IdStitchingBuildSpec):
    Features: List[FeatureIdentifierDeclaration] = []


class IdStitchingModelInput(BaseModel):
    Model: Optional[IZelModel] = None
    IdSql: str = ""


class IdEdgeSignal(BaseModel):
    ModelRef: ZelModelRef = Field(default_factory=ZelModelRef)
    IdSql1: str = ""
    IdSql2: str = ""


class IdStitchingModel(BaseZelModel):
    Inputs: List[IdStitchingModelInput] = []
    IdEdgeSignals: List[IdEdgeSignal] = []


class EntityFeaturesModel(BaseZelModel):
    Inputs: List[IdStitchingModelInput] = []
    IdStitcher: IdStitchingModel = Field(default_factory=IdStitchingModel)


# ---- The data, built the same way on both sides

def texts():
    features = [dict(TableVar=f"feature_{i}", Description=f"Feature {i} of the orders table",
                     Filter=f"amount > {i} and status = 'paid'", Value=f"sum(amount_{i})")
                for i in range(FEATURES)]
    inputs = [f"select user_id, anon_id from source_{i}" for i in range(INPUTS)]
    signals = [(f"select anon_id from left_{i}", f"select anon_id from right_{i}")
               for i in range(SIGNALS)]
    return features, inputs, signals


def vezor_values():
    features, inputs, signals = texts()
    table = vf.FeatureTableBuildSpec()
    for f in features:
        table.Features.append(vf.FeatureIdentifierDeclaration(**f))
    model = vf.EntityFeaturesModel()
    stitcher = model.IdStitcher
    for sql in inputs:
        stitcher.Inputs.append(vi.IdStitchingModelInput(IdSql=sql))
    for one, two in signals:
        stitcher.IdEdgeSignals.append(vi.IdEdgeSignal(IdSql1=one, IdSql2=two))
    return table, model


def pydantic_values():
    features, inputs, signals = texts()
    table = FeatureTableBuildSpec(Features=[FeatureIdentifierDeclaration(**f) for f in features])
    model = EntityFeaturesModel(IdStitcher=IdStitchingModel(
        Inputs=[IdStitchingModelInput(IdSql=sql) for sql in inputs],
        IdEdgeSignals=[IdEdgeSignal(IdSql1=one, IdSql2=two) for one, two in signals]))
    return table, model


# ---- The operations: (vezor's, pydantic's), each called with one value and what goes with it

def roundtrip(x):
    return pickle.loads(pickle.dumps(x))


OPERATIONS = {
    "to_dict": (lambda x, _: x.to_dict(), lambda x, _: x.model_dump()),
    "from_dict": (lambda cls, d: cls.from_dict(d), lambda cls, d: cls.model_validate(d)),
    "to_json": (lambda x, _: x.to_json(), lambda x, _: x.model_dump_json()),
    "from_json": (lambda cls, t: cls.from_json(t), lambda cls, t: cls.model_validate_json(t)),
    "deepcopy": (lambda x, _: copy.deepcopy(x), lambda x, _: x.model_copy(deep=True)),
    "pickle": (lambda x, _: roundtrip(x), lambda x, _: roundtrip(x)),
    "eq": (lambda x, y: x == y, lambda x, y: x == y),
}


def arguments(op, values, twins):
    """The (first, second) argument of the operation for each value."""
    if op == "from_dict":
        return [(type(x), x.to_dict() if hasattr(x, "to_dict") else x.model_dump()) for x in values]
    if op == "from_json":
        return [(type(x), x.to_json() if hasattr(x, "to_json") else x.model_dump_json()) for x in values]
    if op == "eq":
        return list(zip(values, twins))
    return [(x, None) for x in values]


def timed(fn, args, calls):
    """ns of `calls` calls of fn on each (a, b) of args, one list entry per value."""
    out = []
    for a, b in args:
        t0 = perf_counter_ns()
        for _ in range(calls):
            fn(a, b)
        out.append(perf_counter_ns() - t0)
    return out


def check(vezor, pyd):
    """Both sides hold the same data, and each operation gives the value back."""
    for v, p in zip(vezor, pyd):
        if v.to_dict() != p.model_dump() or json.loads(v.to_json()) != json.loads(p.model_dump_json()):
            raise SystemExit(f"values_bench: {type(v).__name__}: vezor and pydantic hold other data")
        if v.to_json() != json.dumps(v.to_dict()):
            raise SystemExit(f"values_bench: {type(v).__name__}: to_json is not json.dumps of to_dict")
        for op in ("from_dict", "from_json", "deepcopy", "pickle"):
            (a, b), = arguments(op, [v], None)
            if OPERATIONS[op][0](a, b) != v:
                raise SystemExit(f"values_bench: {op} of a {type(v).__name__} is not equal to it")


def measure():
    vezor, pyd = vezor_values(), pydantic_values()
    vezor_twins, pyd_twins = vezor_values(), pydantic_values()
    check(vezor, pyd)
    if not all(a == b for a, b in zip(vezor, vezor_twins)):
        raise SystemExit("values_bench: two vezor values built alike are not equal")
    out = {}
    for op, (vfn, pfn) in OPERATIONS.items():
        vargs, pargs = arguments(op, vezor, vezor_twins), arguments(op, pyd, pyd_twins)
        ratios, per_value, vms, pms = [], [[], []], [], []
        # Warm-up; then as many passes per round as make pydantic's side last about
        # BATCH_NS, and at least CALLS.
        timed(vfn, vargs, 1)
        calls = max(CALLS, round(BATCH_NS / sum(timed(pfn, pargs, 1))))
        for r in range(ROUNDS):
            gc.collect()
            gc.disable()
            if r % 2:
                p, v = timed(pfn, pargs, calls), timed(vfn, vargs, calls)
            else:
                v, p = timed(vfn, vargs, calls), timed(pfn, pargs, calls)
            gc.enable()
            ratios.append(sum(v) / sum(p))
            for i in range(2):
                per_value[i].append(v[i] / p[i])
            vms.append(sum(v) / calls / 1e6)
            pms.append(sum(p) / calls / 1e6)
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        out[op] = {"ratio": statistics.median(ratios), "ratio_q1": q1, "ratio_q3": q3,
                   "vezor_ms": statistics.median(vms), "pydantic_ms": statistics.median(pms),
                   "table_ratio": statistics.median(per_value[0]),
                   "model_ratio": statistics.median(per_value[1]), "passes": calls}
    return out


if __name__ == "__main__":
    before = _vezor.NumHandles()
    result = {"pydantic": pydantic.VERSION, "calls": CALLS, "rounds": ROUNDS, "features": FEATURES,
              "ratios": measure(), "handles_before": before, "handles_after": _vezor.NumHandles()}
    print(json.dumps(result))
