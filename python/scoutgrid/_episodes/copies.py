"""Copies of worlds that continue exactly as the originals: what the state buffer does not hold.

A world's state block is in its buffer, but three things of the core are not: its generator,
which has drawn once for every hazard check since the core was built; its unexplored count; and
its done flag. The core can only be seeded, not set, so a copy is a new core built from the same
seed, brought to the same hidden state through the core's own calls, and then given the
original's state buffer:

- the generators are advanced by stepping scratch states in which every live agent stands on a
  hazard, four draws per world and step, so copying costs one core step for every four hazard
  checks of the world that made the most since its build;
- the unexplored counts are set by a reset (975 cells) and steps whose scouts reveal exactly as
  many more cells as the original has explored, which also sets the done flag of a world whose
  every cell is explored, as the step that finished it did.

The draws of each world are counted by the native step (``Worlds.draws``): one for each agent
that was alive when the step began and ends its move on a cell whose value is above 0.
"""

import math

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.views import StateView

_AGENTS = layout.NUM_AGENTS
_WINDOW = 2 * layout.VIEW_RADIUS + 1
_CELLS_AFTER_RESET = layout.FLAT_MAP_SIZE - _WINDOW * _WINDOW
# Four separate view windows whose cells the scouts reveal, with their centres.
_CENTRES = [
    (layout.VIEW_RADIUS + _WINDOW * i, layout.VIEW_RADIUS + _WINDOW * j)
    for i in (0, 1)
    for j in (0, 1)
]
_SPAN = np.arange(-layout.VIEW_RADIUS, layout.VIEW_RADIUS + 1)
_REVEALED = np.array([(x + dx, y + dy) for x, y in _CENTRES for dx in _SPAN for dy in _SPAN])
# A hazard value that every draw is checked against; what it kills is revived before each step.
_HAZARD = np.float32(2.0**-30)


def restore_hidden_state(
    core: BatchedEnvironment, draws: NDArray[np.int64], state: NDArray[np.float32]
) -> None:
    """Brings ``core``, just built from the original's seed, to the original's generators (after
    ``draws`` draws per world), unexplored counts and done flags, then writes ``state``."""
    views = StateView(core)
    actions = np.zeros((views.num_envs, 2 * _AGENTS), dtype=np.float32)
    core.sync_termination()  # no world finishes while the generators advance
    views.true_map[...] = _HAZARD
    for round_ in range(math.ceil(int(draws.max(initial=0)) / _AGENTS)):
        remaining = draws - _AGENTS * round_
        views.agent_alive[...] = np.arange(_AGENTS) < remaining[:, None]
        core.step(actions)

    core.reset()  # 975 cells unexplored, no done flags; a reset draws nothing
    explored = (
        state[:, layout.EXPLORED_MASK_OFFSET : layout.AGENT_POSITIONS_OFFSET]
        > layout.EXPLORED_THRESHOLD
    )
    to_reveal = _CELLS_AFTER_RESET - (layout.FLAT_MAP_SIZE - explored.sum(axis=1))
    views.true_map[...] = 0.0
    views.agent_alive[...] = 0.0  # dead scouts still reveal their windows, and never draw
    views.agent_positions[...] = np.array(_CENTRES, dtype=np.float32) + np.float32(0.5)
    while (to_reveal > 0).any():
        views.explored_mask[...] = 1.0
        for world in np.flatnonzero(to_reveal > 0):
            cells = _REVEALED[: to_reveal[world]]
            views.explored_mask[world, cells[:, 0], cells[:, 1]] = 0.0
        core.step(actions)
        to_reveal -= len(_REVEALED)
    views.state[...] = state
