"""The observations computed plainly with NumPy, one agent at a time: what the native kernel
must reproduce bit for bit."""

import numpy as np

from scoutgrid import layout
from scoutgrid.observations import CROP_RADIUS, CROP_SIDE, FEATURE_COUNT, GRID_CHANNELS

# Value of each grid channel outside the map: observed_map, explored_mask, own trace.
OUTSIDE = (0.0, -1.0, 0.0)
# Planes are padded by a whole crop, so a crop whose cell is clamped into [-6, 37] (past either
# end every cell of a crop is outside) stays inside the padding.
PAD = CROP_SIDE
COORDINATE_LIMIT = 1024.0


def region(state, offset, *shape):
    size = int(np.prod(shape))
    return state[:, offset : offset + size].reshape(len(state), *shape)


def cell_of(coordinate):
    """The step's cell: NaN counts as 0, saturated at +-1024, truncated toward zero."""
    value = 0.0 if np.isnan(coordinate) else float(coordinate)
    return int(np.clip(value, -COORDINATE_LIMIT, COORDINATE_LIMIT))


def clipped(values, low, high):
    """NaN counts as 0; else min(max(v, low), high), a -0.0 at low = 0 becoming +0.0."""
    values = np.where(np.isnan(values), np.float32(0.0), values)
    values = np.where(values > low, values, np.float32(low))
    return np.where(values < high, values, np.float32(high)).astype(np.float32)


def reference_observations(state, frontier_pulls, agent_pulls, envs=None):
    n_envs = len(state)
    envs = np.arange(n_envs) if envs is None else np.asarray(envs)
    observed = region(state, layout.OBSERVED_MAP_OFFSET, 32, 32)
    explored = region(state, layout.EXPLORED_MASK_OFFSET, 32, 32)
    traces = region(state, layout.AGENT_TRACES_OFFSET, 4, 32, 32)
    positions = region(state, layout.AGENT_POSITIONS_OFFSET, 4, 2)
    alive = region(state, layout.AGENT_ALIVE_OFFSET, 4)

    def padded(planes, outside):
        width = [(0, 0)] * (planes.ndim - 2) + [(PAD, PAD), (PAD, PAD)]
        return np.pad(planes, width, constant_values=np.float32(outside))

    observed, explored, traces = (
        padded(observed, OUTSIDE[0]),
        padded(explored, OUTSIDE[1]),
        padded(traces, OUTSIDE[2]),
    )
    entries = len(envs) * layout.NUM_AGENTS
    grid = np.empty((entries, GRID_CHANNELS, CROP_SIDE, CROP_SIDE), dtype=np.float32)
    features = np.empty((entries, FEATURE_COUNT), dtype=np.float32)
    for j, e in enumerate(envs):
        for k in range(layout.NUM_AGENTS):
            entry = layout.NUM_AGENTS * j + k
            x, y = positions[e, k]
            top = np.clip(cell_of(x), -CROP_RADIUS - 1, 32 + CROP_RADIUS) - CROP_RADIUS + PAD
            left = np.clip(cell_of(y), -CROP_RADIUS - 1, 32 + CROP_RADIUS) - CROP_RADIUS + PAD
            rows, columns = slice(top, top + CROP_SIDE), slice(left, left + CROP_SIDE)
            grid[entry, 0] = observed[e, rows, columns]
            grid[entry, 1] = explored[e, rows, columns]
            grid[entry, 2] = traces[e, k, rows, columns]
            features[entry, 0:2] = clipped(positions[e, k], 0.0, 32.0) / np.float32(32.0)
            features[entry, 2] = 0.0 if alive[e, k] < layout.ALIVE_THRESHOLD else 1.0
            features[entry, 3:5] = clipped(frontier_pulls[e, k], -1.0, 1.0)
            features[entry, 5:7] = clipped(agent_pulls[e, k], -1.0, 1.0)
            features[entry, 7:11] = np.eye(layout.NUM_AGENTS, dtype=np.float32)[k]
    return {"grid": grid, "features": features}


def reference_flat_observations(state, frontier_pulls, agent_pulls, envs=None):
    """The same observations as rows of 374: the 11 features, then the grid in C order."""
    observation = reference_observations(state, frontier_pulls, agent_pulls, envs)
    grid = observation["grid"].reshape(len(observation["grid"]), GRID_CHANNELS * CROP_SIDE**2)
    return np.concatenate([observation["features"], grid], axis=1)
