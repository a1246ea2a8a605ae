"""Fields holding sequences, nested records, references and the number SeqNo."""
import pytest

import _vezor as v


def fn(*parts):
    return getattr(v, "_".join(parts))


class SeqField:
    """A sequence field of a record, with the element record and one of its text fields."""

    def __init__(self, record, field, elem, text):
        self.record, self.field, self.elem, self.text = record, field, elem, text
        self.get = fn(record, field, "Get")
        self.set = fn(record, field, "Set")

    def __repr__(self):
        return "%s.%s" % (self.record, self.field)

    def new(self):
        return fn(self.record, "CTor")()

    def seq(self, op):
        return fn("Slice", self.elem, op)

    def element(self, text):
        h = fn(self.elem, "CTor")()
        fn(self.text, "Set")(h, text)
        return h

    def append(self, s, text):
        self.seq("append")(s, self.element(text))

    def texts(self, s):
        n = self.seq("len")(s)
        return [fn(self.text, "Get")(self.seq("elem")(s, i)) for i in range(n)]


SEQ_FIELDS = [
    SeqField("zel_ResourceFileSpec", "Resources", "zel_ResourceDeclSpec", "zel_ResourceDeclSpec_ResourceType"),
    SeqField("features_EntityFeaturesModel", "Inputs", "identity_IdStitchingModelInput",
             "identity_IdStitchingModelInput_IdSql"),
    SeqField("features_FeatureTableBuildSpec", "Features", "features_FeatureIdentifierDeclaration",
             "features_TableVarDeclaration_TableVar"),
    SeqField("identity_IdStitchingModel", "Inputs", "identity_IdStitchingModelInput",
             "identity_IdStitchingModelInput_IdSql"),
    SeqField("identity_IdStitchingModel", "IdEdgeSignals", "identity_IdEdgeSignal", "identity_IdEdgeSignal_IdSql1"),
]
seq_fields = pytest.mark.parametrize("f", SEQ_FIELDS, ids=repr)


# --- sequence fields ---------------------------------------------------------------------


@seq_fields
def test_sequence_field_get_designates_the_field_in_place(f):
    r = f.new()
    n = v.NumHandles()
    g1 = f.get(r)
    assert v.NumHandles() == n + 1
    assert f.seq("len")(g1) == 0
    f.append(g1, "a")
    g2 = f.get(r)
    assert g2 not in (g1, -1)
    assert f.texts(g2) == ["a"]
    f.append(g2, "b")
    assert f.texts(g1) == ["a", "b"]
    # An element handle writes into the field's storage.
    fn(f.text, "Set")(f.seq("elem")(g1, 0), "A")
    assert f.texts(f.get(r)) == ["A", "b"]


@seq_fields
def test_sequence_field_set_takes_over_the_storage(f):
    r = f.new()
    seen_before = f.get(r)
    s = f.seq("CTor")()
    f.append(s, "a")
    f.append(s, "b")
    assert f.set(r, s) is None
    g = f.get(r)
    assert f.texts(g) == ["a", "b"]
    assert f.texts(seen_before) == ["a", "b"]
    # Element writes through either side are seen through the other.
    f.seq("set")(s, 0, f.element("c"))
    assert f.texts(g) == ["c", "b"]
    fn(f.text, "Set")(f.seq("elem")(g, 1), "d")
    assert f.texts(s) == ["c", "d"]
    # An append lengthens only the side that appends.
    f.append(s, "e")
    assert f.seq("len")(s) == 3 and f.seq("len")(g) == 2
    f.append(g, "f")
    assert f.seq("len")(s) == 3 and f.texts(g)[:2] == ["c", "d"] and len(f.texts(g)) == 3


@seq_fields
def test_sequence_field_set_with_its_own_get_handle_changes_nothing(f):
    r = f.new()
    f.append(f.get(r), "a")
    f.append(f.get(r), "b")
    f.set(r, f.get(r))
    assert f.texts(f.get(r)) == ["a", "b"]


@seq_fields
def test_sequence_field_set_with_unknown_handle_empties_it(f, unknown_handle):
    r = f.new()
    g = f.get(r)
    f.append(g, "a")
    n = v.NumHandles()
    f.set(r, unknown_handle)
    assert v.NumHandles() == n
    assert f.seq("len")(g) == 0
    assert f.seq("len")(f.get(r)) == 0


@seq_fields
def test_sequence_field_set_with_wrong_type_changes_nothing(f):
    r = f.new()
    f.append(f.get(r), "a")
    wrong = [v.Slice_int64_CTor(), v.Slice_base_ZelModel_CTor(), r, f.element("x")]
    if f.elem != "identity_IdEdgeSignal":
        wrong.append(v.Slice_identity_IdEdgeSignal_CTor())
    n = v.NumHandles()
    for val in wrong:
        with pytest.raises(TypeError):
            f.set(r, val)
    assert v.NumHandles() == n
    assert f.texts(f.get(r)) == ["a"]


@seq_fields
def test_sequence_field_handle_keeps_the_record_alive(f):
    r = f.new()
    v.IncRef(r)
    g = f.get(r)
    v.DecRef(r)
    with pytest.raises(ValueError):
        f.get(r)
    for i in range(20):
        f.append(g, "t%d" % i)
    assert f.texts(g) == ["t%d" % i for i in range(20)]


# --- nested records ----------------------------------------------------------------------

EFM = "features_EntityFeaturesModel"
ISM = "identity_IdStitchingModel"
IN = SEQ_FIELDS[3]  # Inputs of an IdStitchingModel
EDGES = SEQ_FIELDS[4]


def stitcher_inputs(e):
    return IN.get(v.features_EntityFeaturesModel_IdStitcher_Get(e))


def test_id_stitcher_get_designates_the_nested_record():
    e = v.features_EntityFeaturesModel_CTor()
    n = v.NumHandles()
    st1 = v.features_EntityFeaturesModel_IdStitcher_Get(e)
    assert v.NumHandles() == n + 1
    IN.append(IN.get(st1), "in")
    EDGES.append(EDGES.get(st1), "edge")
    st2 = v.features_EntityFeaturesModel_IdStitcher_Get(e)
    assert st2 not in (st1, -1)
    assert IN.texts(IN.get(st2)) == ["in"]
    assert EDGES.texts(EDGES.get(st2)) == ["edge"]
    # The model's own Inputs are another field.
    assert v.Slice_identity_IdStitchingModelInput_len(v.features_EntityFeaturesModel_Inputs_Get(e)) == 0


def test_id_stitcher_set_copies_the_record():
    e = v.features_EntityFeaturesModel_CTor()
    src = v.identity_IdStitchingModel_CTor()
    src_inputs = IN.get(src)
    IN.append(src_inputs, "a")
    EDGES.append(EDGES.get(src), "s")
    assert v.features_EntityFeaturesModel_IdStitcher_Set(e, src) is None
    field_inputs = stitcher_inputs(e)
    assert IN.texts(field_inputs) == ["a"]
    assert EDGES.texts(EDGES.get(v.features_EntityFeaturesModel_IdStitcher_Get(e))) == ["s"]
    # The copy's sequences share their storage with the source's: elements written through
    # the source's sequences are seen through the copy's, and the reverse.
    IN.seq("set")(src_inputs, 0, IN.element("A"))
    fn(EDGES.text, "Set")(EDGES.seq("elem")(EDGES.get(src), 0), "S")
    assert IN.texts(field_inputs) == ["A"]
    assert EDGES.texts(EDGES.get(v.features_EntityFeaturesModel_IdStitcher_Get(e))) == ["S"]
    fn(IN.text, "Set")(IN.seq("elem")(field_inputs, 0), "a")
    assert IN.texts(src_inputs) == ["a"]
    # Later changes of the source's variables do not reach the copy, nor the reverse.
    IN.append(src_inputs, "b")
    assert IN.seq("len")(field_inputs) == 1
    IN.set(src, 0)
    assert IN.texts(stitcher_inputs(e)) == ["a"]
    IN.append(field_inputs, "c")
    assert IN.seq("len")(src_inputs) == 0
    # Setting it from its own Get handle leaves it as it was.
    v.features_EntityFeaturesModel_IdStitcher_Set(e, v.features_EntityFeaturesModel_IdStitcher_Get(e))
    assert IN.texts(stitcher_inputs(e)) == ["a", "c"]


def test_id_stitcher_set_rejects_missing_and_wrong_values(unknown_handle):
    e = v.features_EntityFeaturesModel_CTor()
    IN.append(stitcher_inputs(e), "kept")
    wrong = [e, v.features_EntityFeaturesModel_CTor(), v.base_BaseZelModel_CTor(),
             v.Slice_identity_IdStitchingModelInput_CTor(), stitcher_inputs(e)]
    n = v.NumHandles()
    with pytest.raises(ValueError):
        v.features_EntityFeaturesModel_IdStitcher_Set(e, unknown_handle)
    for val in wrong:
        with pytest.raises(TypeError):
            v.features_EntityFeaturesModel_IdStitcher_Set(e, val)
    assert v.NumHandles() == n
    assert IN.texts(stitcher_inputs(e)) == ["kept"]


def test_id_stitcher_handle_keeps_the_model_alive():
    e = v.features_EntityFeaturesModel_CTor()
    v.IncRef(e)
    st = v.features_EntityFeaturesModel_IdStitcher_Get(e)
    v.DecRef(e)
    with pytest.raises(ValueError):
        v.features_EntityFeaturesModel_IdStitcher_Get(e)
    inputs = IN.get(st)
    for i in range(10):
        IN.append(inputs, str(i))
    assert IN.texts(IN.get(st)) == [str(i) for i in range(10)]


def test_model_ref_get_and_set():
    sig = v.identity_IdEdgeSignal_CTor()
    v.identity_IdEdgeSignal_IdSql1_Set(sig, "one")
    v.identity_IdEdgeSignal_IdSql2_Set(sig, "two")
    n = v.NumHandles()
    a = v.identity_IdEdgeSignal_ModelRef_Get(sig)
    b = v.identity_IdEdgeSignal_ModelRef_Get(sig)
    assert v.NumHandles() == n + 2 and 1 <= a < b
    for val in (v.base_ZelModelRef_CTor(), a, v.identity_IdEdgeSignal_ModelRef_Get(v.identity_IdEdgeSignal_CTor())):
        assert v.identity_IdEdgeSignal_ModelRef_Set(sig, val) is None
    assert (v.identity_IdEdgeSignal_IdSql1_Get(sig), v.identity_IdEdgeSignal_IdSql2_Get(sig)) == ("one", "two")
    # The nested record's handle is a ZelModelRef, not an IdEdgeSignal.
    with pytest.raises(TypeError):
        v.identity_IdEdgeSignal_IdSql1_Get(a)


def test_model_ref_set_rejects_missing_and_wrong_values(unknown_handle):
    sig = v.identity_IdEdgeSignal_CTor()
    v.identity_IdEdgeSignal_IdSql1_Set(sig, "one")
    wrong = [sig, v.base_ZelModel_CTor(), v.base_ZelContext_CTor(), v.Slice_base_ZelModel_CTor()]
    n = v.NumHandles()
    with pytest.raises(ValueError):
        v.identity_IdEdgeSignal_ModelRef_Set(sig, unknown_handle)
    for val in wrong:
        with pytest.raises(TypeError):
            v.identity_IdEdgeSignal_ModelRef_Set(sig, val)
    assert v.NumHandles() == n
    assert v.identity_IdEdgeSignal_IdSql1_Get(sig) == "one"


# --- interface and options fields --------------------------------------------------------

REF_FIELDS = [
    ("base_ZelMaterial", "Model"),
    ("base_ZelMaterial", "IZelContext"),
    ("base_SqlTemplate", "Options"),
    ("identity_IdStitchingModelInput", "Model"),
]
ref_fields = pytest.mark.parametrize("record, field", REF_FIELDS, ids=["%s.%s" % rf for rf in REF_FIELDS])


@ref_fields
def test_reference_field_is_empty_and_can_only_be_emptied(record, field, unknown_handle):
    r = fn(record, "CTor")()
    getter, setter = fn(record, field, "Get"), fn(record, field, "Set")
    n = v.NumHandles()
    assert getter(r) == -1
    assert setter(r, unknown_handle) is None
    assert getter(r) == -1
    assert v.NumHandles() == n


@ref_fields
def test_reference_field_set_with_any_registered_value_is_a_type_error(record, field):
    r = fn(record, "CTor")()
    setter = fn(record, field, "Set")
    wrong = [
        r, v.base_ZelModel_CTor(), v.base_ZelContext_CTor(), v.base_ZelMaterial_CTor(),
        v.base_SqlTemplate_CTor(), v.zel_ZelProject_CTor(),
        v.Slice_base_ZelModel_CTor(), v.Slice_int64_CTor(),
    ]
    n = v.NumHandles()
    for val in wrong:
        with pytest.raises(TypeError):
            setter(r, val)
    assert v.NumHandles() == n
    assert fn(record, field, "Get")(r) == -1


# --- SeqNo -------------------------------------------------------------------------------


def test_seq_no_round_trips_the_whole_64_bit_range():
    m = v.base_ZelMaterial_CTor()
    n = v.NumHandles()
    assert v.base_ZelMaterial_SeqNo_Get(m) == 0
    for value in (-(1 << 63), (1 << 63) - 1, -1, 0, 1 << 40, 42):
        assert v.base_ZelMaterial_SeqNo_Set(m, value) is None
        assert v.base_ZelMaterial_SeqNo_Get(m) == value
    for value in (1 << 63, -(1 << 63) - 1):
        with pytest.raises(OverflowError):
            v.base_ZelMaterial_SeqNo_Set(m, value)
    assert v.base_ZelMaterial_SeqNo_Get(m) == 42
    assert v.NumHandles() == n
    other = v.base_ZelMaterial_CTor()
    assert v.base_ZelMaterial_SeqNo_Get(other) == 0


# --- the record handle of every accessor -------------------------------------------------

ACCESSORS = [
    ("zel_ResourceFileSpec", "Resources"), ("base_SqlTemplate", "Options"),
    ("base_ZelMaterial", "Model"), ("base_ZelMaterial", "IZelContext"), ("base_ZelMaterial", "SeqNo"),
    ("features_EntityFeaturesModel", "Inputs"), ("features_EntityFeaturesModel", "IdStitcher"),
    ("features_FeatureTableBuildSpec", "Features"), ("identity_IdStitchingModel", "Inputs"),
    ("identity_IdStitchingModel", "IdEdgeSignals"), ("identity_IdStitchingModelInput", "Model"),
    ("identity_IdEdgeSignal", "ModelRef"),
]


@pytest.mark.parametrize("record, field", ACCESSORS, ids=["%s.%s" % a for a in ACCESSORS])
def test_accessors_reject_bad_record_handles(record, field, unknown_handle):
    getter, setter = fn(record, field, "Get"), fn(record, field, "Set")
    wrong_records = [v.base_ZelContext_CTor(), v.zel_ZelProject_CTor(), v.Slice_int64_CTor()]
    if record != "base_ZelMaterial":
        wrong_records.append(v.base_ZelMaterial_CTor())
    wrong_val = v.Slice_string_CTor()
    n = v.NumHandles()
    with pytest.raises(ValueError):
        getter(unknown_handle)
    # The record is looked up first, then the value (a number is not looked up); a nil or
    # unknown record fails only at the write, after the value.
    with pytest.raises(ValueError):
        setter(unknown_handle, 0)
    with pytest.raises(ValueError if field == "SeqNo" else TypeError, match="handle %d " % (
            unknown_handle if field == "SeqNo" else wrong_val)):
        setter(unknown_handle, wrong_val)
    for h in wrong_records:
        with pytest.raises(TypeError):
            getter(h)
        with pytest.raises(TypeError):
            setter(h, 0)
    assert v.NumHandles() == n
