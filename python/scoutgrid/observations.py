"""The observation of one agent, built for every agent of every environment at once.

An observation is a dict of two float32 arrays:

``"grid"``, shape (3, 11, 11): the 11 x 11 cells centred on the agent's cell (the cell of its
truncated position, as the step uses), ``grid[c, 5 + dx, 5 + dy]`` being cell (x + dx, y + dy).
The channels are

  0. ``observed_map`` (0.0 outside the map),
  1. ``explored_mask``: 1.0 explored, 0.0 unexplored, -1.0 outside the map,
  2. the agent's own ``agent_traces`` plane (0.0 outside the map).

The crop reaches two cells past the 7 x 7 window that the agent itself reveals, since inside that
window every cell is explored and the agent's own trace is 1.0.

``"features"``, shape (7,):

  0, 1. the position (x, y) divided by 32, so within [0, 1];
  2.    1.0 while the agent is alive, else 0.0;
  3, 4. the pull of the unexplored cells at least as near to this agent as to every other live
        agent (gravity feature 15 over the whole map, inverse square, capped at length 1);
  5, 6. the pull of the other three agents (gravity feature 6, inverse square, capped at
        length 1).

Agent k of environment e is entry 4 e + k of the batch.
"""

from typing import Any

import numpy as np
from gymnasium import spaces
from numpy.lib.stride_tricks import as_strided
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.views import StateView

CROP_RADIUS = 5
CROP_SIDE = 2 * CROP_RADIUS + 1
GRID_CHANNELS = 3
FEATURE_COUNT = 7

FRONTIER_FEATURE = 15
AGENTS_FEATURE = 6

# Value of each padded plane outside the map: observed_map, explored_mask, then the four traces.
_OUTSIDE = np.array([0.0, -1.0, 0.0, 0.0, 0.0, 0.0], dtype=np.float32)
# Wide enough for a crop centred on any cell from -(R + 1) to 32 + R.
_PAD = 2 * CROP_RADIUS + 1
_PADDED_SIDE = layout.MAP_SIDE + 2 * _PAD
_COORDINATE_LIMIT = 1024.0

Observation = dict[str, NDArray[np.float32]]


def observation_space() -> spaces.Dict:
    """The space of one agent's observation."""
    grid_low = np.empty((GRID_CHANNELS, CROP_SIDE, CROP_SIDE), dtype=np.float32)
    grid_high = np.empty_like(grid_low)
    grid_low[0], grid_high[0] = -np.inf, np.inf  # map files may hold any value
    grid_low[1], grid_high[1] = -1.0, 1.0
    grid_low[2], grid_high[2] = 0.0, 1.0
    features_low = np.array([0.0, 0.0, 0.0, -1.0, -1.0, -1.0, -1.0], dtype=np.float32)
    features_high = np.ones(FEATURE_COUNT, dtype=np.float32)
    return spaces.Dict(
        {
            "grid": spaces.Box(grid_low, grid_high, dtype=np.float32),
            "features": spaces.Box(features_low, features_high, dtype=np.float32),
        }
    )


def agent_cells(positions: NDArray[np.float32]) -> NDArray[np.intp]:
    """Cells of positions as the step maps them: NaN as 0, saturated at +-1024, truncated."""
    finite = np.nan_to_num(positions, nan=0.0, posinf=_COORDINATE_LIMIT, neginf=-_COORDINATE_LIMIT)
    saturated = np.clip(finite, -_COORDINATE_LIMIT, _COORDINATE_LIMIT)
    return np.trunc(saturated).astype(np.intp)


class ObservationBuilder:
    """Observations of the agents of one ``BatchedEnvironment``, vectorised over all of them.

    The maps and traces are copied once per call into planes padded with the outside values, so
    that every crop, also one reaching past the map's edge, is a plain window of a padded plane.
    """

    def __init__(self, env: BatchedEnvironment) -> None:
        self.env = env
        self.views = StateView(env)
        n_envs = env.num_envs
        planes = 2 + layout.NUM_AGENTS
        self._padded = np.empty((n_envs, planes, _PADDED_SIDE, _PADDED_SIDE), dtype=np.float32)
        self._padded[...] = _OUTSIDE[None, :, None, None]
        inside = slice(_PAD, _PAD + layout.MAP_SIDE)
        self._inside = self._padded[:, :, inside, inside]
        # windows[e, plane, i, j] is the crop whose top left cell is padded cell (i, j).
        env_stride, plane_stride, row_stride, column_stride = self._padded.strides
        origins = _PADDED_SIDE - CROP_SIDE + 1
        self._windows = as_strided(
            self._padded,
            (n_envs, planes, origins, origins, CROP_SIDE, CROP_SIDE),
            (env_stride, plane_stride, row_stride, column_stride, row_stride, column_stride),
            writeable=False,
        )
        agents = np.arange(layout.NUM_AGENTS)
        # Plane of each of an agent's channels: the shared maps, then its own trace.
        self._agent_planes = np.stack(
            [np.zeros_like(agents), np.ones_like(agents), 2 + agents], axis=1
        )

    def __call__(self, envs: NDArray[np.intp] | None = None) -> Observation:
        """Observations of all agents, or of the agents of the environments ``envs`` only."""
        views = self.views
        picked: Any = slice(None) if envs is None else envs
        n_picked = views.num_envs if envs is None else len(envs)
        inside = self._inside
        if envs is None:
            inside[:, 0] = views.observed_map
            inside[:, 1] = views.explored_mask
            inside[:, 2:] = views.agent_traces
        else:
            inside[envs, 0] = views.observed_map[envs]
            inside[envs, 1] = views.explored_mask[envs]
            inside[envs, 2:] = views.agent_traces[envs]

        batch = n_picked * layout.NUM_AGENTS
        positions = views.agent_positions[picked].reshape(batch, 2)
        cells = agent_cells(positions)
        # Padded cell of each crop's top left corner; a crop centred further out than the
        # clamp shows nothing but outside cells, just as the clamped one does.
        origins = np.clip(cells, -CROP_RADIUS - 1, layout.MAP_SIDE + CROP_RADIUS)
        origins += _PAD - CROP_RADIUS
        env_index = np.arange(views.num_envs)[picked]
        grid = self._windows[
            np.repeat(env_index, layout.NUM_AGENTS)[:, None],
            np.tile(self._agent_planes, (n_picked, 1)),
            origins[:, 0, None],
            origins[:, 1, None],
        ]

        features = np.empty((batch, FEATURE_COUNT), dtype=np.float32)
        features[:, 0:2] = np.clip(np.nan_to_num(positions), 0.0, layout.MAP_SIDE)
        features[:, 0:2] /= layout.MAP_SIDE
        features[:, 2] = ~(views.agent_alive[picked].reshape(batch) < 0.5)
        for columns, feature in ((slice(3, 5), FRONTIER_FEATURE), (slice(5, 7), AGENTS_FEATURE)):
            pull = self.env.get_gravity_attractions(feature_type=feature, normalize=True)
            features[:, columns] = pull[picked].reshape(batch, 2)
        # Capping at length 1 may round a component a hair past 1.
        np.clip(features[:, 3:7], -1.0, 1.0, out=features[:, 3:7])
        return {"grid": grid, "features": features}
