"""A fast, exact, batched multi-agent exploration environment.

``BatchedEnvironment`` holds ``n_envs`` 32 x 32 grid worlds with four agents each and advances
all of them with one ``step`` call; its whole state is one float32 buffer of ``STATE_STRIDE``
floats per environment, visible without copying through ``get_state()``.
"""

from _core_global import BatchedEnvironment

from scoutgrid.layout import (
    FLAT_MAP_SIZE,
    MAP_SIDE,
    NUM_AGENTS,
    STATE_BLOCK_BYTES,
    STATE_STRIDE,
    VIEW_RADIUS,
)

__all__ = [
    "BatchedEnvironment",
    "FLAT_MAP_SIZE",
    "MAP_SIDE",
    "NUM_AGENTS",
    "STATE_BLOCK_BYTES",
    "STATE_STRIDE",
    "VIEW_RADIUS",
]
