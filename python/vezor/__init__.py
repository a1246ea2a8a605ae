"""vezor: typed objects over the records and sequences of _vezor.

Records are classes in a submodule per core package (``vezor.base.ZelMaterial``,
``vezor.features.MacroDeclaration``, ...); the sequences are the ``Slice_*`` classes here.
Each object holds one count on its handle (``obj.handle``, valid for the flat functions of
``_vezor``) and gives it back when Python drops the object. ``fields(cls)`` lists a record
class's fields.
"""
from vezor._objects import (
    Field,
    fields,
    Slice_bool,
    Slice_byte,
    Slice_float32,
    Slice_float64,
    Slice_int,
    Slice_int16,
    Slice_int32,
    Slice_int64,
    Slice_int8,
    Slice_rune,
    Slice_string,
    Slice_uint,
    Slice_uint16,
    Slice_uint32,
    Slice_uint64,
    Slice_uint8,
    Slice_zel_ResourceDeclSpec,
    Slice_base_ZelModel,
    Slice_features_FeatureIdentifierDeclaration,
    Slice_identity_IdEdgeSignal,
    Slice_identity_IdStitchingModelInput,
)
from vezor import base, context, features, identity, pongo2, sources, zel

__all__ = [
    "Field",
    "fields",
    "Slice_bool",
    "Slice_byte",
    "Slice_float32",
    "Slice_float64",
    "Slice_int",
    "Slice_int16",
    "Slice_int32",
    "Slice_int64",
    "Slice_int8",
    "Slice_rune",
    "Slice_string",
    "Slice_uint",
    "Slice_uint16",
    "Slice_uint32",
    "Slice_uint64",
    "Slice_uint8",
    "Slice_zel_ResourceDeclSpec",
    "Slice_base_ZelModel",
    "Slice_features_FeatureIdentifierDeclaration",
    "Slice_identity_IdEdgeSignal",
    "Slice_identity_IdStitchingModelInput",
    "base",
    "context",
    "features",
    "identity",
    "pongo2",
    "sources",
    "zel",
]
