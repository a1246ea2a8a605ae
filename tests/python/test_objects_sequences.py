"""The sequence classes of vezor against the flat sequence functions of _vezor: values and
ranges of every element type, views from slicing, record elements, and what the core has no
operation for."""
import re
import struct

import pytest

import _vezor as v
import vezor
from vezor import features, identity, zel

# family: (values that round-trip, values outside the element type's range, its range text)
BASIC = {
    "bool": ([True, False, True], [], None),
    "byte": ([0, 255, 7], [-1, 256], "byte (0..255)"),
    "uint8": ([0, 255], [-1, 256], "byte (0..255)"),
    "int8": ([-128, 127, 0], [-129, 128], "int8 (-128..127)"),
    "int16": ([-(2**15), 2**15 - 1], [-(2**15) - 1, 2**15], "int16 (-32768..32767)"),
    "uint16": ([0, 2**16 - 1], [-1, 2**16], "uint16 (0..65535)"),
    "int32": ([-(2**31), 2**31 - 1], [-(2**31) - 1, 2**31], "int32"),
    "rune": ([0x10FFFF, -1], [2**31], "int32"),
    "uint32": ([0, 2**32 - 1], [-1, 2**32], "uint32"),
    "int": ([-(2**63), 2**63 - 1], [-(2**63) - 1, 2**63], "int "),
    "int64": ([-(2**63), 2**63 - 1], [2**63], "int64"),
    "uint": ([0, 2**64 - 1], [-1, 2**64], "uint "),
    "uint64": ([0, 2**64 - 1], [-1, 2**64], "uint64"),
    "float32": ([1.5, -0.0, float("inf"), 3.4028234663852886e38], [1e39, -1e39], "float32"),
    "float64": ([1e300, -2.5, float("inf")], [], None),
    "string": (["", "é", "a b"], [], None),
}


def flat(family, op):
    return getattr(v, f"Slice_{family}_{op}")


@pytest.mark.parametrize("family", BASIC)
def test_basic_sequences_against_the_flat_functions(family, no_new_handles):
    values, outside, range_text = BASIC[family]
    S = getattr(vezor, f"Slice_{family}")
    s = S(values)
    assert len(s) == flat(family, "len")(s.handle) == len(values)
    assert list(s) == [flat(family, "elem")(s.handle, i) for i in range(len(values))] == values
    assert s == values and s == S(values) and s[-1] == values[-1]
    flat(family, "append")(s.handle, values[0])
    assert s[len(values)] == values[0] and values[0] in s
    s[0] = values[-1]
    assert flat(family, "elem")(s.handle, 0) == values[-1]
    for bad in outside:
        with pytest.raises(OverflowError, match=re.escape(f"{bad!r} is out of range for {range_text}")):
            s.append(bad)
        with pytest.raises(OverflowError):
            s[0] = bad
        with pytest.raises(OverflowError):
            s.extend([values[0], bad])  # converted before the first append
    assert len(s) == len(values) + 1 and s[0] == values[-1]
    n = len(s)
    for i in (n, -n - 1):
        with pytest.raises(IndexError, match=f"^index {i} out of range for a sequence of length {n}$"):
            s[i]


def test_float32_keeps_single_precision_bits():
    nan = struct.unpack("f", struct.pack("I", 0x7FC00123))[0]
    s = vezor.Slice_float32([0.1, nan])
    assert s[0] == struct.unpack("f", struct.pack("f", 0.1))[0]
    assert struct.pack("f", s[1]) == struct.pack("I", 0x7FC00123)


def test_wrong_element_types_are_refused():
    with pytest.raises(TypeError, match="^element: expected int, got float$"):
        vezor.Slice_int64().append(1.0)
    with pytest.raises(TypeError, match=r"^\[1\]: expected int, got str$"):
        vezor.Slice_int64().extend([1, "2"])
    with pytest.raises(TypeError, match="^element: expected str, got bytes$"):
        vezor.Slice_string().append(b"x")
    with pytest.raises(TypeError, match="^element: expected float, got str$"):
        vezor.Slice_float64().append("1.5")
    with pytest.raises(ValueError, match="embedded null character"):
        vezor.Slice_string().append("a\0")
    with pytest.raises(TypeError, match=r"^element: expected vezor\.identity\.IdEdgeSignal or dict, got "
                                        r"vezor\.identity\.IdStitchingModelInput$"):
        vezor.Slice_identity_IdEdgeSignal().append(identity.IdStitchingModelInput())
    b = vezor.Slice_bool([0, 2, "", "x"])  # stored as their truth values, as the flat functions do
    assert list(b) == [False, True, False, True]


def test_twin_families_are_one_class(no_new_handles):
    assert vezor.Slice_uint8 is vezor.Slice_byte and vezor.Slice_rune is vezor.Slice_int32
    s64 = vezor.Slice_int64()
    h = v.Slice_uint8_CTor()
    s = vezor.Slice_byte.from_handle(h)
    assert type(s) is vezor.Slice_byte
    v.Slice_uint8_append(h, 200)
    assert list(s) == [200]
    runes = vezor.Slice_rune([1])
    assert type(vezor.Slice_int32.from_handle(runes.handle)) is vezor.Slice_int32
    assert vezor.Slice_int64.from_handle(s64.handle) == []
    with pytest.raises(TypeError, match=r"is a vezor\.Slice_int64, not a vezor\.Slice_int$"):
        vezor.Slice_int.from_handle(s64.handle)


def test_empty_bool_sequence_is_told_from_an_unknown_handle(no_new_handles):
    s, b = vezor.Slice_bool(), vezor.Slice_byte()
    assert type(vezor.Slice_bool.from_handle(s.handle)) is vezor.Slice_bool
    assert type(vezor.Slice_byte.from_handle(b.handle)) is vezor.Slice_byte
    with pytest.raises(TypeError, match=r"is a vezor\.Slice_bool, not a vezor\.Slice_byte"):
        vezor.Slice_byte.from_handle(s.handle)


def test_subslice_is_a_view_of_the_elements_the_sequence_has(no_new_handles):
    s = vezor.Slice_int64([1, 2, 3])
    wider = v.Slice_int64_subslice(s.handle, 0, 4)  # the flat cut reaches the spare capacity...
    v.IncRef(wider)
    v.DecRef(wider)
    for start, stop in [(0, 4), (2, 1), (-1, 1), (4, 4)]:  # ...the object's stops at the length
        with pytest.raises(IndexError, match=re.escape(
                f"subslice bounds [{start}:{stop}] out of range for a sequence of length 3 "
                "(0 <= start <= stop <= 3)")):
            s.subslice(start, stop)
    assert s.subslice(3, 3) == [] and s.subslice(0, 3) == s
    t = s.subslice(0, 2)
    assert type(t) is vezor.Slice_int64 and t == [1, 2]
    t[1] = 9
    assert s[1] == 9 == v.Slice_int64_elem(s.handle, 1)
    t.append(8)  # room in the storage: written over the element after the view
    assert s == [1, 9, 8] and len(t) == 3
    assert "0 <= start <= stop <= len(s)" in vezor.Slice_int64.subslice.__doc__


@pytest.mark.parametrize("cut", [
    slice(None), slice(1, None), slice(None, -1), slice(-2, None), slice(0, 40), slice(5, 2),
    slice(None, None, -1), slice(None, None, 2), slice(-1, 0, -2), slice(-100, 100, 3),
])
def test_slicing_follows_a_list_and_makes_an_independent_sequence(cut, no_new_handles):
    items = [1, 2, 3, 4, 5]
    s = vezor.Slice_int64(items)
    t = s[cut]
    assert type(t) is vezor.Slice_int64 and t == items[cut]
    t.append(99)  # whatever the capacities, the source is untouched
    if len(t) > 1:
        t[0] = -7
    assert s == items


def test_record_slices_and_reversed_copy_the_records(no_new_handles):
    s = vezor.Slice_identity_IdEdgeSignal([identity.IdEdgeSignal(IdSql1=str(i)) for i in range(4)])
    tail = s[2:]
    tail[0].IdSql1 = "changed"
    assert [e.IdSql1 for e in s] == ["0", "1", "2", "3"]
    assert [e.IdSql1 for e in reversed(s)] == ["3", "2", "1", "0"]
    assert [e.IdSql1 for e in s[::-1]] == ["3", "2", "1", "0"]
    assert list(reversed(vezor.Slice_int64([1, 2, 3]))) == [3, 2, 1]


def test_record_elements_are_views_and_come_in_as_copies(no_new_handles):
    r = identity.IdEdgeSignal(IdSql1="a")
    s = vezor.Slice_identity_IdEdgeSignal([r])
    r.IdSql1 = "changed"
    assert s[0].IdSql1 == "a"
    e = s[0]
    e.IdSql2 = "through the element"
    flat_elem = identity.IdEdgeSignal.from_handle(v.Slice_identity_IdEdgeSignal_elem(s.handle, 0))
    assert v.identity_IdEdgeSignal_IdSql2_Get(flat_elem.handle) == "through the element"
    s[0] = r
    assert e.IdSql1 == "changed"
    # The element keeps the storage alive after the sequence is gone.
    del s
    assert e.IdSql1 == "changed"
    d = vezor.Slice_features_FeatureIdentifierDeclaration([features.FeatureIdentifierDeclaration(TableVar="t")])
    assert type(d[0]) is features.FeatureIdentifierDeclaration and d[0].TableVar == "t"
    with pytest.raises(TypeError, match=r"^element: expected vezor\.features\.FeatureIdentifierDeclaration or dict, got vezor\.features\.TableVarDeclaration$"):
        d.append(features.TableVarDeclaration())
    models = vezor.Slice_base_ZelModel()
    models.append(vezor.base.ZelModel())
    assert len(models) == 1 and type(models[0]).__name__ == "ZelModel"
    z = vezor.Slice_zel_ResourceDeclSpec([zel.ResourceDeclSpec(ResourceType="r")])
    assert [x.ResourceType for x in z] == ["r"]


def test_what_the_core_has_no_operation_for():
    s = vezor.Slice_int64([1, 2])
    with pytest.raises(TypeError, match="deleting elements"):
        del s[0]
    with pytest.raises(TypeError, match="insert"):
        s.insert(0, 5)
    with pytest.raises(TypeError, match="slice assignment"):
        s[0:1] = [3]
    with pytest.raises(TypeError, match="unhashable"):
        hash(s)
    with pytest.raises(TypeError, match="indices must be integers or slices, not str"):
        s["0"]
    assert s == [1, 2]


def test_equality_iteration_and_repr(no_new_handles):
    s = vezor.Slice_string(["a", "b"])
    assert s == ["a", "b"] and s != ["a"] and s != ("a", "b") and s == vezor.Slice_string(["a", "b"])
    assert vezor.Slice_int([1]) == vezor.Slice_int64([1])  # elements compare, as for lists
    records = vezor.Slice_identity_IdEdgeSignal([identity.IdEdgeSignal()])
    assert records == records and not records != records  # its elements are new objects each time
    seen = []
    for x in s:  # the iterator follows appends made while it runs
        seen.append(x)
        if len(s) < 4:
            s.append(x + "!")
    assert seen == ["a", "b", "a!", "b!"]
    assert repr(vezor.Slice_int64([1])) == "Slice_int64([1])"
    it = iter(vezor.Slice_int64([7]))
    assert list(it) == [7] and list(it) == []


def test_iteration_ends_where_a_replaced_field_ends(no_new_handles):
    m = identity.IdStitchingModel()
    m.Inputs.extend([identity.IdStitchingModelInput(IdSql=str(i)) for i in range(3)])
    view = m.Inputs
    it = iter(view)
    next(it)
    m.Inputs = vezor.Slice_identity_IdStitchingModelInput([identity.IdStitchingModelInput()])
    assert list(it) == []
