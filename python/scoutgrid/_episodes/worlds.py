"""The worlds behind both adapters: the core they step, its seeds, and the map of each episode."""

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid._blocks import Block
from scoutgrid._episodes.copies import restore_hidden_state
from scoutgrid._maps import draw_episode_maps
from scoutgrid._observe import EpisodeStarts, observe_worlds, reset_worlds, step_and_observe
from scoutgrid._seeds import episode_map_seed
from scoutgrid.maps.option import FamilyMaps, GeneratedMaps, MapDirectory, MapSource
from scoutgrid.observations import (
    FlatObservation,
    Observation,
    ObservationBuilder,
    Observations,
    delivered,
)
from scoutgrid.views import StateView

# What a step tells of the episodes it ended, one entry per agent (``step_and_observe``): their
# returns, lengths, explored shares and destroyed agents, and which entries these are.
EndedEpisodes = tuple[
    NDArray[np.float64],
    NDArray[np.int64],
    NDArray[np.float64],
    NDArray[np.bool_],
    NDArray[np.bool_],
]


class Worlds:
    """Worlds ``first_world`` to ``first_world + num_worlds - 1`` of a batch, and their episodes.

    World i here is world g = ``first_world + i`` of the batch. Built from a seed s, it gets the
    generator seed (s + g) mod 2**32, and with a map family its episode j is played on the map
    that ``maps.generate_each`` draws from a seed made of (s, g, j) alone, so that a block of a
    batch, hosted on its own, runs exactly as the same worlds of the whole batch. Such a map
    replaces the core's own right after the world's reset, in the true map and in the observed
    map's revealed cells, as if the core had read it from a file. ``build(seed)`` makes new
    worlds, each in its episode 0; ``reset`` starts the next episode and keeps the generators
    going. The worlds never reset themselves.

    ``maps`` is what ``scoutgrid.maps.option.parse_maps`` made of the option: a family, the
    core's own map of each world, or a directory whose ``.map`` files, in name order, the worlds
    take in turn (world g the file g mod their count, at every reset); a block's worlds get the
    generated maps and files of their index g in the batch.

    A step of the episodes steps and observes every world in one native call
    (``step_and_observe``), which also counts each world's generator draws (``draws``), so that
    a pickled or deep-copied ``Worlds`` rebuilds its core's hidden state and continues exactly.
    Observations come in ``observation_format``, ``"dict"`` or ``"flat"``
    (``scoutgrid.observations``).
    """

    def __init__(
        self,
        num_worlds: int,
        *,
        first_world: int = 0,
        maps: MapSource,
        expected_map_paths: Sequence[str] = (),
        death_penalty: float = -20.0,
        observation_format: str = "dict",
    ) -> None:
        self.num_worlds = num_worlds
        self.observation_format = observation_format
        self.first_world = first_world
        self._block = Block(first_world, first_world + num_worlds)
        self._maps = maps
        self._map_paths = self._block.files(maps.paths if isinstance(maps, MapDirectory) else [])
        self._expected_map_paths = self._block.files(expected_map_paths)
        # The core's own maps of a block's worlds would be those of their index in the block.
        self._fixed_maps: NDArray[np.float32] | None = None
        if isinstance(maps, GeneratedMaps) and first_world > 0:
            self._fixed_maps = self._block.generated_maps()
        self._death_penalty = death_penalty

    def build(self, seed: int) -> None:
        """New worlds whose generators are seeded from ``seed``, each at the start of an episode."""
        self.core = BatchedEnvironment(
            self.num_worlds,
            seed=self._block.core_seed(seed),
            map_paths=self._map_paths,
            expected_map_paths=self._expected_map_paths,
            reset_automatically=False,
            death_penalty=self._death_penalty,
        )
        self.observe: ObservationBuilder[Observation] | ObservationBuilder[FlatObservation] = (
            ObservationBuilder(self.core, "flat")
            if self.observation_format == "flat"
            else ObservationBuilder(self.core)
        )
        self.views = StateView(self.core)
        self.seed = seed
        self.episodes = np.zeros(self.num_worlds, dtype=np.int64)
        self.episode_steps = np.zeros(self.num_worlds, dtype=np.int64)
        self.draws = np.zeros(self.num_worlds, dtype=np.int64)
        self._draw_maps(np.arange(self.num_worlds))
        # The step starts the next episodes of the worlds it skips itself, unless their maps come
        # from the block's own copy of the batch's generated maps.
        self._starts: EpisodeStarts | None = None
        if isinstance(self._maps, FamilyMaps):
            self._starts = EpisodeStarts(
                seed, self.first_world, self._maps.family, dict(self._maps.params)
            )
        elif self._fixed_maps is None:
            self._starts = EpisodeStarts(seed, self.first_world)

    # A copy is the worlds' settings, seed, episode numbers and draws, and their state buffer;
    # restoring it rebuilds the core's hidden state from them (``copies``).
    _BUILT = ("core", "observe", "views", "_starts")

    def __getstate__(self) -> dict[str, Any]:
        copied = {key: value for key, value in self.__dict__.items() if key not in self._BUILT}
        return {**copied, "state": self.views.state.copy()}

    def __setstate__(self, copied: dict[str, Any]) -> None:
        state = copied.pop("state")
        self.__dict__.update(copied)
        self.build(self.seed)
        restore_hidden_state(self.core, copied["draws"], state)
        self.__dict__.update(copied)

    def reset(self, worlds: NDArray[np.bool_] | None = None) -> None:
        """Starts a new episode in every world, or in the worlds the mask selects."""
        if worlds is None or worlds.all():
            self.core.reset()
            selected = np.arange(self.num_worlds)
        else:
            reset_worlds(self.core, np.ascontiguousarray(worlds))
            selected = np.flatnonzero(worlds)
        self.episodes[selected] += 1
        self.episode_steps[selected] = 0
        self._draw_maps(selected)

    def map_seed(self, world: int) -> int:
        """The seed of the map of this world's current episode."""
        return episode_map_seed(self.seed, self.first_world + world, int(self.episodes[world]))

    def _draw_maps(self, worlds: NDArray[np.intp]) -> None:
        views = self.views
        if isinstance(self._maps, FamilyMaps):
            # Seeds, maps and the observed maps' revealed cells, natively in one parallel loop.
            draw_episode_maps(
                views.state,
                worlds,
                self.seed,
                self.first_world,
                self.episodes,
                self._maps.family,
                dict(self._maps.params),
            )
            return
        if self._fixed_maps is not None:
            views.true_map[worlds] = self._fixed_maps[worlds]
        else:
            return
        # What the reset revealed shows the new map, the rest the expected one, as after a reset.
        revealed = views.explored_mask[worlds] > layout.EXPLORED_THRESHOLD
        views.observed_map[worlds] = np.where(
            revealed, views.true_map[worlds], views.expected_map[worlds]
        )

    def step_and_observe(
        self,
        actions: NDArray[np.float32],
        max_episode_steps: int,
        *,
        skipped: NDArray[np.bool_] | None = None,
        start_skipped: bool = False,
        copy: bool,
        returns: NDArray[np.float64] | None = None,
    ) -> tuple[
        Observations,
        NDArray[np.float32],
        NDArray[np.bool_],
        NDArray[np.bool_],
        NDArray[np.bool_],
        NDArray[np.bool_],
        EndedEpisodes | None,
    ]:
        """Steps every world by its agents' (dx, dy) rows and observes it, in one native call.

        Returns the observations (new arrays with ``copy``, else the builder's buffers), then per
        entry the rewards, terminations (every cell explored or all four agents destroyed),
        truncations (the episode's ``max_episode_steps``-th step) and alive flags, and per world
        whether its episode ended. The worlds ``skipped`` selects are ignored, to be reset: their
        agents are destroyed first, their entries are zero, and their observations and alive
        flags wait for ``observe_worlds`` after the reset. With ``start_skipped``, where
        ``starts_skipped`` says the step can, the step starts their next episodes itself
        instead, as ``reset`` and ``observe_worlds`` would after it.

        With ``returns`` (float64, one per entry) the step adds each entry's reward to it (a
        skipped world's start again from 0) and, last, gives the figures of the episodes it
        ended (``EndedEpisodes``, None when none did, and always without ``returns``).
        """
        observation = self.observe.fresh() if copy else self.observe.buffers
        starts = self._starts if start_skipped else None
        result: tuple[Any, ...] = step_and_observe(
            self.core,
            np.ascontiguousarray(actions),
            self.episode_steps,
            self.draws,
            max_episode_steps,
            observation,
            skipped,
            starts,
            self.episodes if starts is not None else None,
            returns,
        )
        if isinstance(observation, dict):
            observation = delivered(observation)
        rewards, terminated, truncated, alive, ended = result[:5]
        figures = result[5] if returns is not None else None
        return observation, rewards, terminated, truncated, alive, ended, figures

    @property
    def starts_skipped(self) -> bool:
        """Whether ``step_and_observe`` can start the next episodes of the worlds it skips."""
        return self._starts is not None

    def observe_worlds(
        self, worlds: NDArray[np.bool_], observation: Observations, alive: NDArray[np.bool_]
    ) -> None:
        """Writes the observations and alive flags of the worlds the mask selects into their
        rows of ``observation`` and ``alive``."""
        observe_worlds(self.core, np.ascontiguousarray(worlds), observation, alive)

    def explored_share(self, worlds: NDArray[np.intp]) -> NDArray[np.float64]:
        """The share of its cells explored in this episode, for each of the worlds listed."""
        explored = self.views.explored_mask[worlds].reshape(len(worlds), layout.FLAT_MAP_SIZE)
        # The count over the cells, as a float64 mean divides it.
        cells = (explored > layout.EXPLORED_THRESHOLD).sum(axis=1)
        share: NDArray[np.float64] = cells / layout.FLAT_MAP_SIZE
        return share

    def alive(self) -> NDArray[np.bool_]:
        """(num_worlds, 4): which agents are alive, as the step reads ``agent_alive``."""
        alive: NDArray[np.bool_] = ~(self.views.agent_alive < layout.ALIVE_THRESHOLD)
        return alive

    def frame(self, world: int) -> NDArray[np.uint8]:
        from scoutgrid.render import render_rgb

        return render_rgb(self.core, world)
