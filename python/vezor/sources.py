"""Package sources: the build records of model sources and references."""
from vezor._objects import (
    ModelRefBuildSpec,
    ModelSourceBuildSpec,
)

__all__ = [
    "ModelRefBuildSpec",
    "ModelSourceBuildSpec",
]
