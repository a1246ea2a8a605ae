"""Package base: the model interface, materials, SQL templates and the empty model records."""
from vezor._objects import (
    IZelModel,
    BaseZelModel,
    SqlTemplate,
    ZelBuildSpec,
    ZelContext,
    ZelMaterial,
    ZelModel,
    ZelModelRef,
)

__all__ = [
    "IZelModel",
    "BaseZelModel",
    "SqlTemplate",
    "ZelBuildSpec",
    "ZelContext",
    "ZelMaterial",
    "ZelModel",
    "ZelModelRef",
]
