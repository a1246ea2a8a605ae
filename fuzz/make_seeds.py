"""Writes the seed corpus of the call-stream fuzzer (fuzz/corpus/): short, meaningful runs
of calls in the harness's input format, so that a short run starts from sequences with
elements, records with fields, operations and count changes instead of from nothing.

Run from the repository with a built module on the path:
    PYTHONPATH=build .venv/bin/python fuzz/make_seeds.py
The function numbers are the positions in the module's method table, which is the order of
the harness's table (both come from src/pyzel/functions.def).

Input format, per call: one byte picks the function (its number modulo 215), one byte the
route (bit 0: through the Python wrapper, bit 1: with keywords), then one or more bytes per
argument (see draw* in calls_fuzzer.cpp):
  handle  <128: the run's handles, most recent first (0 = the last one issued);
          128: 0, 129: -1, 130: never issued, 134 b: a released one, 140 b: the b-th oldest
  index   18+k: k (k < 14); 2: len-1; 3: len; 6: cap; 7: cap+1; 0: -1
  text    0: NULL; n (< 200): the next n % 24 bytes
  flag    the byte as a C char, then a byte choosing the Python object
  int     0: 0, 1: 1, 2: -1, 3: lowest, 4: highest, 5: highest+1, 8 b: b as int8
  float   8 b: b as int8 / 4
"""
import os
import re
import sys

import _vezor

names = [n for n in vars(_vezor) if not n.startswith("__")]
assert len(names) == 215
index = {n: i for i, n in enumerate(names)}

BASIC = ["bool", "byte", "float32", "float64", "int", "int16", "int32", "int64", "int8",
         "rune", "string", "uint", "uint16", "uint32", "uint64", "uint8"]
RECORD_SEQS = {
    "zel_ResourceDeclSpec": "zel_ResourceDeclSpec_CTor",
    "base_ZelModel": "base_ZelModel_CTor",
    "features_FeatureIdentifierDeclaration": "features_FeatureIdentifierDeclaration_CTor",
    "identity_IdEdgeSignal": "identity_IdEdgeSignal_CTor",
    "identity_IdStitchingModelInput": "identity_IdStitchingModelInput_CTor",
}

RECENT, NIL, MINUS1, NEVER = 0, 128, 129, 130
RELEASED = bytes([134, 0])  # the first released handle of the run (or of an earlier run)


def idx(k):
    return 18 + k


def text(s):
    b = s.encode("utf-8", "surrogateescape")
    assert len(b) < 24
    return bytes([len(b)]) + b


def value_bytes(family, v):
    """The encoded value argument of a sequence family."""
    if family == "bool":
        return bytes([v & 0xFF, 0])
    if family == "string":
        return text(v)
    if family in ("float32", "float64"):
        return bytes([8, v & 0xFF])
    if family in RECORD_SEQS:
        return bytes([v])  # a pool position
    return bytes([8, v & 0xFF])


class Run:
    def __init__(self, mode=0):
        self.mode = mode
        self.out = bytearray()

    def call(self, name, *args):
        self.out += bytes([index[name], self.mode])
        for a in args:
            self.out += a if isinstance(a, (bytes, bytearray)) else bytes([a])
        return self


def sequence_run(family, mode):
    r = Run(mode)
    s = f"Slice_{family}_"
    if family in RECORD_SEQS:
        ctor = RECORD_SEQS[family]
        r.call(s + "CTor")
        r.call(ctor).call(s + "append", 1, value_bytes(family, 0))   # seq, rec
        r.call(ctor).call(s + "append", 2, value_bytes(family, 0))   # seq, rec, rec
        r.call(s + "len", 2)
        r.call(s + "elem", 2, idx(1))                                # an element handle
        r.call(s + "set", 3, idx(0), value_bytes(family, 1))
        r.call(s + "elem", 3, 3)                                     # index len: IndexError
        r.call(s + "append", 3, value_bytes(family, NIL))            # nil value: ValueError
        r.call(s + "subslice", 3, idx(1), 6)                         # [1:cap]
        r.call(s + "append", 0, value_bytes(family, 2))              # within capacity
        r.call(s + "subslice", 4, idx(0), 7)                         # past cap: IndexError
    else:
        vals = {"string": ["a", "\u00e9t\u00e9", "\udcff"], "bool": [1, 0, 2]}.get(family, [1, 0xFF, 0x80])
        r.call(s + "CTor")
        for v in vals:
            r.call(s + "append", 0, value_bytes(family, v))
        r.call(s + "len", 0)
        r.call(s + "elem", 0, 2)                                     # len-1
        r.call(s + "elem", 0, 3)                                     # len: IndexError
        r.call(s + "set", 0, idx(1), value_bytes(family, vals[0]))
        r.call(s + "subslice", 0, idx(1), 6)                         # [1:cap]
        r.call(s + "append", 0, value_bytes(family, vals[1]))
        r.call(s + "elem", 1, 3)
        r.call(s + "subslice", NEVER, idx(0), idx(0))                # unknown: empty sequence
        r.call(s + "set", 1, 0, value_bytes(family, vals[2]))        # index -1: IndexError
    r.call("DecRef", 0)                                              # count 0: ValueError
    r.call("IncRef", 0).call("IncRef", 0).call("DecRef", 0).call("DecRef", 0)
    r.call("DecRef", 0)                                              # released: nothing
    r.call("NumHandles")
    return r.out


def record_runs():
    """One run per record type with fields: every field written and read back."""
    runs = []
    by_record = {}
    for n in names:
        m = re.match(r"^([a-z]+_[A-Za-z]+)_([A-Za-z0-9]+)_(Get|Set)$", n)
        if m and not n.startswith("Slice_"):
            by_record.setdefault(m.group(1), []).append((m.group(2), m.group(3), n))
    for rec, fields in by_record.items():
        ctor = rec + "_CTor"
        if ctor not in index:
            continue
        for mode in (0, 1):
            r = Run(mode)
            r.call(ctor)
            for field, kind, n in fields:
                doc = getattr(_vezor, n).__doc__
                if kind == "Get":
                    r.call(n, 0)
                    r.call(n, NIL)                                   # nil record: ValueError
                elif "val: char *" in doc:
                    r.call(n, 0, text("x\xff" if mode else "sql"))
                    r.call(n, 0, 0)                                  # NULL text: empty
                else:
                    r.call(n, 0, 1)                                  # the previous handle
                    r.call(n, 0, NIL)
                    r.call(n, 0, MINUS1)
            runs.append((f"record-{rec}-{'py' if mode else 'c'}", r.out))
    return runs


def operation_runs():
    runs = []
    for mode in (0, 1, 3):
        r = Run(mode)
        r.call("zel_LoadProject", text("/no/such/folder"))
        r.call("zel_ZelProject_Compile", 0, bytes([0, 0]))
        r.call("zel_ZelProject_Compile", 0, bytes([1, 2]))          # goRun: background
        r.call("zel_ZelProject_Compile", NEVER, bytes([1, 0]))
        r.call("features_EntityFeaturesModel_CTor").call("base_ZelContext_CTor")
        r.call("features_EntityFeaturesModel_Compile", 1, 0, bytes([0, 0]))
        r.call("features_EntityFeaturesModel_Compile", 1, 0, bytes([2, 2]))
        r.call("features_EntityFeaturesModel_Compile", 1, NIL, bytes([1, 0]))  # ValueError
        r.call("features_EntityFeaturesModel_Compile", 0, 0, bytes([1, 0]))    # TypeError
        r.call("DecRef", 1)
        r.call("base_IZelModel_Compile", NIL, 0)
        r.call("base_IZelModel_GetInputs", NEVER)
        r.call("base_IZelModel_GetSql", RELEASED)
        r.call("base_IZelModel_Run", MINUS1, 0, bytes([4]))
        r.call("base_IZelModel_Run", 0, 0, bytes([3]))                      # TypeError
        r.call("base_IZelModel_Compile", 1, 0)
        r.call("identity_IdStitchingModel_CTor")
        r.call("features_EntityFeaturesModel_IdStitcher_Set", 2, 0)  # model, stitcher
        r.call("features_EntityFeaturesModel_IdStitcher_Get", 2)     # the copy inside
        r.call("identity_IdStitchingModel_Inputs_Get", 0)
        r.call("Slice_identity_IdStitchingModelInput_CTor")
        r.call("identity_IdStitchingModel_Inputs_Set", 2, 0)
        r.call("GoPyInit").call("NumHandles")
        runs.append((f"operations-{mode}", r.out))
    return runs


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    runs = []
    for family in BASIC + list(RECORD_SEQS):
        runs.append((f"seq-{family}-c", sequence_run(family, 0)))
        runs.append((f"seq-{family}-py", sequence_run(family, 1 if family != "string" else 3)))
    runs += record_runs() + operation_runs()
    for name, data in runs:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print(f"{len(runs)} seeds in {folder}", file=sys.stderr)


if __name__ == "__main__":
    main()
