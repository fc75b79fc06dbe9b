"""A fast, exact, batched multi-agent exploration environment.

``BatchedEnvironment`` holds ``n_envs`` 32 x 32 grid worlds with four agents each and advances
all of them with one ``step`` call; its whole state is one float32 buffer of ``STATE_STRIDE``
floats per environment, visible without copying through ``get_state()``.
"""

import importlib
from typing import TYPE_CHECKING

from _core_global import BatchedEnvironment
from scoutgrid.layout import (
    FLAT_MAP_SIZE,
    MAP_SIDE,
    NUM_AGENTS,
    STATE_BLOCK_BYTES,
    STATE_STRIDE,
    VIEW_RADIUS,
)
from scoutgrid.registration import register_when_gymnasium_is_imported
from scoutgrid.views import StateView

__all__ = [
    "FLAT_MAP_SIZE",
    "MAP_SIDE",
    "NUM_AGENTS",
    "STATE_BLOCK_BYTES",
    "STATE_STRIDE",
    "VIEW_RADIUS",
    "BatchedEnvironment",
    "StateView",
]

# Makes gymnasium.make_vec("scoutgrid/Explore-v0", ...) work without importing Gymnasium here.
register_when_gymnasium_is_imported()

if TYPE_CHECKING:
    from scoutgrid.gym_env import ExploreVectorEnv as ExploreVectorEnv
    from scoutgrid.parallel_env import ExploreParallelEnv as ExploreParallelEnv

# The adapters need the optional Gymnasium and PettingZoo, so they load on first use.
_ADAPTERS = {
    "ExploreVectorEnv": "scoutgrid.gym_env",
    "ExploreParallelEnv": "scoutgrid.parallel_env",
}


def __getattr__(name: str) -> object:
    if name in _ADAPTERS:
        return getattr(importlib.import_module(_ADAPTERS[name]), name)
    raise AttributeError(f"module 'scoutgrid' has no attribute {name!r}")
