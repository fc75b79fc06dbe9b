"""What the vector env asks of the worlds it plays on, wherever they live.

``ExploreVectorEnv`` checks its arguments and actions and follows Gymnasium's conventions; a
backend holds the worlds and plays their episodes. The local backend is one block of worlds
in this process (``autoreset.AutoresetBlock``); the sharded one holds such a block on each of
several Ray actors and joins what they return. Both give the same results, bit for bit.
"""

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

from scoutgrid.maps.option import MapSource
from scoutgrid.observations import Observations

# Observations, rewards, terminations, truncations and infos of every batch entry.
StepResult = tuple[
    Observations, NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]
]


@dataclass(frozen=True)
class EpisodeSettings:
    """What the worlds of a vector env are given besides their number, already checked:
    ``expected_map_paths`` and ``death_penalty`` go to the core as they are."""

    autoreset_mode: AutoresetMode
    maps: MapSource
    expected_map_paths: Sequence[str]
    death_penalty: float
    observation_format: str = "dict"


class EpisodeBackend(Protocol):
    """The worlds of a vector env and their episodes, entry ``4 e + k`` of every batch being
    agent k of world e.

    The arguments are checked already: actions are float32 of shape (4 num_worlds, 2), and
    finite unless the backend is the local block, whose native step refuses them itself. The
    observations returned are new arrays when the backend was opened with ``copy=True``, else
    its own buffers, which the next call overwrites.
    """

    def build(self, seed: int) -> None:
        """New worlds seeded from ``seed``, each at the start of an episode."""

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observations, dict[str, Any]]:
        """Starts a new episode in every world, or in those the mask (one flag per world)
        selects; the observation and infos of every entry."""

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        """Steps every world, ends its episode as the autoreset mode says and truncates it at its
        ``max_episode_steps``-th step."""

    def observe(self) -> tuple[Observations, dict[str, Any]]:
        """The observation and infos of every entry."""

    def frames(self) -> list[NDArray[np.uint8]]:
        """The rgb_array frame of every world."""

    def close(self) -> None:
        """Frees what the worlds hold; nothing may be called after."""


class OpenBackend(Protocol):
    """Makes the backend of ``num_worlds`` worlds, to be built from a seed."""

    def __call__(
        self, num_worlds: int, settings: EpisodeSettings, *, copy: bool
    ) -> EpisodeBackend: ...
