"""The worlds behind both adapters: the core they step, its seeds, and the checks they share."""

import operator
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.observations import ObservationBuilder
from scoutgrid.views import StateView

RENDER_MODES = ("rgb_array",)
# The worlds' generators take 32-bit seeds; a larger seed would replay a smaller one's episodes.
SEED_COUNT = 2**32


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be None or one of {RENDER_MODES}, got {render_mode!r}")


def check_seed(seed: object) -> int:
    """The seed as an int; refuses seeds the worlds could only take by folding them onto others."""
    try:
        value = operator.index(seed)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"seed must be an integer or None, got {type(seed).__name__}") from None
    if not 0 <= value < SEED_COUNT:
        raise ValueError(
            f"seed must be in [0, 2**32), got {value}: the worlds' generators take 32-bit seeds"
        )
    return value


def check_finite_actions(actions: NDArray[np.float32], name_of_entry: Callable[[int], str]) -> None:
    """Refuses actions (one row per entry) with a NaN or an infinity, naming the first such row."""
    finite = np.isfinite(actions).all(axis=1)
    if not finite.all():
        entry = int(np.argmin(finite))
        raise ValueError(f"actions must be finite: {name_of_entry(entry)} is {actions[entry].tolist()}")


def core_seed(seed: int) -> int:
    """The signed 32-bit seed whose worlds get generator seeds (seed + i) mod 2**32."""
    return (seed + 2**31) % SEED_COUNT - 2**31


class Worlds:
    """Worlds ``first_world`` to ``first_world + num_worlds - 1`` of a batch, and their episodes.

    World i here is world ``first_world + i`` of the batch and gets that world's generator seed
    (seed + first_world + i) mod 2**32, so that a block of a batch, hosted on its own, runs
    exactly as the same worlds of the whole batch. ``build(seed)`` makes new worlds; ``reset``
    starts new episodes and keeps the generators going. The worlds never reset themselves.
    """

    def __init__(
        self,
        num_worlds: int,
        *,
        first_world: int = 0,
        map_paths: Sequence[str] = (),
        expected_map_paths: Sequence[str] = (),
        death_penalty: float = -20.0,
    ) -> None:
        self.num_worlds = num_worlds
        self.first_world = first_world
        self._map_paths = list(map_paths)
        self._expected_map_paths = list(expected_map_paths)
        self._death_penalty = death_penalty

    def build(self, seed: int) -> None:
        """New worlds whose generators are seeded from ``seed``, each at the start of an episode."""
        self.core = BatchedEnvironment(
            self.num_worlds,
            seed=core_seed(seed + self.first_world),
            map_paths=self._map_paths,
            expected_map_paths=self._expected_map_paths,
            reset_automatically=False,
            death_penalty=self._death_penalty,
        )
        self.observe = ObservationBuilder(self.core)
        self.views = StateView(self.core)
        self.episode_steps = np.zeros(self.num_worlds, dtype=np.int64)

    def reset(self, worlds: NDArray[np.bool_] | None = None) -> None:
        """Starts a new episode in every world, or in the worlds the mask selects."""
        if worlds is None or worlds.all():
            self.core.reset()
            self.episode_steps[:] = 0
            return
        for world in np.flatnonzero(worlds):
            self.core.reset_single(int(world))
        self.episode_steps[worlds] = 0

    def step(self, actions: NDArray[np.float32]) -> tuple[NDArray[np.float32], NDArray[np.bool_]]:
        """Steps every world by its agents' (dx, dy) rows; the rewards and whether each completed."""
        world_actions = actions.reshape(self.num_worlds, 2 * layout.NUM_AGENTS)
        rewards, completed = self.core.step(world_actions)
        self.episode_steps += 1
        return rewards, completed

    def alive(self) -> NDArray[np.bool_]:
        """(num_worlds, 4): which agents are alive, as the step reads ``agent_alive``."""
        alive: NDArray[np.bool_] = ~(self.views.agent_alive < layout.ALIVE_THRESHOLD)
        return alive

    def frame(self, world: int) -> NDArray[np.uint8]:
        from scoutgrid.render import render_rgb

        return render_rgb(self.core, world)
