"""The record classes of vezor against the flat functions of _vezor: constructors, fields of
every kind, subclasses along first fields, operations, from_handle, repr and docstrings."""
import inspect

import pytest

import _vezor as v
import vezor
from vezor import base, context, features, identity, pongo2, sources, zel

# Every record: (package, name), as the flat constructors name them.
RECORDS = [
    ("zel", "ResourceFileSpec"), ("zel", "ZelProject"), ("zel", "ModeRefBuildSpec"),
    ("zel", "ProjectFileSpec"), ("zel", "ResourceDeclSpec"),
    ("base", "BaseZelModel"), ("base", "SqlTemplate"), ("base", "ZelBuildSpec"),
    ("base", "ZelContext"), ("base", "ZelMaterial"), ("base", "ZelModel"), ("base", "ZelModelRef"),
    ("features", "MacroDeclaration"), ("features", "TableVarDeclaration"),
    ("features", "EntityFeaturesModel"), ("features", "FeatureIdentifierDeclaration"),
    ("features", "FeatureTableBuildSpec"), ("features", "FeatureVarDeclaration"),
    ("identity", "IdStitchingBuildSpec"), ("identity", "IdStitchingModel"),
    ("identity", "IdStitchingModelInput"), ("identity", "IdEdgeSignal"),
    ("sources", "ModelRefBuildSpec"), ("sources", "ModelSourceBuildSpec"),
]
MODULES = {"zel": zel, "base": base, "features": features, "identity": identity, "sources": sources}

TEXT_FIELDS = [
    ("zel", "ResourceDeclSpec", "ResourceType"),
    ("base", "ZelMaterial", "Name"),
    ("features", "MacroDeclaration", "Macro"), ("features", "MacroDeclaration", "Description"),
    ("features", "MacroDeclaration", "Value"),
    ("features", "TableVarDeclaration", "TableVar"), ("features", "TableVarDeclaration", "Filter"),
    ("features", "FeatureVarDeclaration", "Feature"), ("features", "FeatureVarDeclaration", "Value"),
    ("identity", "IdStitchingModelInput", "IdSql"),
    ("identity", "IdEdgeSignal", "IdSql1"), ("identity", "IdEdgeSignal", "IdSql2"),
]


def cls(package, name):
    return getattr(MODULES[package], name)


@pytest.mark.parametrize("package,name", RECORDS)
def test_each_record_class_makes_and_wraps_its_flat_type(package, name, no_new_handles):
    T = cls(package, name)
    assert T.__module__ == f"vezor.{package}" and T.__name__ == name
    r = T()
    assert type(r) is T and r.handle > 0
    assert type(T.from_handle(r.handle)) is T
    flat = getattr(v, f"{package}_{name}_CTor")()
    wrapped = T.from_handle(flat)  # the flat handle (count 0) is now held by the object
    assert wrapped.handle == flat
    del r, wrapped  # the count goes back to 0 and the flat handle is released with it


@pytest.mark.parametrize("package,name,field", TEXT_FIELDS)
def test_text_fields_are_copies_both_ways(package, name, field, no_new_handles):
    T = cls(package, name)
    get = getattr(v, f"{package}_{name}_{field}_Get")
    set_ = getattr(v, f"{package}_{name}_{field}_Set")
    r = T(**{field: "ünï"})
    assert getattr(r, field) == get(r.handle) == "ünï"
    set_(r.handle, "flat")
    assert getattr(r, field) == "flat"
    setattr(r, field, "")
    assert get(r.handle) == ""


def test_text_field_errors_change_nothing():
    m = base.ZelMaterial(Name="kept")
    with pytest.raises(TypeError, match=r"^Name: expected str, got int$"):
        m.Name = 5
    with pytest.raises(ValueError, match="embedded null character"):
        m.Name = "a\0b"
    with pytest.raises(AttributeError, match="cannot delete field 'Name'"):
        del m.Name
    with pytest.raises(AttributeError):
        m.Nmae = "typo"  # no __dict__: a misspelt field is refused
    assert m.Name == "kept"


def test_seqno_takes_int64_only():
    m = base.ZelMaterial(SeqNo=-(2**63))
    assert m.SeqNo == v.base_ZelMaterial_SeqNo_Get(m.handle) == -(2**63)
    m.SeqNo = 2**63 - 1
    assert m.SeqNo == 2**63 - 1
    for bad, error in [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (1.0, TypeError),
                       ("1", TypeError)]:
        with pytest.raises(error, match="SeqNo"):
            m.SeqNo = bad
        assert m.SeqNo == 2**63 - 1


# Sequence fields: (record package, record, field, sequence class, element maker)
SEQUENCE_FIELDS = [
    ("zel", "ResourceFileSpec", "Resources", vezor.Slice_zel_ResourceDeclSpec,
     lambda t: zel.ResourceDeclSpec(ResourceType=t), lambda e: e.ResourceType),
    ("features", "EntityFeaturesModel", "Inputs", vezor.Slice_identity_IdStitchingModelInput,
     lambda t: identity.IdStitchingModelInput(IdSql=t), lambda e: e.IdSql),
    ("features", "FeatureTableBuildSpec", "Features", vezor.Slice_features_FeatureIdentifierDeclaration,
     lambda t: features.FeatureIdentifierDeclaration(TableVar=t), lambda e: e.TableVar),
    ("identity", "IdStitchingModel", "Inputs", vezor.Slice_identity_IdStitchingModelInput,
     lambda t: identity.IdStitchingModelInput(IdSql=t), lambda e: e.IdSql),
    ("identity", "IdStitchingModel", "IdEdgeSignals", vezor.Slice_identity_IdEdgeSignal,
     lambda t: identity.IdEdgeSignal(IdSql1=t), lambda e: e.IdSql1),
]


@pytest.mark.parametrize("package,name,field,S,make,text", SEQUENCE_FIELDS)
def test_sequence_fields_are_views_and_setters_copy(package, name, field, S, make, text, no_new_handles):
    T = cls(package, name)
    r = T()
    view = getattr(r, field)
    assert type(view) is S and len(view) == 0
    view.append(make("a"))
    flat_view = getattr(v, f"{package}_{name}_{field}_Get")(r.handle)
    v.IncRef(flat_view)
    assert getattr(v, f"Slice_{S.__name__[6:]}_len")(flat_view) == 1
    v.DecRef(flat_view)
    assert text(getattr(r, field)[0]) == "a"

    # The view keeps the record's storage alive after the record's own object is gone.
    del r
    view.append(make("b"))
    assert [text(e) for e in view] == ["a", "b"]

    # A setter copies the sequence deeply: no later change on either side shows on the other,
    # whatever the capacities.
    r = T()
    src = S([make("x")])
    setattr(r, field, src)
    src[0] = make("y")
    src.append(make("z"))
    getattr(r, field)[0] = make("w")
    assert [text(e) for e in getattr(r, field)] == ["w"] and [text(e) for e in src] == ["y", "z"]
    # A list of records, or of their plain data, is copied in the same way.
    setattr(r, field, [src[1], src[0].to_dict()])
    assert [text(e) for e in getattr(r, field)] == ["z", "y"]

    # What is not a sequence of those records is refused, naming the path, with nothing changed.
    with pytest.raises(TypeError, match=rf"^{field}\[0\]: expected vezor\.\w+\.\w+ or dict, got int$"):
        setattr(r, field, vezor.Slice_int64([1]))
    with pytest.raises(TypeError, match=rf"^{field}: expected vezor\.{S.__name__} or list, got str$"):
        setattr(r, field, "abc")
    assert [text(e) for e in getattr(r, field)] == ["z", "y"]


def test_nested_record_field_is_a_view_and_its_setter_copies(no_new_handles):
    m = features.EntityFeaturesModel()
    stitcher = m.IdStitcher
    assert type(stitcher) is identity.IdStitchingModel
    stitcher.Inputs.append(identity.IdStitchingModelInput(IdSql="in place"))
    assert m.IdStitcher.Inputs[0].IdSql == "in place"

    src = identity.IdStitchingModel()
    src.IdEdgeSignals.append(identity.IdEdgeSignal(IdSql1="copied"))
    m.IdStitcher = src
    src.IdEdgeSignals.append(identity.IdEdgeSignal())  # a later append stays in the source
    src.IdEdgeSignals[0].IdSql1 = "changed in the source"  # ... and so does a write in place
    assert len(m.IdStitcher.IdEdgeSignals) == 1 and m.IdStitcher.IdEdgeSignals[0].IdSql1 == "copied"
    assert len(m.IdStitcher.Inputs) == 0
    # The other way round: the copy in m shares nothing with src either.
    m.IdStitcher.IdEdgeSignals[0].IdSql1 = "changed in m"
    assert src.IdEdgeSignals[0].IdSql1 == "changed in the source"
    # A record copied from another model's field, as `other.IdStitcher = model.IdStitcher` does.
    other = features.EntityFeaturesModel()
    other.IdStitcher = m.IdStitcher
    other.IdStitcher.IdEdgeSignals[0].IdSql1 = "changed in other"
    assert m.IdStitcher.IdEdgeSignals[0].IdSql1 == "changed in m"

    with pytest.raises(TypeError, match=r"^IdStitcher: expected vezor\.identity\.IdStitchingModel or dict, "
                                         r"got vezor\.features\.EntityFeaturesModel$"):
        m.IdStitcher = features.EntityFeaturesModel()
    e = identity.IdEdgeSignal(ModelRef=base.ZelModelRef())
    assert type(e.ModelRef) is base.ZelModelRef


@pytest.mark.parametrize("record,field,ref", [
    (base.ZelMaterial, "Model", base.IZelModel),
    (base.ZelMaterial, "IZelContext", context.Context),
    (identity.IdStitchingModelInput, "Model", base.IZelModel),
    (base.SqlTemplate, "Options", pongo2.Options),
])
def test_reference_fields_read_none_and_take_none(record, field, ref, no_new_handles):
    r = record(**{field: None})
    assert getattr(r, field) is None
    setattr(r, field, None)
    assert getattr(r, field) is None
    # Any other value is refused with a message that names the field and both classes.
    want = rf"{ref.__module__}\.{ref.__name__} or None"
    with pytest.raises(TypeError, match=rf"^{field}: expected {want}, got vezor\.base\.ZelModel$"):
        setattr(r, field, base.ZelModel())
    with pytest.raises(TypeError, match=rf"^{field}: expected {want}, got int$"):
        setattr(r, field, 1)
    with pytest.raises(TypeError, match="cannot be made"):
        ref()


@pytest.mark.parametrize("sub,base_cls", [
    (features.FeatureIdentifierDeclaration, features.TableVarDeclaration),
    (features.FeatureTableBuildSpec, identity.IdStitchingBuildSpec),
    (identity.IdStitchingModel, base.BaseZelModel),
    (features.EntityFeaturesModel, base.BaseZelModel),
])
def test_first_field_embedding_is_subclassing(sub, base_cls):
    assert issubclass(sub, base_cls) and isinstance(sub(), base_cls)


def test_embedded_record_fields_read_and_write_in_place(no_new_handles):
    d = features.FeatureIdentifierDeclaration(TableVar="t", Filter="f")
    assert v.features_TableVarDeclaration_TableVar_Get(d.handle) == "t"
    v.features_TableVarDeclaration_Filter_Set(d.handle, "g")
    assert d.Filter == "g"
    # A handle of the subclass wraps as the subclass, also when asked through the base class.
    assert type(features.TableVarDeclaration.from_handle(d.handle)) is features.FeatureIdentifierDeclaration


def test_constructor_keywords():
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'Nope'"):
        base.ZelMaterial(Name="x", Nope=1)
    with pytest.raises(TypeError, match="no positional arguments"):
        base.ZelMaterial("x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'Name'"):
        base.ZelContext(Name="x")
    assert base.ZelMaterial.__new__(base.ZelMaterial, Name="n").Name == "n"


def test_failed_constructor_releases_its_handle(no_new_handles):
    with pytest.raises(TypeError):
        base.ZelMaterial(Name="x", SeqNo="not a number")
    with pytest.raises(TypeError):
        vezor.Slice_int64([1, 2, "three"])


def test_operations(no_new_handles):
    p = zel.LoadProject(projectFolder="/nowhere")
    assert type(p) is zel.ZelProject and zel.LoadProject("").handle != p.handle
    assert p.Compile() is None and p.Compile(goRun=True) is None and p.Compile(False) is None
    m = features.EntityFeaturesModel()
    ctx = base.ZelContext()
    assert m.Compile(ctx) is None and m.Compile(zelContext=ctx, goRun=True) is None
    with pytest.raises(TypeError, match=r"zelContext must be a vezor\.base\.ZelContext, not a NoneType"):
        m.Compile(None)
    with pytest.raises(TypeError, match="missing required argument 'zelContext'"):
        m.Compile(goRun=True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'gorun'"):
        p.Compile(gorun=True)
    with pytest.raises(ValueError, match="embedded null character"):
        zel.LoadProject("a\0b")


def test_model_interface_values_cannot_be_had():
    # Nothing implements IZelModel: every registered handle is of another type.
    p = zel.ZelProject()
    with pytest.raises(TypeError, match=r"is a vezor\.zel\.ZelProject, not a vezor\.base\.IZelModel"):
        base.IZelModel.from_handle(p.handle)
    assert str(inspect.signature(base.IZelModel.Run)) == "(self, /, zelContext, seqNo)"
    assert str(inspect.signature(base.IZelModel.GetSql)) == "(self, /)"


def test_from_handle_errors_change_nothing(unknown_handle, no_new_handles):
    with pytest.raises(ValueError, match=rf"handle {unknown_handle} is (nil|not registered); a vezor\.base\.ZelMaterial is needed"):
        base.ZelMaterial.from_handle(unknown_handle)
    h = v.base_ZelContext_CTor()
    with pytest.raises(TypeError, match=rf"handle {h} is a vezor\.base\.ZelContext, not a vezor\.base\.ZelMaterial"):
        base.ZelMaterial.from_handle(h)
    with pytest.raises(TypeError, match=rf"handle {h} is a vezor\.base\.ZelContext, not a vezor\.Slice_bool"):
        vezor.Slice_bool.from_handle(h)
    with pytest.raises(TypeError, match="handle must be an int, not a str"):
        base.ZelMaterial.from_handle("1")
    # Its count was never raised: one IncRef and DecRef release it.
    v.IncRef(h)
    v.DecRef(h)


def test_from_handle_of_element_and_field_handles(no_new_handles):
    s = vezor.Slice_identity_IdEdgeSignal([identity.IdEdgeSignal(IdSql1="e")])
    e = identity.IdEdgeSignal.from_handle(v.Slice_identity_IdEdgeSignal_elem(s.handle, 0))
    assert e.IdSql1 == "e"
    m = features.EntityFeaturesModel()
    stitcher = identity.IdStitchingModel.from_handle(v.features_EntityFeaturesModel_IdStitcher_Get(m.handle))
    assert type(stitcher) is identity.IdStitchingModel


def test_repr_docstrings_and_signatures():
    m = base.ZelMaterial(Name="daily")
    assert repr(m) == "ZelMaterial(Name='daily')"
    assert repr(base.ZelContext()) == "ZelContext()"
    assert str(inspect.signature(base.ZelMaterial)) == "(*, Model=None, Name='', IZelContext=None, SeqNo=0)"
    assert str(inspect.signature(features.FeatureIdentifierDeclaration)) == \
        "(*, TableVar='', Description='', Filter='', Value='')"
    assert str(inspect.signature(features.EntityFeaturesModel)) == "(*, Inputs=Ellipsis, IdStitcher=Ellipsis)"
    assert str(inspect.signature(base.ZelContext)) == "()"
    assert str(inspect.signature(zel.ZelProject.Compile)) == "(self, /, goRun=False)"
    assert str(inspect.signature(features.EntityFeaturesModel.Compile)) == "(self, /, zelContext, goRun=False)"
    assert str(inspect.signature(zel.LoadProject)) == "(projectFolder)"
    assert str(inspect.signature(base.ZelMaterial.from_handle)) == "(handle, /)"
    assert base.ZelMaterial.__doc__.startswith("One materialisation")
    assert "a copy" in base.ZelMaterial.Name.__doc__
    assert "a view" in features.EntityFeaturesModel.Inputs.__doc__
    assert "a view" in features.EntityFeaturesModel.IdStitcher.__doc__
    assert "or None" in base.ZelMaterial.Model.__doc__
    for package, name in RECORDS:
        assert cls(package, name).__doc__
