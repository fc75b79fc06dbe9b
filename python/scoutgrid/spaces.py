"""The spaces of the adapters: an agent's action and observation, in either observation format,
and the world's global state that the PettingZoo environment offers centralised critics.

Every bound is finite. The features and the ``explored_mask`` and trace channels have fixed
bounds (``scoutgrid.observations`` lists them); ``observed_map`` shows map values and zeros, so
its bounds are ``maps.VALUE_RANGE`` widened to cover the maps in use: the core's own maps lie in
[-1, 1], and a caller's map files (``maps=DIR``, ``expected_map_paths``) widen the bounds to
their lowest and highest values.

The spaces are ``BoundedBox``: a Gymnasium ``Box`` whose repr names the range of its bounds
rather than listing all of them, so that a space prints in a line.
"""

from typing import Any

import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid.observations import CROP_SIDE, FEATURE_COUNT, GRID_CHANNELS

GRID_SHAPE = (GRID_CHANNELS, CROP_SIDE, CROP_SIDE)


class BoundedBox(spaces.Box):
    """A ``Box`` that prints the lowest and highest of its bounds, as ``Box`` prints uniform
    ones, instead of every element."""

    def __repr__(self) -> str:
        return f"Box({_range(self.low)}, {_range(self.high)}, {self.shape}, {self.dtype})"


def _range(bounds: NDArray[Any]) -> str:
    lowest, highest = bounds.min(), bounds.max()
    return str(lowest) if lowest == highest else f"{lowest}..{highest}"


def _box(low: NDArray[np.float32], high: NDArray[np.float32]) -> BoundedBox:
    return BoundedBox(low, high, dtype=np.float32)


def _feature_bounds() -> tuple[NDArray[np.float32], NDArray[np.float32]]:
    low = np.zeros(FEATURE_COUNT, dtype=np.float32)
    low[3:7] = -1.0  # the two pulls
    return low, np.ones(FEATURE_COUNT, dtype=np.float32)


def _grid_bounds(map_range: tuple[float, float]) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
    low = np.empty(GRID_SHAPE, dtype=np.float32)
    high = np.empty_like(low)
    low[0], high[0] = map_range  # observed_map, 0.0 outside the map
    low[1], high[1] = -1.0, 1.0  # explored_mask, -1.0 outside the map
    low[2], high[2] = 0.0, 1.0  # the agent's own trace
    return low, high


def observation_space(observation_format: str, map_range: tuple[float, float]) -> spaces.Space[Any]:
    """One agent's observation: a ``Dict`` of ``"features"`` and ``"grid"``, or (``"flat"``)
    one ``Box`` of ``FLAT_SIZE`` values, the features first and then the grid in C order."""
    features_low, features_high = _feature_bounds()
    grid_low, grid_high = _grid_bounds(map_range)
    if observation_format == "flat":
        return _box(
            np.concatenate([features_low, grid_low.ravel()]),
            np.concatenate([features_high, grid_high.ravel()]),
        )
    return spaces.Dict(
        {"grid": _box(grid_low, grid_high), "features": _box(features_low, features_high)}
    )


def action_space() -> spaces.Box:
    """An agent's heading (dx, dy); only its direction counts."""
    return spaces.Box(-1.0, 1.0, (2,), dtype=np.float32)


# The global state: the true map, the explored cells, each agent's position / 32 and alive flag,
# and the share of the episode's steps taken.
STATE_SIZE = 2 * layout.FLAT_MAP_SIZE + 3 * layout.NUM_AGENTS + 1


def state_space(map_range: tuple[float, float]) -> BoundedBox:
    """The world's global state (``ExploreParallelEnv.state``), a float32 vector of
    ``STATE_SIZE``."""
    low = np.zeros(STATE_SIZE, dtype=np.float32)
    high = np.ones(STATE_SIZE, dtype=np.float32)
    low[: layout.FLAT_MAP_SIZE], high[: layout.FLAT_MAP_SIZE] = map_range
    return _box(low, high)
