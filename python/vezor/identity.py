"""Package identity: identity-stitching records and model."""
from vezor._objects import (
    IdStitchingBuildSpec,
    IdStitchingModel,
    IdStitchingModelInput,
    IdEdgeSignal,
)

__all__ = [
    "IdStitchingBuildSpec",
    "IdStitchingModel",
    "IdStitchingModelInput",
    "IdEdgeSignal",
]
