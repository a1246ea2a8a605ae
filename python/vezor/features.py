"""Package features: feature declarations, feature tables and the entity-features model."""
from vezor._objects import (
    MacroDeclaration,
    TableVarDeclaration,
    EntityFeaturesModel,
    FeatureIdentifierDeclaration,
    FeatureTableBuildSpec,
    FeatureVarDeclaration,
)

__all__ = [
    "MacroDeclaration",
    "TableVarDeclaration",
    "EntityFeaturesModel",
    "FeatureIdentifierDeclaration",
    "FeatureTableBuildSpec",
    "FeatureVarDeclaration",
]
