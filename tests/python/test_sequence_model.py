"""Model-based test of sequence sharing and growth.

A small pure-Python model holds storages (lists of positions), sequence variables
(storage, start, length, capacity) and, for a record type, element handles (storage,
position). Hypothesis drives runs of CTor, append, set, subslice, releases and bad calls, and
after every step each sequence's length and elements, and each element handle's content, are
compared with the model.

Capacity after a growth: the library chooses how much room a new storage gets, so the model
does not predict it. Whether a later append writes in place or moves depends on that room,
though, so the model measures it once, right after the append that moved the sequence: a cut
0..ed succeeds exactly when ed <= capacity, and a search over ed finds the capacity (checked to
be at least the new length). From then on every capacity in the model is exact: a CTor'd
sequence has 0, a cut has the parent's capacity minus its start, and nothing else changes one.
"""

import struct

import hypothesis.strategies as st
from hypothesis import settings
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, consumes, initialize, invariant,
                                 multiple, precondition, rule)

import _vezor as v

MAX_VARS = 8
EMPTY = 0  # the storage of a sequence without positions


def _float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"),
               max_size=5)

KINDS = {
    # name: (family names usable on one sequence, element values, zero value)
    "string": (["string"], TEXT, ""),
    "bool": (["bool"], st.booleans(), False),
    "int32": (["int32", "rune"], st.integers(-(2**31), 2**31 - 1), 0),
    "uint8": (["uint8", "byte"], st.integers(0, 255), 0),
    "float32": (["float32"], st.floats(width=32, allow_nan=False), 0.0),
    "identity_IdEdgeSignal": (["identity_IdEdgeSignal"], TEXT, ""),
}
RECORD = "identity_IdEdgeSignal"


def release(h):
    v.IncRef(h)
    v.DecRef(h)


class SequenceMachine(RuleBasedStateMachine):
    kind = None  # set by the subclasses below
    seqs = Bundle("seqs")
    elems = Bundle("elems")

    def __init__(self):
        super().__init__()
        self.names, self.values, self.zero = KINDS[self.kind]
        self.record = self.kind == RECORD
        self.storages = {EMPTY: []}
        self.vars = {}  # handle -> [storage, start, length, capacity]
        self.elem_at = {}  # element handle -> (storage, position)
        self.base = v.NumHandles()

    @initialize(target=seqs)
    def first(self):
        h = self.fn("CTor", None)()
        self.vars[h] = [EMPTY, 0, 0, 0]
        return h

    def teardown(self):
        for h in list(self.vars) + list(self.elem_at):
            release(h)

    # --- calls into the library -------------------------------------------------------------

    def fn(self, op, data):
        name = data.draw(st.sampled_from(self.names), label="family") if data else self.names[0]
        return getattr(v, f"Slice_{name}_{op}")

    def value_handle(self, x):
        """What append and set take for content x; for records a new record that the
        caller releases afterwards."""
        if not self.record:
            return x
        r = v.identity_IdEdgeSignal_CTor()
        v.identity_IdEdgeSignal_IdSql1_Set(r, x)
        return r

    def done_with(self, value):
        if self.record:
            v.identity_IdEdgeSignal_IdSql1_Set(value, "changed after the copy")
            release(value)

    def read(self, h, i):
        out = self.fn("elem", None)(h, i)
        if not self.record:
            return out
        text = v.identity_IdEdgeSignal_IdSql1_Get(out)
        release(out)
        return text

    def can_cut(self, h, ed):
        try:
            cut = self.fn("subslice", None)(h, 0, ed)
        except IndexError:
            return False
        release(cut)
        return True

    def measure_capacity(self, h, length):
        assert self.can_cut(h, length), "capacity below the length"
        lo, hi = length, 2 * length + 1  # lo fits; find a hi that does not
        while self.can_cut(h, hi):
            lo, hi = hi, 2 * hi
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if self.can_cut(h, mid) else (lo, mid)
        return lo

    # --- the model's append ------------------------------------------------------------------

    def model_append(self, h, x):
        var = self.vars[h]
        sid, start, n, cap = var
        if n < cap:
            self.storages[sid][start + n] = x
            var[2] = n + 1
            return
        cap = self.measure_capacity(h, n + 1)
        new = self.storages[sid][start:start + n] + [x] + [self.zero] * (cap - n - 1)
        sid = max(self.storages) + 1
        self.storages[sid] = new
        self.vars[h] = [sid, 0, n + 1, cap]

    def new_content(self, data):
        x = data.draw(self.values, label="value")
        return _float32(x) if self.kind == "float32" else x

    def pick_var(self, data):
        return data.draw(st.sampled_from(sorted(self.vars)), label="seq")

    # --- rules -------------------------------------------------------------------------------

    @precondition(lambda self: len(self.vars) < MAX_VARS)
    @rule(target=seqs, data=st.data())
    def ctor(self, data):
        h = self.fn("CTor", data)()
        self.vars[h] = [EMPTY, 0, 0, 0]
        return h

    @rule(h=seqs, data=st.data(), count=st.integers(1, 9))
    def append(self, h, data, count):
        if h not in self.vars:
            return
        for _ in range(count):
            x = self.new_content(data)
            value = self.value_handle(x)
            self.fn("append", data)(h, value)
            self.done_with(value)
            self.model_append(h, x)

    @rule(h=seqs, data=st.data())
    def set(self, h, data):
        if h not in self.vars:
            return
        sid, start, n, _ = self.vars[h]
        x = self.new_content(data)
        value = self.value_handle(x)
        if n == 0:
            try:
                self.fn("set", data)(h, 0, value)
                raise AssertionError("set of an empty sequence succeeded")
            except IndexError:
                pass
        else:
            i = data.draw(st.integers(0, n - 1), label="idx")
            self.fn("set", data)(h, i, value)
            self.storages[sid][start + i] = x
        self.done_with(value)

    @precondition(lambda self: len(self.vars) < MAX_VARS)
    @rule(target=seqs, h=seqs, data=st.data())
    def subslice(self, h, data):
        if h not in self.vars:
            return multiple()
        sid, start, _, cap = self.vars[h]
        ed = data.draw(st.integers(0, cap), label="ed")
        s = data.draw(st.integers(0, ed), label="st")
        cut = self.fn("subslice", data)(h, s, ed)
        self.vars[cut] = [sid, start + s, ed - s, cap - s]
        return cut

    @rule(h=seqs, data=st.data(), k=st.integers(0, 3))
    def bad_calls(self, h, data, k):
        """Cuts and indices outside the sequence change nothing and register nothing."""
        if h not in self.vars:
            return
        _, _, n, cap = self.vars[h]
        bounds = data.draw(st.sampled_from([(0, cap + 1 + k), (k + 1, k), (-1 - k, n),
                                            (0, -1 - k)]), label="bounds")
        value = self.value_handle(self.new_content(data))
        before = v.NumHandles()
        for call in (lambda: self.fn("subslice", data)(h, *bounds),
                     lambda: self.fn("elem", data)(h, n + k),
                     lambda: self.fn("set", data)(h, -1 - k, value)):
            try:
                call()
                raise AssertionError("a call outside the sequence succeeded")
            except IndexError:
                pass
        assert v.NumHandles() == before
        self.done_with(value)

    @rule(h=consumes(seqs))
    def release_seq(self, h):
        if h not in self.vars:
            return
        release(h)
        del self.vars[h]
        assert self.fn("len", None)(h) == 0

    # --- element handles (record type only) --------------------------------------------------

    @precondition(lambda self: self.record)
    @rule(target=elems, data=st.data())
    def take_elem(self, data):
        live = [h for h, var in self.vars.items() if var[2] > 0]
        if not live:
            return multiple()
        h = data.draw(st.sampled_from(sorted(live)), label="seq")
        sid, start, n, _ = self.vars[h]
        i = data.draw(st.integers(0, n - 1), label="idx")
        e = self.fn("elem", None)(h, i)
        self.elem_at[e] = (sid, start + i)
        return e

    @precondition(lambda self: self.record)
    @rule(e=elems, text=TEXT)
    def write_through_elem(self, e, text):
        v.identity_IdEdgeSignal_IdSql1_Set(e, text)
        sid, pos = self.elem_at[e]
        self.storages[sid][pos] = text

    @precondition(lambda self: self.record and self.vars)
    @rule(e=elems, data=st.data())
    def append_elem(self, e, data):
        h = self.pick_var(data)
        sid, pos = self.elem_at[e]
        x = self.storages[sid][pos]  # copied before the sequence changes
        self.fn("append", data)(h, e)
        self.model_append(h, x)

    @precondition(lambda self: self.record and self.vars)
    @rule(e=elems, data=st.data())
    def set_from_elem(self, e, data):
        h = self.pick_var(data)
        sid, start, n, _ = self.vars[h]
        if n == 0:
            return
        i = data.draw(st.integers(0, n - 1), label="idx")
        esid, pos = self.elem_at[e]
        self.fn("set", data)(h, i, e)
        self.storages[sid][start + i] = self.storages[esid][pos]

    # --- checks after every step -------------------------------------------------------------

    @invariant()
    def matches_model(self):
        for h, (sid, start, n, _) in self.vars.items():
            assert self.fn("len", None)(h) == n
            want = self.storages[sid][start:start + n]
            assert [self.read(h, i) for i in range(n)] == want, f"sequence {h}"
        for e, (sid, pos) in self.elem_at.items():
            assert v.identity_IdEdgeSignal_IdSql1_Get(e) == self.storages[sid][pos]
        # Cuts and CTor register one handle each, elem one per element handle; nothing else
        # stays registered.
        assert v.NumHandles() == self.base + len(self.vars) + len(self.elem_at)


RUNS = settings(max_examples=100, stateful_step_count=40, deadline=None)


def _machine(kind):
    machine = type(f"Machine_{kind}", (SequenceMachine,), {"kind": kind})
    machine.TestCase.settings = RUNS
    return machine.TestCase


TestString = _machine("string")
TestBool = _machine("bool")
TestInt32 = _machine("int32")
TestUint8 = _machine("uint8")
TestFloat32 = _machine("float32")
TestIdEdgeSignal = _machine(RECORD)
