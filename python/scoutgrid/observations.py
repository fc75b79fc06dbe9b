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

import numpy as np
from gymnasium import spaces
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

# Value of each grid channel outside the map: observed_map, explored_mask, own trace.
_OUTSIDE = np.array([0.0, -1.0, 0.0], dtype=np.float32)
_CROP_CELLS = np.arange(CROP_SIDE, dtype=np.intp)
# Agent cells are clamped to this range: a crop centred on either end shows only outside cells.
_LOWEST_CELL = -CROP_RADIUS - 1
_HIGHEST_CELL = layout.MAP_SIDE + CROP_RADIUS
# Offset in a plane of the first cell of each crop row, by the crop's top row from the lowest
# on (an outside row clamped into the map, to be overwritten).
_FIRST_TOP_ROW = _LOWEST_CELL - CROP_RADIUS
_TOP_ROWS = np.arange(_FIRST_TOP_ROW, _HIGHEST_CELL - CROP_RADIUS + 1, dtype=np.intp)
_ROW_OFFSETS = layout.MAP_SIDE * np.clip(_TOP_ROWS[:, None] + _CROP_CELLS, 0, layout.MAP_SIDE - 1)
_FLOAT_BYTES = np.dtype(np.float32).itemsize
# One crop row: CROP_SIDE consecutive floats, copied as one opaque item.
_CROP_ROW = np.dtype((np.void, CROP_SIDE * _FLOAT_BYTES))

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


def crop_rows_of(flat_state: NDArray[np.float32]) -> NDArray[np.void]:
    """Item i is the CROP_SIDE floats from float i of the buffer on: any crop row in one read."""
    count = max(0, flat_state.size - CROP_SIDE + 1)
    rows: NDArray[np.void] = np.ndarray(
        (count,), dtype=_CROP_ROW, buffer=flat_state, strides=(_FLOAT_BYTES,)
    )
    rows.flags.writeable = False
    return rows


class ObservationBuilder:
    """Observations of the agents of one ``BatchedEnvironment``, vectorised over all of them.

    A crop is read straight from the state buffer, row by row: each of its 33 rows (11 in each
    of three planes) is one item of an overlapping view of the buffer, so no plane is copied.
    The rows and columns of a crop that lie outside the map are read from wherever their
    clamped index points and then overwritten with the outside value. Every call returns new
    arrays: an observation that the caller keeps is never changed by a later call.
    """

    def __init__(self, env: BatchedEnvironment) -> None:
        self.env = env
        self.views = StateView(env)
        self._flat_state = self.views.state.reshape(-1)
        self._crop_rows = crop_rows_of(self._flat_state)
        n_envs = self.views.num_envs
        envs = np.repeat(np.arange(n_envs, dtype=np.intp), layout.NUM_AGENTS)
        agents = np.tile(np.arange(layout.NUM_AGENTS, dtype=np.intp), n_envs)
        # Float offset of cell (0, 0) of each entry's three planes: the shared maps, its trace.
        in_block = np.stack(
            [
                np.full_like(agents, layout.OBSERVED_MAP_OFFSET),
                np.full_like(agents, layout.EXPLORED_MASK_OFFSET),
                layout.AGENT_TRACES_OFFSET + agents * layout.FLAT_MAP_SIZE,
            ],
            axis=1,
        )
        self._plane_origins = envs[:, None] * layout.STATE_STRIDE + in_block

    def __call__(self, envs: NDArray[np.intp] | None = None) -> Observation:
        """Observations of all agents, or of the agents of the environments ``envs`` only."""
        frontier = self._pulls(FRONTIER_FEATURE)
        agents = self._pulls(AGENTS_FEATURE)
        positions = self.views.agent_positions.reshape(-1, 2)
        alive = self.views.agent_alive.reshape(-1)
        plane_origins = self._plane_origins
        if envs is not None:
            entries = np.asarray(envs)[:, None] * layout.NUM_AGENTS + np.arange(layout.NUM_AGENTS)
            entries = entries.reshape(-1)
            frontier, agents = frontier[entries], agents[entries]
            positions, alive = positions[entries], alive[entries]
            plane_origins = plane_origins[entries]
        # NaN counts as 0, as in the step; infinities become the largest finite floats, which
        # the clamps below treat alike.
        positions = np.nan_to_num(positions)

        features = np.empty((len(positions), FEATURE_COUNT), dtype=np.float32)
        np.clip(positions, 0.0, layout.MAP_SIDE, out=features[:, 0:2])
        features[:, 0:2] /= layout.MAP_SIDE
        features[:, 2] = ~(alive < 0.5)
        features[:, 3:5] = frontier
        features[:, 5:7] = agents
        # Capping at length 1 may round a component a hair past 1.
        np.clip(features[:, 3:7], -1.0, 1.0, out=features[:, 3:7])
        return {"grid": self._grid(positions, plane_origins), "features": features}

    def _pulls(self, feature: int) -> NDArray[np.float32]:
        pulls = self.env.get_gravity_attractions(feature_type=feature, normalize=True)
        return pulls.reshape(-1, 2)

    def _grid(
        self, positions: NDArray[np.float32], plane_origins: NDArray[np.intp]
    ) -> NDArray[np.float32]:
        # The agent's cell (the conversion truncates toward zero, as the step does), then the
        # crop's top left cell.
        cells = np.clip(positions, _LOWEST_CELL, _HIGHEST_CELL).astype(np.intp)
        corners = cells - CROP_RADIUS
        top, left = corners[:, 0], corners[:, 1]
        row_starts = _ROW_OFFSETS[top - _FIRST_TOP_ROW]
        row_starts += left[:, None]
        # Never negative: the first plane read starts well past a crop's reach into the buffer.
        starts = plane_origins[:, :, None] + row_starts[:, None, :]
        # Near the far corner of the buffer's last plane a row would run past the buffer's end
        # (a plane read's last row is its furthest): such a read is made with its rows clamped,
        # then again float by float; its floats past the end lie outside the map and are
        # overwritten with the others.
        last_start = len(self._crop_rows) - 1
        late = np.nonzero(starts[:, :, -1] > last_start)
        late_floats = starts[late][:, :, None] + _CROP_CELLS
        starts[late] = np.minimum(starts[late], last_start)

        shape = (len(positions), GRID_CHANNELS, CROP_SIDE, CROP_SIDE)
        grid: NDArray[np.float32] = self._crop_rows[starts].view(np.float32).reshape(shape)
        grid[late] = self._flat_state[np.minimum(late_floats, len(self._flat_state) - 1)]
        entries, rows = outside_lines(top)
        grid[entries, :, rows, :] = _OUTSIDE[:, None]
        entries, columns = outside_lines(left)
        grid[entries, :, :, columns] = _OUTSIDE[:, None]
        return grid


def outside_lines(corners: NDArray[np.intp]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """(entry, i) of each row (or column) i outside the map of the crops from ``corners`` on."""
    # Negative values become huge as unsigned, so one comparison tests both sides of the map.
    near_edge = np.flatnonzero(corners.view(np.uintp) > layout.MAP_SIDE - CROP_SIDE)
    lines = corners[near_edge, None] + _CROP_CELLS
    entries, indices = np.nonzero(lines.view(np.uintp) >= layout.MAP_SIDE)
    return near_edge[entries], indices
