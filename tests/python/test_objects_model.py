"""Objects and flat functions side by side: Hypothesis runs one stream of operations twice,
once on vezor objects and once through the flat functions on handles of their own, and after
every step both worlds must hold the same sequences (the same sharing and growth, the same
failures). Each object is also read through the flat functions on its own handle. At the end
every object is dropped and every flat handle released, and NumHandles is back where it was.
"""
import hypothesis.strategies as st
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _vezor as v
import vezor
from vezor import identity

INT64 = st.integers(-(2**63), 2**63 - 1)
INDEX = st.integers(-6, 10)
TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=3)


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
        i = data.draw(st.integers(0, len(self.objects) - 1))
        mine = outcome(lambda: self.objects[i][st_:ed])
        theirs = outcome(lambda: v.Slice_int64_subslice(self.handles[i], st_, ed))
        assert (mine is IndexError) == (theirs is IndexError)
        if mine is not IndexError:
            self.add(mine, theirs)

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

    def teardown(self):
        self.objects.clear()
        self.edges = self.kept = None
        for h in self.handles + [self.edges_flat]:
            v.DecRef(h)
        assert v.NumHandles() == self.start


TestSideBySide = SideBySide.TestCase
TestSideBySide.settings = settings(max_examples=150, stateful_step_count=30, deadline=None)
