"""The observation kernel: every agent's grid crops and features, read from the state buffer
in place; and the step of worlds that play episodes, observed in the same parallel loop."""

from collections.abc import Mapping
from typing import Any, overload

import numpy
import numpy.typing

from _core_global import BatchedEnvironment

Floats = numpy.typing.NDArray[numpy.float32]
Flags = numpy.typing.NDArray[numpy.bool_]
Doubles = numpy.typing.NDArray[numpy.float64]
# The return, length, explored share and destroyed flag of each entry, and which entries ended.
EndedEpisodes = tuple[Doubles, numpy.typing.NDArray[numpy.int64], Doubles, Flags, Flags]

def build_observations(
    state: Floats,
    frontier_pulls: Floats,
    agent_pulls: Floats,
    grid: Floats,
    features: Floats,
    envs: numpy.typing.ArrayLike | None = None,
) -> None: ...
def build_flat_observations(
    state: Floats,
    frontier_pulls: Floats,
    agent_pulls: Floats,
    out: Floats,
    envs: numpy.typing.ArrayLike | None = None,
) -> None: ...

class EpisodeStarts:
    def __init__(
        self,
        seed: int,
        first_world: int,
        family: str | None = None,
        params: Mapping[str, Any] | None = None,
    ) -> None: ...

@overload
def step_and_observe(
    env: BatchedEnvironment,
    actions: Floats,
    episode_steps: numpy.typing.NDArray[numpy.int64],
    hazard_draws: numpy.typing.NDArray[numpy.int64],
    max_episode_steps: int,
    observation: dict[str, Floats] | Floats,
    skipped: Flags | None = None,
    starts: EpisodeStarts | None = None,
    episodes: numpy.typing.NDArray[numpy.int64] | None = None,
    returns: None = None,
) -> tuple[Floats, Flags, Flags, Flags, Flags]: ...
@overload
def step_and_observe(
    env: BatchedEnvironment,
    actions: Floats,
    episode_steps: numpy.typing.NDArray[numpy.int64],
    hazard_draws: numpy.typing.NDArray[numpy.int64],
    max_episode_steps: int,
    observation: dict[str, Floats] | Floats,
    skipped: Flags | None = None,
    starts: EpisodeStarts | None = None,
    episodes: numpy.typing.NDArray[numpy.int64] | None = None,
    returns: Doubles = ...,
) -> tuple[Floats, Flags, Flags, Flags, Flags, EndedEpisodes | None]: ...
@overload
def step_and_observe(
    env: BatchedEnvironment,
    actions: Floats,
    episode_steps: numpy.typing.NDArray[numpy.int64],
    hazard_draws: numpy.typing.NDArray[numpy.int64],
    max_episode_steps: int,
    observation: dict[str, Floats] | Floats,
    skipped: Flags | None = None,
    starts: EpisodeStarts | None = None,
    episodes: numpy.typing.NDArray[numpy.int64] | None = None,
    returns: Doubles | None = None,
) -> (
    tuple[Floats, Flags, Flags, Flags, Flags]
    | tuple[Floats, Flags, Flags, Flags, Flags, EndedEpisodes | None]
): ...
def observe_worlds(
    env: BatchedEnvironment,
    worlds: Flags,
    observation: dict[str, Floats] | Floats,
    alive: Flags,
) -> None: ...
def reset_worlds(env: BatchedEnvironment, worlds: Flags) -> None: ...
def copy_floor(source: Floats, destination: Floats) -> None: ...
def crop_read_floor(state: Floats, out: Floats) -> None: ...
def step_traffic_floor(state: Floats, out: Floats) -> None: ...
