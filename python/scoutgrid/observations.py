"""The observation of one agent, built for every agent of every environment at once.

An observation is a dict of two float32 arrays:

``"grid"``, shape (3, 11, 11): the 11 x 11 cells centred on the agent's cell (the cell of its
truncated position, as the step uses), ``grid[c, 5 + dx, 5 + dy]`` being cell (x + dx, y + dy):
the first grid axis follows x (the map's rows), the second y. The channels are

  0. ``observed_map`` (0.0 outside the map),
  1. ``explored_mask``: 1.0 explored, 0.0 unexplored, -1.0 outside the map,
  2. the agent's own ``agent_traces`` plane (0.0 outside the map).

The crop reaches two cells past the 7 x 7 window that the agent itself reveals, since inside that
window every cell is explored and the agent's own trace is 1.0.

``"features"``, shape (11,):

  0, 1.  the position (x, y) divided by 32, clipped into [0, 1] (NaN counts as 0);
  2.     1.0 while the agent is alive, else 0.0;
  3, 4.  the pull of the unexplored cells at least as near to this agent as to every other live
         agent (gravity feature 15 over the whole map, inverse square, capped at length 1);
  5, 6.  the pull of the other three agents (gravity feature 6, inverse square, capped at
         length 1);
  7-10.  one-hot of the agent's index k among its environment's four agents.

The pulls are clipped into [-1, 1], a NaN pull counting as 0. Agent k of environment e is entry
4 e + k of the batch.
"""

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid._observe import build_observations
from scoutgrid.feature_types import FeatureType
from scoutgrid.views import StateView

CROP_RADIUS = 5
CROP_SIDE = 2 * CROP_RADIUS + 1
GRID_CHANNELS = 3
FEATURE_COUNT = 11

Observation = dict[str, NDArray[np.float32]]


class ObservationBuilder:
    """Observations of the agents of one ``BatchedEnvironment``, built natively in one parallel
    loop over its environments, straight from the state buffer.

    ``builder()`` returns the observations of all ``4 n_envs`` agents in two arrays that the
    builder owns and reuses: the next call overwrites them, so copy what must outlive it.
    ``builder(envs)`` returns those of the agents of the environments ``envs`` only (entry
    ``4 j + k`` is agent k of environment ``envs[j]``) in new arrays, which no later call changes.
    """

    def __init__(self, env: BatchedEnvironment) -> None:
        self.env = env
        self.views = StateView(env)
        self._all = self._empty(self.views.num_envs)

    @staticmethod
    def _empty(n_envs: int) -> Observation:
        entries = n_envs * layout.NUM_AGENTS
        return {
            "grid": np.empty((entries, GRID_CHANNELS, CROP_SIDE, CROP_SIDE), dtype=np.float32),
            "features": np.empty((entries, FEATURE_COUNT), dtype=np.float32),
        }

    def __call__(self, envs: ArrayLike | None = None) -> Observation:
        """All agents' observations (reused arrays), or those of the worlds ``envs`` (new ones)."""
        frontier = self.env.get_gravity_attractions(
            feature_type=FeatureType.FRONTIER, normalize=True
        )
        agents = self.env.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True)
        if envs is None:
            out = self._all
        else:
            envs = np.asarray(envs)
            out = self._empty(envs.size if envs.ndim == 1 else 0)
        build_observations(
            self.views.state, frontier, agents, out["grid"], out["features"], envs=envs
        )
        return dict(out)


def observation_builder(env: BatchedEnvironment, observation_format: str) -> ObservationBuilder:
    """The builder of the adapters' ``observation_format``, ``"dict"`` or ``"flat"``."""
    if observation_format == "flat":
        raise NotImplementedError(
            "observation_format='flat' needs the native flat observation writer, which this "
            "build of scoutgrid does not have yet; use observation_format='dict'"
        )
    return ObservationBuilder(env)


def copy_of(observation: Observation) -> Observation:
    """Fresh arrays with the values of ``observation``, which no later build changes."""
    return {key: value.copy() for key, value in observation.items()}


def entry_of(observation: Observation, entry: int) -> Observation:
    """Fresh arrays with the observation of one batch entry."""
    return {key: value[entry].copy() for key, value in observation.items()}
