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
from scoutgrid._episodes.worlds import EndedEpisodes, Worlds
from scoutgrid.observations import Observations, entries_of

# The infos key of the episode statistics, beside RecordEpisodeStatistics's "episode".
EPISODE_KEY = "scoutgrid_episode"


class AutoresetBlock:
    """Worlds ``first_world`` to ``first_world + num_worlds - 1`` of a vector env, with their
    episodes: an ``EpisodeBackend``.

    It ends, autoresets and reports its worlds exactly as the vector env does, entry ``4 e + k``
    of the block being agent k of its world e. With ``copy=True`` the observations it returns
    are new arrays, which the native kernel fills in its parallel loop; with ``copy=False`` they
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
        # What the infos of most steps hold whatever happened: made once, read-only, and handed
        # out at every step, so that a step allocates only what changes.
        count = self.num_entries
        self._every_entry = _read_only(np.ones(count, dtype=bool))
        self._no_entry = _read_only(np.zeros(count, dtype=bool))
        self._no_statistics = _statistics(
            _read_only(np.zeros(count)),
            _read_only(np.zeros(count, dtype=np.int64)),
            _read_only(np.zeros(count)),
            self._no_entry,
            self._no_entry,
        )

    def observe(self) -> tuple[Observations, dict[str, Any]]:
        """The observation and infos of every entry."""
        return self.worlds.observe(copy=self.copy), self.infos()

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observations, dict[str, Any]]:
        """Starts a new episode in every world, or in the worlds the mask selects."""
        self._reset_worlds(worlds)
        return self.observe()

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

    def infos(self) -> dict[str, Any]:
        alive = self.worlds.alive().reshape(self.num_entries)
        return self._infos(alive)

    def _infos(self, alive: NDArray[np.bool_]) -> dict[str, Any]:
        return {"alive": alive, "_alive": self._every_entry}

    def _step_infos(
        self, alive: NDArray[np.bool_], figures: EndedEpisodes | None
    ) -> dict[str, Any]:
        """A step's infos: the alive flags, and ``EPISODE_KEY`` with its mask from the figures of
        the episodes that the step ended (taken before their worlds' reset), or zeros when none
        did."""
        if figures is None:
            # Most steps end no episode: the read-only zeros, with nothing to gather.
            entries, statistics = self._no_entry, dict(self._no_statistics)
        else:
            # The step filled every row, zeros in those of the worlds whose episode goes on.
            entries, statistics = figures[4], _statistics(*figures)
        return {
            "alive": alive,
            "_alive": self._every_entry,
            EPISODE_KEY: statistics,
            f"_{EPISODE_KEY}": entries,
        }

    def _step_then_reset_ended(
        self, actions: NDArray[np.float32], max_episode_steps: int
    ) -> StepResult:
        # The step of a world that ended is ignored; with its agents destroyed it draws nothing.
        # Where it can, the step starts that world's next episode in the same pass; it keeps the
        # returns and gathers the ended episodes' figures in that pass too.
        ended = self._ended
        started = self.worlds.starts_skipped
        observation, rewards, terminated, truncated, alive, self._ended, figures = (
            self.worlds.step_and_observe(
                actions,
                max_episode_steps,
                skipped=ended,
                start_skipped=started,
                copy=self.copy,
                returns=self._returns,
            )
        )
        if not started and ended.any():
            self._reset_worlds(ended)
            self.worlds.observe_worlds(ended, observation, alive)
        return observation, rewards, terminated, truncated, self._step_infos(alive, figures)

    def _step_and_reset_ended(
        self, actions: NDArray[np.float32], max_episode_steps: int
    ) -> StepResult:
        observation, rewards, terminated, truncated, alive, ended, figures = (
            self.worlds.step_and_observe(
                actions, max_episode_steps, copy=self.copy, returns=self._returns
            )
        )
        infos = self._step_infos(alive, figures)
        if figures is None:
            return observation, rewards, terminated, truncated, infos
        entries = np.repeat(ended, layout.NUM_AGENTS)
        final_obs = np.full(self.num_entries, None, dtype=object)
        ended_entries = np.flatnonzero(entries)
        for entry, final in zip(ended_entries.tolist(), entries_of(observation, ended_entries)):
            final_obs[entry] = final
        final_alive = alive & entries
        self._reset_worlds(ended)
        self.worlds.observe_worlds(ended, observation, alive)
        infos = {
            **infos,
            "final_obs": final_obs,
            "_final_obs": entries,
            "final_info": {"alive": final_alive, "_alive": entries},
            "_final_info": entries.copy(),
        }
        return observation, rewards, terminated, truncated, infos

    def frames(self) -> list[NDArray[np.uint8]]:
        """The rgb_array frame of every world."""
        return [self.worlds.frame(world) for world in range(self.num_worlds)]

    def close(self) -> None:
        """Nothing to free: the worlds go with the block."""


def _statistics(
    episode_return: NDArray[np.float64],
    length: NDArray[np.int64],
    explored: NDArray[np.float64],
    destroyed: NDArray[np.bool_],
    entries: NDArray[np.bool_],
) -> dict[str, NDArray[Any]]:
    """The statistics of ``EPISODE_KEY``, each with its ``_``-mask, ``entries``."""
    return {
        "return": episode_return,
        "length": length,
        "explored": explored,
        "destroyed": destroyed,
        "_return": entries,
        "_length": entries,
        "_explored": entries,
        "_destroyed": entries,
    }


def _read_only[A: np.ndarray[Any, Any]](array: A) -> A:
    array.flags.writeable = False
    return array


def no_final_infos(num_entries: int) -> dict[str, Any]:
    """The final-step infos of a block none of whose worlds ended at a ``SAME_STEP`` step."""
    nothing = np.zeros(num_entries, dtype=bool)
    return {
        "final_obs": np.full(num_entries, None, dtype=object),
        "_final_obs": nothing,
        "final_info": {"alive": nothing.copy(), "_alive": nothing.copy()},
        "_final_info": nothing.copy(),
    }
