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

In the ``"flat"`` format the observation is one float32 row of 374 values instead: the 11
features first, then the grid in C order (``row[11 + 121 c + 11 i + j]`` is ``grid[c, i, j]``).
"""

from typing import Literal, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid._observe import build_flat_observations, build_observations
from scoutgrid.feature_types import FeatureType
from scoutgrid.views import StateView

CROP_RADIUS = 5
CROP_SIDE = 2 * CROP_RADIUS + 1
GRID_CHANNELS = 3
FEATURE_COUNT = 11
FLAT_SIZE = FEATURE_COUNT + GRID_CHANNELS * CROP_SIDE * CROP_SIDE
FORMATS = ("dict", "flat")

Observation = dict[str, NDArray[np.float32]]
FlatObservation = NDArray[np.float32]
# The observations of a batch in either format: a dict of two arrays or one (entries, 374) array.
Observations = Observation | FlatObservation


def check_format(format: str) -> str:
    if format not in FORMATS:
        raise ValueError(f"format must be one of {FORMATS}, got {format!r}")
    return format


@overload
def empty_observations(entries: int, format: Literal["dict"] = "dict") -> Observation: ...
@overload
def empty_observations(entries: int, format: Literal["flat"]) -> FlatObservation: ...
@overload
def empty_observations(entries: int, format: str) -> Observations: ...
def empty_observations(entries: int, format: str = "dict") -> Observations:
    """Uninitialised arrays for the observations of ``entries`` agents, in ``format``: the
    kernel writes every value, each page first touched by the thread that fills it."""
    if format == "flat":
        return np.empty((entries, FLAT_SIZE), dtype=np.float32)
    return {
        "grid": np.empty((entries, GRID_CHANNELS, CROP_SIDE, CROP_SIDE), dtype=np.float32),
        "features": np.empty((entries, FEATURE_COUNT), dtype=np.float32),
    }


def delivered[O: (Observation, FlatObservation)](observations: O) -> O:
    """What a caller gets: a dict of its own (the arrays themselves are not copied)."""
    return cast(O, dict(observations)) if isinstance(observations, dict) else observations


class ObservationBuilder[O: (Observation, FlatObservation)]:
    """Observations of the agents of one ``BatchedEnvironment``, built natively in one parallel
    loop over its environments, straight from the state buffer, in ``format`` (``"dict"`` or
    ``"flat"``, see above).

    ``builder()`` returns the observations of all ``4 n_envs`` agents in arrays that the builder
    owns and reuses (``buffers``): the next call overwrites them, so copy what must outlive it.
    ``builder(copy=True)`` writes them into new arrays instead, which no later call changes.
    ``builder(envs)`` returns those of the agents of the environments ``envs`` only (entry
    ``4 j + k`` is agent k of environment ``envs[j]``), always in new arrays.
    """

    @overload
    def __init__(
        self: "ObservationBuilder[Observation]",
        env: BatchedEnvironment,
        format: Literal["dict"] = "dict",
    ) -> None: ...
    @overload
    def __init__(
        self: "ObservationBuilder[FlatObservation]",
        env: BatchedEnvironment,
        format: Literal["flat"],
    ) -> None: ...
    def __init__(self, env: BatchedEnvironment, format: str = "dict") -> None:
        self.env = env
        self.format = check_format(format)
        self.views = StateView(env)
        self.buffers: O = self._empty(self.views.num_envs)

    def _empty(self, n_envs: int) -> O:
        return cast(O, empty_observations(n_envs * layout.NUM_AGENTS, self.format))

    def fresh(self) -> O:
        """New uninitialised arrays for the observations of every agent, to be written once."""
        return self._empty(self.views.num_envs)

    def __call__(self, envs: ArrayLike | None = None, *, copy: bool = False) -> O:
        """All agents' observations (reused arrays, or new ones with ``copy``), or those of the
        worlds ``envs`` (new ones)."""
        frontier = self.env.get_gravity_attractions(
            feature_type=FeatureType.FRONTIER, normalize=True
        )
        agents = self.env.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True)
        if envs is not None:
            envs = np.asarray(envs)
            out = self._empty(envs.size if envs.ndim == 1 else 0)
        elif copy:
            out = self.fresh()
        else:
            out = self.buffers
        if isinstance(out, dict):
            build_observations(
                self.views.state, frontier, agents, out["grid"], out["features"], envs=envs
            )
        else:
            build_flat_observations(self.views.state, frontier, agents, out, envs=envs)
        return delivered(out)


def entry_of(observations: Observations, entry: int) -> Observations:
    """New arrays with the observation of one batch entry, in the batch's format."""
    if isinstance(observations, dict):
        return {key: value[entry].copy() for key, value in observations.items()}
    row: FlatObservation = observations[entry].copy()
    return row


def entries_of(observations: Observations, entries: NDArray[np.intp]) -> list[Observations]:
    """The observation of each of the batch entries listed, in the batch's format: rows of new
    arrays, gathered in one copy per array."""
    if isinstance(observations, dict):
        rows = {key: value[entries] for key, value in observations.items()}
        return [{key: value[j] for key, value in rows.items()} for j in range(len(entries))]
    return [row for row in observations[entries]]
