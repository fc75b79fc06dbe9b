"""The generator draws of a step in NumPy: the plain twin of the count the native step keeps."""

import numpy as np
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid.views import StateView


def hazard_draws(views: StateView, alive_before: NDArray[np.bool_]) -> NDArray[np.int64]:
    """Per world, the draws of the step that just ran, given who was alive when it began: one
    for each such agent whose cell after its move holds a value above 0."""
    # The cell of a position as the step's map lookups take it: NaN counts as 0, and the cell
    # is clamped into the map.
    side = layout.MAP_SIDE
    cells = np.clip(np.nan_to_num(views.agent_positions, nan=0.0), 0, side - 1).astype(np.intp)
    worlds = np.arange(views.num_envs)[:, None]
    terrain = views.true_map[worlds, cells[..., 0], cells[..., 1]]
    draws: NDArray[np.int64] = (alive_before & (terrain > 0)).sum(axis=1)
    return draws
