"""The options record of an SQL template (SqlTemplate.Options)."""
from vezor._objects import (
    Options,
)

__all__ = [
    "Options",
]
