"""Record constructors and the text fields of records."""
import pytest

import _vezor as v

CTORS = [
    "zel_ResourceFileSpec_CTor", "zel_ZelProject_CTor", "zel_ModeRefBuildSpec_CTor",
    "zel_ProjectFileSpec_CTor", "zel_ResourceDeclSpec_CTor", "base_BaseZelModel_CTor",
    "base_SqlTemplate_CTor", "base_ZelBuildSpec_CTor", "base_ZelContext_CTor",
    "base_ZelMaterial_CTor", "base_ZelModel_CTor", "base_ZelModelRef_CTor",
    "features_MacroDeclaration_CTor", "features_TableVarDeclaration_CTor",
    "features_EntityFeaturesModel_CTor", "features_FeatureIdentifierDeclaration_CTor",
    "features_FeatureTableBuildSpec_CTor", "features_FeatureVarDeclaration_CTor",
    "identity_IdStitchingBuildSpec_CTor", "identity_IdStitchingModel_CTor",
    "identity_IdStitchingModelInput_CTor", "identity_IdEdgeSignal_CTor",
    "sources_ModelRefBuildSpec_CTor", "sources_ModelSourceBuildSpec_CTor",
]

# Record (package_Type) and its text fields, in field order.
TEXT_RECORDS = {
    "zel_ResourceDeclSpec": ["ResourceType"],
    "base_ZelMaterial": ["Name"],
    "features_MacroDeclaration": ["Macro", "Description", "Value"],
    "features_TableVarDeclaration": ["TableVar", "Description", "Filter", "Value"],
    "features_FeatureVarDeclaration": ["Feature", "Description", "Value"],
    "identity_IdStitchingModelInput": ["IdSql"],
    "identity_IdEdgeSignal": ["IdSql1", "IdSql2"],
}
TEXT_FIELDS = [(r, f) for r, fields in TEXT_RECORDS.items() for f in fields]
assert len(TEXT_FIELDS) == 15

SAMPLES = ["plain", "Grüße, Zürich — 東京 🎉", "select *\n\tfrom t where a = 'x'", " ", "x" * 5000]


def new(record):
    return getattr(v, record + "_CTor")()


def get(record, field):
    return getattr(v, "%s_%s_Get" % (record, field))


def put(record, field):
    return getattr(v, "%s_%s_Set" % (record, field))


def read_all(record, h):
    return [get(record, f)(h) for f in TEXT_RECORDS[record]]


def field_id(param):
    return "%s.%s" % param if isinstance(param, tuple) else param


@pytest.mark.parametrize("ctor", CTORS)
def test_constructor_issues_new_increasing_handles(ctor):
    make = getattr(v, ctor)
    n = v.NumHandles()
    a = make()
    assert v.NumHandles() == n + 1
    b = make()
    assert v.NumHandles() == n + 2
    assert 1 <= a < b


def test_constructors_of_all_types_interleave_in_one_sequence():
    n = v.NumHandles()
    handles = [getattr(v, c)() for c in CTORS + CTORS[::-1]]
    assert handles == sorted(handles) and len(set(handles)) == len(handles)
    assert v.NumHandles() == n + len(handles)


@pytest.mark.parametrize("record, field", TEXT_FIELDS, ids=map(field_id, TEXT_FIELDS))
def test_text_field_round_trip(record, field):
    h = new(record)
    getter, setter = get(record, field), put(record, field)
    assert getter(h) == ""
    n = v.NumHandles()
    for text in SAMPLES:
        value = "".join(list(text))  # a str of its own, dropped after the call
        assert setter(h, value) is None
        del value
        assert getter(h) == text
        assert getter(h) == text  # reading does not consume or change the field
    setter(h, "")
    assert getter(h) == ""
    assert v.NumHandles() == n  # accessors register nothing


@pytest.mark.parametrize("record", TEXT_RECORDS)
def test_text_fields_of_one_record_are_independent(record):
    fields = TEXT_RECORDS[record]
    h, other = new(record), new(record)
    for i, f in enumerate(fields):
        put(record, f)(h, "%s-%d" % (f, i))
    assert read_all(record, h) == ["%s-%d" % (f, i) for i, f in enumerate(fields)]
    assert read_all(record, other) == [""] * len(fields)
    put(record, fields[0])(h, "changed")
    assert read_all(record, h)[1:] == ["%s-%d" % (f, i) for i, f in enumerate(fields)][1:]


def test_feature_identifier_declaration_reaches_its_table_var_declaration():
    fid = v.features_FeatureIdentifierDeclaration_CTor()
    fields = TEXT_RECORDS["features_TableVarDeclaration"]
    assert read_all("features_TableVarDeclaration", fid) == [""] * 4
    v.features_TableVarDeclaration_Filter_Set(fid, "a > 1")
    assert v.features_TableVarDeclaration_Filter_Get(fid) == "a > 1"
    for f in fields:
        put("features_TableVarDeclaration", f)(fid, "fid " + f)
    assert read_all("features_TableVarDeclaration", fid) == ["fid " + f for f in fields]

    # Its FeatureVarDeclaration and MacroDeclaration parts are not its first field.
    n = v.NumHandles()
    for record in ("features_FeatureVarDeclaration", "features_MacroDeclaration"):
        for f in TEXT_RECORDS[record]:
            with pytest.raises(TypeError):
                get(record, f)(fid)
            with pytest.raises(TypeError):
                put(record, f)(fid, "nope")
    assert read_all("features_TableVarDeclaration", fid) == ["fid " + f for f in fields]
    assert v.NumHandles() == n


def victim_for(record):
    """A record of another type with text fields, filled, to show that nothing writes to it."""
    other = "features_FeatureVarDeclaration" if record == "features_MacroDeclaration" else "features_MacroDeclaration"
    h = new(other)
    for f in TEXT_RECORDS[other]:
        put(other, f)(h, "kept " + f)
    return other, h


@pytest.mark.parametrize("record, field", TEXT_FIELDS, ids=map(field_id, TEXT_FIELDS))
def test_text_accessors_reject_bad_handles(record, field, unknown_handle):
    getter, setter = get(record, field), put(record, field)
    h = new(record)
    setter(h, "before")
    other, victim = victim_for(record)
    seq = v.Slice_string_CTor()
    fieldless = v.base_ZelContext_CTor()
    n = v.NumHandles()

    with pytest.raises(ValueError):
        getter(unknown_handle)
    with pytest.raises(ValueError):
        setter(unknown_handle, "after")
    for wrong in (seq, victim, fieldless):
        with pytest.raises(TypeError):
            getter(wrong)
        with pytest.raises(TypeError):
            setter(wrong, "after")

    assert v.NumHandles() == n
    assert getter(h) == "before"
    assert read_all(other, victim) == ["kept " + f for f in TEXT_RECORDS[other]]
    assert v.Slice_string_len(seq) == 0


@pytest.mark.parametrize("record, field", TEXT_FIELDS[:3], ids=map(field_id, TEXT_FIELDS[:3]))
def test_text_with_nul_is_refused_by_the_parser(record, field):
    h = new(record)
    put(record, field)(h, "before")
    with pytest.raises(ValueError, match="null"):
        put(record, field)(h, "be\0fore")
    with pytest.raises(TypeError):
        put(record, field)(h, b"bytes")
    with pytest.raises(TypeError):
        put(record, field)(h, None)
    assert get(record, field)(h) == "before"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_repeated_text_reads_do_not_grow_memory():
    # Each read hands over a fresh 1000-byte buffer; keeping them would cost 200 MB here.
    h = v.identity_IdEdgeSignal_CTor()
    v.identity_IdEdgeSignal_IdSql2_Set(h, "q" * 1000)
    read = v.identity_IdEdgeSignal_IdSql2_Get
    for _ in range(20000):
        read(h)
    before = rss_bytes()
    for _ in range(200000):
        read(h)
    assert rss_bytes() - before < 50 * 1024 * 1024
