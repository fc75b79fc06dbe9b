"""The local backend of the vector env: a block of worlds whose episodes end and restart under
one of Gymnasium's autoreset modes.

``ExploreVectorEnv`` plays all its worlds as one block; ``ShardedExploreVectorEnv`` gives each
shard of a Ray cluster one block of its worlds, and only scatters the actions and joins what
the blocks return, so that both give the same results for the same seed and actions.
"""

from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid._episodes.backend import EpisodeSettings, StepResult
from scoutgrid._episodes.worlds import Worlds
from scoutgrid.observations import Observation, copy_of, entry_of

# The infos key of the episode statistics, beside RecordEpisodeStatistics's "episode".
EPISODE_KEY = "scoutgrid_episode"


class AutoresetBlock:
    """Worlds ``first_world`` to ``first_world + num_worlds - 1`` of a vector env, with their
    episodes: an ``EpisodeBackend``.

    It ends, autoresets and reports its worlds exactly as the vector env does, entry ``4 e + k``
    of the block being agent k of its world e. With ``copy=False`` the observations it returns
    are its observation builder's buffers, which the next call overwrites.

    Every step's infos hold ``EPISODE_KEY``: for each entry whose episode ended in that step,
    its return, length, its world's explored share and whether it was destroyed, taken before
    the world is reset (under ``SAME_STEP`` too), with ``_``-masks as Gymnasium's infos have.
    """

    def __init__(
        self, num_worlds: int, settings: EpisodeSettings, *, copy: bool, first_world: int = 0
    ) -> None:
        self.num_worlds = num_worlds
        self.num_entries = num_worlds * layout.NUM_AGENTS
        self.autoreset_mode = settings.autoreset_mode
        self.copy = copy
        self.worlds = Worlds(
            num_worlds,
            first_world=first_world,
            maps=settings.maps,
            expected_map_paths=settings.expected_map_paths,
            death_penalty=settings.death_penalty,
            observation_format=settings.observation_format,
        )

    def build(self, seed: int) -> None:
        """New worlds seeded from ``seed``, each at the start of an episode."""
        self.worlds.build(seed)
        self._ended = np.zeros(self.num_worlds, dtype=bool)
        self._returns = np.zeros(self.num_entries, dtype=np.float64)

    def observe(self) -> tuple[Observation, dict[str, Any]]:
        """The observation and infos of every entry."""
        return self._delivered(self.worlds.observe()), self.infos()

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observation, dict[str, Any]]:
        """Starts a new episode in every world, or in the worlds the mask selects."""
        self._reset_worlds(worlds)
        return self.observe()

    def _delivered(self, observation: Observation) -> Observation:
        """New arrays, or the builder's buffers, as ``copy`` says."""
        return copy_of(observation) if self.copy else observation

    def _reset_worlds(self, worlds: NDArray[np.bool_] | None) -> None:
        self.worlds.reset(worlds)
        if worlds is None:
            self._ended[:] = False
            self._returns[:] = 0.0
        else:
            self._ended[worlds] = False
            self._returns[np.repeat(worlds, layout.NUM_AGENTS)] = 0.0

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        """Steps every world by its entries' (dx, dy) rows; a world's episode is truncated at its
        ``max_episode_steps``-th step."""
        if self.autoreset_mode == AutoresetMode.NEXT_STEP:
            return self._step_then_reset_ended(actions, max_episode_steps)
        return self._step_and_reset_ended(actions, max_episode_steps)

    def _advance(
        self, actions: NDArray[np.float32], max_episode_steps: int
    ) -> tuple[NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_]]:
        rewards, completed = self.worlds.step(actions)
        terminated = completed | self.worlds.lost()
        truncated = self.worlds.episode_steps >= max_episode_steps
        return rewards, terminated, truncated

    def infos(self) -> dict[str, Any]:
        alive = self.worlds.alive().reshape(self.num_entries)
        return {"alive": alive, "_alive": np.ones(self.num_entries, dtype=bool)}

    def _episode_infos(self, ended: NDArray[np.bool_]) -> dict[str, Any]:
        """``EPISODE_KEY`` and its mask for the worlds that ``ended``, before their reset; zeros
        for the other entries."""
        entries = np.repeat(ended, layout.NUM_AGENTS)
        statistics = {
            "return": np.where(entries, self._returns, 0.0),
            "length": np.repeat(np.where(ended, self.worlds.episode_steps, 0), layout.NUM_AGENTS),
            "explored": np.repeat(
                np.where(ended, self.worlds.explored_share(), 0.0), layout.NUM_AGENTS
            ),
            "destroyed": entries & ~self.worlds.alive().reshape(self.num_entries),
        }
        for name in list(statistics):
            statistics[f"_{name}"] = entries
        return {EPISODE_KEY: statistics, f"_{EPISODE_KEY}": entries}

    def _per_agent(
        self,
        observation: Observation,
        rewards: NDArray[np.float32],
        terminated: NDArray[np.bool_],
        truncated: NDArray[np.bool_],
        infos: dict[str, Any],
    ) -> StepResult:
        return (
            self._delivered(observation),
            rewards.reshape(self.num_entries),
            np.repeat(terminated, layout.NUM_AGENTS),
            np.repeat(truncated, layout.NUM_AGENTS),
            infos,
        )

    def _step_then_reset_ended(
        self, actions: NDArray[np.float32], max_episode_steps: int
    ) -> StepResult:
        ended = self._ended.copy()
        # The step of a world that ended is ignored; with its agents destroyed it draws nothing.
        self.worlds.views.agent_alive[ended] = 0.0
        rewards, terminated, truncated = self._advance(actions, max_episode_steps)
        if ended.any():
            self._reset_worlds(ended)
            rewards[ended] = 0.0
            terminated[ended] = False
            truncated[ended] = False
        self._returns += rewards.reshape(self.num_entries)
        self._ended = terminated | truncated
        observation = self.worlds.observe()
        infos = {**self.infos(), **self._episode_infos(self._ended)}
        return self._per_agent(observation, rewards, terminated, truncated, infos)

    def _step_and_reset_ended(
        self, actions: NDArray[np.float32], max_episode_steps: int
    ) -> StepResult:
        rewards, terminated, truncated = self._advance(actions, max_episode_steps)
        self._returns += rewards.reshape(self.num_entries)
        ended = terminated | truncated
        episodes = self._episode_infos(ended)
        if not ended.any():
            observation = self.worlds.observe()
            infos = {**self.infos(), **episodes}
            return self._per_agent(observation, rewards, terminated, truncated, infos)
        final = self.worlds.observe()
        entries = np.repeat(ended, layout.NUM_AGENTS)
        final_obs = np.full(self.num_entries, None, dtype=object)
        for entry in np.flatnonzero(entries):
            final_obs[entry] = entry_of(final, int(entry))
        final_alive = self.worlds.alive().reshape(self.num_entries) & entries
        self._reset_worlds(ended)
        infos = {
            **self.infos(),
            **episodes,
            "final_obs": final_obs,
            "_final_obs": entries,
            "final_info": {"alive": final_alive, "_alive": entries},
            "_final_info": entries.copy(),
        }
        observation = self.worlds.observe()
        return self._per_agent(observation, rewards, terminated, truncated, infos)

    def frames(self) -> list[NDArray[np.uint8]]:
        """The rgb_array frame of every world."""
        return [self.worlds.frame(world) for world in range(self.num_worlds)]

    def close(self) -> None:
        """Nothing to free: the worlds go with the block."""


def no_final_infos(num_entries: int) -> dict[str, Any]:
    """The final-step infos of a block none of whose worlds ended at a ``SAME_STEP`` step."""
    nothing = np.zeros(num_entries, dtype=bool)
    return {
        "final_obs": np.full(num_entries, None, dtype=object),
        "_final_obs": nothing,
        "final_info": {"alive": nothing.copy(), "_alive": nothing.copy()},
        "_final_info": nothing.copy(),
    }
