"""What vezor raises, in Python's words: a table of its error paths with the exception and the
message each gives. No message names the core's types in Go's syntax ("[]int64"), the
registry ("gopy", "ifc"), a capacity (vezor shows none) or a handle the caller never passed.
The sequences' missing shrinking operations say how to rebuild a field, and that advice works."""
import re

import pytest

import _vezor as v
import vezor
from vezor.base import IZelModel, ZelContext, ZelMaterial
from vezor.features import EntityFeaturesModel, FeatureTableBuildSpec
from vezor.identity import IdStitchingModel, IdStitchingModelInput
from vezor.zel import LoadProject

GO_WORDS = re.compile(r"\[\]|gopy|ifc|&\[|&\{|cap=|capacit")
SHRINK = ("sequences cannot shrink (the core has no operation that removes an element); build a new "
          "sequence instead, and replace a field by assigning it: "
          "record.Field = [x for x in record.Field if keep(x)]")
INSERT = ("sequences cannot shrink and grow only at the end (append, extend); build a new sequence "
          "instead, and replace a field by assigning it: "
          "record.Field = [*record.Field[:i], x, *record.Field[i:]]")


def ints():
    return vezor.Slice_int64([1, 2, 3])


def released(obj):
    """obj, its count taken away through the flat functions (the caller has seen its handle)."""
    v.DecRef(obj.handle)
    return obj


# (id, the call, exception, message; "{h}" stands for the handle the call passes or released)
CASES = [
    ("index", lambda: ints()[5], IndexError, "index 5 out of range for a sequence of length 3"),
    ("negative index", lambda: ints()[-4], IndexError, "index -4 out of range for a sequence of length 3"),
    ("huge index", lambda: ints()[2**70], IndexError,
     "index 1180591620717411303424 out of range for a sequence of length 3"),
    ("set index", lambda: ints().__setitem__(3, 0), IndexError,
     "index 3 out of range for a sequence of length 3"),
    ("text element", lambda: vezor.Slice_string(["a"])[1], IndexError,
     "index 1 out of range for a sequence of length 1"),
    ("record element", lambda: FeatureTableBuildSpec().Features[0], IndexError,
     "index 0 out of range for a sequence of length 0"),
    ("set record element", lambda: FeatureTableBuildSpec().Features.__setitem__(0, {}), IndexError,
     "index 0 out of range for a sequence of length 0"),
    ("subslice past the length", lambda: ints().subslice(0, 4), IndexError,
     "subslice bounds [0:4] out of range for a sequence of length 3 (0 <= start <= stop <= 3)"),
    ("subslice backwards", lambda: ints().subslice(2, 1), IndexError,
     "subslice bounds [2:1] out of range for a sequence of length 3 (0 <= start <= stop <= 3)"),
    ("del", lambda: ints().__delitem__(0), TypeError, "Slice_int64 does not support deleting elements: " + SHRINK),
    ("del slice", lambda: ints().__delitem__(slice(0, 1)), TypeError,
     "Slice_int64 does not support deleting elements: " + SHRINK),
    ("pop", lambda: ints().pop(), TypeError, "Slice_int64 does not support pop: " + SHRINK),
    ("pop index", lambda: ints().pop(0), TypeError, "Slice_int64 does not support pop: " + SHRINK),
    ("remove", lambda: ints().remove(1), TypeError, "Slice_int64 does not support remove: " + SHRINK),
    ("clear", lambda: FeatureTableBuildSpec().Features.clear(), TypeError,
     "Slice_features_FeatureIdentifierDeclaration does not support clear: " + SHRINK),
    ("insert", lambda: ints().insert(0, 1), TypeError, "Slice_int64 does not support insert: " + INSERT),
    ("element out of range", lambda: ints().append(2**63), OverflowError,
     "element: 9223372036854775808 is out of range for int64 (-9223372036854775808..9223372036854775807)"),
    ("wrong element", lambda: vezor.Slice_string().append(1), TypeError, "element: expected str, got int"),
    ("NUL in a text", lambda: ZelMaterial(Name="a\0b"), ValueError, "Name: embedded null character"),
    ("wrong record", lambda: EntityFeaturesModel(IdStitcher=ZelMaterial()), TypeError,
     "IdStitcher: expected vezor.identity.IdStitchingModel or dict, got vezor.base.ZelMaterial"),
    ("wrong context", lambda: EntityFeaturesModel().Compile(3), TypeError,
     "zelContext must be a vezor.base.ZelContext, not an int"),
    ("folder", lambda: LoadProject(3), TypeError, "projectFolder must be a str, not an int"),
    ("no constructor", lambda: IZelModel(), TypeError,
     "vezor.base.IZelModel cannot be made: nothing in the library creates one (use from_handle)"),
    # The handles below are the caller's own: given to from_handle, or released through _vezor.
    ("handle of another class", lambda: (lambda s: ZelMaterial.from_handle(s.handle))(ints()), TypeError,
     "handle {h} is a vezor.Slice_int64, not a vezor.base.ZelMaterial"),
    ("released sequence", lambda: released(ints()).append(4), ValueError,
     "handle {h} is not registered; a vezor.Slice_int64 is needed"),
    ("released sequence extended", lambda: released(ints()).extend([4]), ValueError,
     "handle {h} is not registered; a vezor.Slice_int64 is needed"),
    ("released record read", lambda: released(ZelMaterial()).Name, ValueError,
     "handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released record written", lambda: setattr(released(ZelMaterial()), "SeqNo", 1), ValueError,
     "SeqNo: handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released record's view", lambda: released(IdStitchingModel()).Inputs, ValueError,
     "handle {h} is not registered; a vezor.identity.IdStitchingModel is needed"),
    ("released record compared", lambda: released(ZelMaterial()) == ZelMaterial(), ValueError,
     "handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released record copied", lambda: released(ZelMaterial()).copy(), ValueError,
     "handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released record as plain data", lambda: released(ZelMaterial()).to_dict(), ValueError,
     "handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released record shown", lambda: repr(released(ZelMaterial())), ValueError,
     "handle {h} is not registered; a vezor.base.ZelMaterial is needed"),
    ("released element given", lambda: IdStitchingModel().Inputs.append(released(IdStitchingModelInput())),
     ValueError, "handle {h} is not registered; a vezor.identity.IdStitchingModelInput is needed"),
    ("released context", lambda: EntityFeaturesModel().Compile(released(ZelContext())), ValueError,
     "handle {h} is not registered; a vezor.base.ZelContext is needed"),
]


@pytest.mark.parametrize("call, kind, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_errors_in_pythons_words(call, kind, message, no_new_handles):
    first = v.NumHandles() + 1  # handles are numbered upward: the first one the call makes
    with pytest.raises(kind) as info:
        call()
    text = str(info.value)
    del info  # its traceback holds the call's objects (and this frame) alive
    assert not GO_WORDS.search(text), text
    if "{h}" in message:
        h = int(re.search(r"handle (\d+)", text).group(1))
        assert h >= first
        message = message.format(h=h)
    else:
        assert not re.search(r"handle \d", text), text
    assert text == message


@pytest.mark.parametrize("method, args", [("pop", ()), ("remove", (0,)), ("clear", ()), ("insert", (0, 0))])
def test_refused_list_methods_are_methods_with_their_advice(method, args):
    s = vezor.Slice_int64([1])
    assert callable(getattr(s, method)) and "TypeError" in getattr(vezor.Slice_int64, method).__doc__
    with pytest.raises(TypeError):
        getattr(s, method)(*args)
    assert s == [1]


def test_the_advice_rebuilds_a_field(no_new_handles):
    model = IdStitchingModel(Inputs=[{"IdSql": "a"}, {"IdSql": "b"}, {"IdSql": "c"}])
    inputs = model.Inputs  # a view of the field: it follows the field when the field is replaced
    model.Inputs = [x for x in model.Inputs if x.IdSql != "b"]
    assert [x.IdSql for x in inputs] == ["a", "c"]
    i, x = 1, IdStitchingModelInput(IdSql="new")
    model.Inputs = [*model.Inputs[:i], x, *model.Inputs[i:]]
    assert [x.IdSql for x in model.Inputs] == ["a", "new", "c"]
    model.Inputs = model.Inputs[:-1]
    assert [x.IdSql for x in model.Inputs] == ["a", "new"]
    model.Inputs = []
    assert len(model.Inputs) == 0 and len(inputs) == 0
