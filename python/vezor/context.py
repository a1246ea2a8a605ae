"""The cancellation context that a materialisation refers to (ZelMaterial.IZelContext)."""
from vezor._objects import (
    Context,
)

__all__ = [
    "Context",
]
