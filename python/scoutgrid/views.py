"""Named, zero-copy NumPy views of the state of every environment of a ``BatchedEnvironment``."""

import math

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout

_SIDE = layout.MAP_SIDE
_AGENTS = layout.NUM_AGENTS


class StateView:
    """The regions of all state blocks as arrays over the environment's own buffer.

    Every attribute is a view of ``env.get_state()``: it shows each later step and reset, and a
    write through it changes the environments. Maps are indexed ``[env, x, y]`` (x the row, as in
    an agent's position), positions ``[env, agent, (x, y)]``, traces ``[env, agent, x, y]``.
    The arrays keep the environment object alive, as any array from ``get_state`` does.
    """

    state: NDArray[np.float32]
    """(n_envs, STATE_STRIDE): the whole buffer, one state block per row."""
    expected_map: NDArray[np.float32]
    """(n_envs, 32, 32): the map the agents are given in advance."""
    true_map: NDArray[np.float32]
    """(n_envs, 32, 32): the real terrain, which sets speed and hazard."""
    observed_map: NDArray[np.float32]
    """(n_envs, 32, 32): the expected map, with the truth in every cell seen this episode."""
    explored_mask: NDArray[np.float32]
    """(n_envs, 32, 32): 1.0 on the cells explored this episode, else 0.0."""
    agent_positions: NDArray[np.float32]
    """(n_envs, 4, 2): the (x, y) position of each agent."""
    agent_traces: NDArray[np.float32]
    """(n_envs, 4, 32, 32): each agent's decaying record of where it has recently been."""
    agent_alive: NDArray[np.float32]
    """(n_envs, 4): 1.0 for a live agent, 0.0 for a destroyed one."""

    def __init__(self, env: BatchedEnvironment) -> None:
        state = env.get_state()
        n_envs = state.shape[0]

        def region(offset: int, *shape: int) -> NDArray[np.float32]:
            # A region is contiguous within its row, so this reshape never copies.
            return state[:, offset : offset + math.prod(shape)].reshape((n_envs, *shape))

        self.state = state
        self.expected_map = region(layout.EXPECTED_MAP_OFFSET, _SIDE, _SIDE)
        self.true_map = region(layout.TRUE_MAP_OFFSET, _SIDE, _SIDE)
        self.observed_map = region(layout.OBSERVED_MAP_OFFSET, _SIDE, _SIDE)
        self.explored_mask = region(layout.EXPLORED_MASK_OFFSET, _SIDE, _SIDE)
        self.agent_positions = region(layout.AGENT_POSITIONS_OFFSET, _AGENTS, 2)
        self.agent_traces = region(layout.AGENT_TRACES_OFFSET, _AGENTS, _SIDE, _SIDE)
        self.agent_alive = region(layout.AGENT_ALIVE_OFFSET, _AGENTS)

    @property
    def num_envs(self) -> int:
        return int(self.state.shape[0])
