"""Package zel: the project, resource files and declarations."""
from vezor._objects import (
    ResourceFileSpec,
    ZelProject,
    ModeRefBuildSpec,
    ProjectFileSpec,
    ResourceDeclSpec,
    LoadProject,
)

__all__ = [
    "ResourceFileSpec",
    "ZelProject",
    "ModeRefBuildSpec",
    "ProjectFileSpec",
    "ResourceDeclSpec",
    "LoadProject",
]
