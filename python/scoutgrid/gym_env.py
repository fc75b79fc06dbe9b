"""A Gymnasium vector environment over one ``BatchedEnvironment``, one batch entry per agent.

``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point")``
builds an ``ExploreVectorEnv`` of N environments (worlds), that is ``4 N`` batch entries.
"""

import operator
from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.observations import Observation, ObservationBuilder, copy_of, observation_space
from scoutgrid.registration import MAX_EPISODE_STEPS

RENDER_MODES = ("rgb_array",)

# Observations, rewards, terminations, truncations and infos of every batch entry.
StepResult = tuple[
    Observation, NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]
]


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be None or one of {RENDER_MODES}, got {render_mode!r}")


def core_seed(seed: int) -> int:
    """The signed 32-bit seed whose environments get generator seeds (seed + i) mod 2**32."""
    return (seed + 2**31) % 2**32 - 2**31


class ExploreVectorEnv(VectorEnv[Observation, NDArray[np.float32], NDArray[Any]]):
    """``num_envs`` exploration worlds of four agents each, with every agent a batch entry.

    Entry ``4 e + k`` is agent k of world e, so ``self.num_envs`` is four times the number of
    worlds (``self.num_worlds``). An action is the agent's heading (dx, dy) in [-1, 1]²; the
    world moves the agent along it by a distance that the terrain sets, whatever the action's
    length (only a near-zero action, such as (0, 0), keeps the agent in place). The
    observation is described in ``scoutgrid.observations``; the reward is the agent's share of
    the cells it helped reveal, the death penalty when destroyed and +10 when its world is fully
    explored.

    All four entries of a world end together: they are terminated when the world's last cell is
    explored and truncated after ``max_episode_steps`` steps. A destroyed agent stays in the
    batch until then with feature 2 (alive) at 0.0; its actions are ignored.

    Autoreset follows ``autoreset_mode`` exactly as Gymnasium defines it (``NEXT_STEP`` by
    default, or ``SAME_STEP`` with ``final_obs`` and ``final_info`` in the infos). The worlds'
    own automatic reset is off, because it resets a finished world and steps it with the same
    call's actions, which is neither mode; this class resets finished worlds itself with
    ``reset_single``. Under ``NEXT_STEP`` the world's agents are marked destroyed for the
    ignored step, so that the world's random stream is not drawn from before its reset.

    ``reset(seed=s)`` builds new worlds whose random generators are seeded with s + i for world
    i (modulo 2**32), as if each world had been reset with its own seed; ``reset()`` keeps the
    generators going. ``options={"reset_mask": mask}`` resets only the worlds whose four entries
    the mask selects. ``map_paths``, ``expected_map_paths`` and ``death_penalty`` are handed to
    ``BatchedEnvironment`` as they are.
    """

    metadata: dict[str, Any] = {
        "autoreset_mode": AutoresetMode.NEXT_STEP,
        "render_modes": list(RENDER_MODES),
    }

    def __init__(
        self,
        num_envs: int = 1,
        *,
        max_episode_steps: int = MAX_EPISODE_STEPS,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        render_mode: str | None = None,
        map_paths: Sequence[str] = (),
        expected_map_paths: Sequence[str] = (),
        death_penalty: float = -20.0,
    ) -> None:
        self.num_worlds = operator.index(num_envs)
        if self.num_worlds < 1:
            raise ValueError(f"num_envs must be at least 1, got {self.num_worlds}")
        self.max_episode_steps = operator.index(max_episode_steps)
        if self.max_episode_steps < 1:
            raise ValueError(f"max_episode_steps must be at least 1, got {max_episode_steps}")
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        if self.autoreset_mode not in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP):
            raise ValueError(f"autoreset_mode must be NEXT_STEP or SAME_STEP, got {autoreset_mode}")
        check_render_mode(render_mode)
        self.render_mode = render_mode
        self.metadata = {**type(self).metadata, "autoreset_mode": self.autoreset_mode}

        self.num_envs = self.num_worlds * layout.NUM_AGENTS
        self.single_observation_space = observation_space()
        self.single_action_space = spaces.Box(-1.0, 1.0, (2,), dtype=np.float32)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

        self._map_paths = list(map_paths)
        self._expected_map_paths = list(expected_map_paths)
        self._death_penalty = death_penalty
        self._build_worlds(int(self.np_random.integers(2**32)))

    @property
    def core(self) -> BatchedEnvironment:
        """The worlds; a seeded reset replaces them with a new object."""
        return self._observe.env

    def _build_worlds(self, seed: int) -> None:
        core = BatchedEnvironment(
            self.num_worlds,
            seed=core_seed(seed),
            map_paths=self._map_paths,
            expected_map_paths=self._expected_map_paths,
            reset_automatically=False,
            death_penalty=self._death_penalty,
        )
        self._observe = ObservationBuilder(core)
        self._episode_steps = np.zeros(self.num_worlds, dtype=np.int64)
        self._ended = np.zeros(self.num_worlds, dtype=bool)

    def _reset_worlds(self, worlds: NDArray[np.bool_]) -> None:
        if worlds.all():
            self.core.reset()
        else:
            for world in np.flatnonzero(worlds):
                self.core.reset_single(int(world))
        self._episode_steps[worlds] = 0
        self._ended[worlds] = False

    def _worlds_of_mask(self, reset_mask: object) -> NDArray[np.bool_]:
        if not isinstance(reset_mask, np.ndarray):
            raise TypeError(
                f"`options['reset_mask']` must be a numpy array, got {type(reset_mask)}"
            )
        if reset_mask.shape != (self.num_envs,):
            raise ValueError(
                f"`options['reset_mask']` must have shape `({self.num_envs},)`, "
                f"got {reset_mask.shape}"
            )
        if reset_mask.dtype != np.bool_:
            raise TypeError(
                f"`options['reset_mask']` must have `dtype=np.bool_`, got {reset_mask.dtype}"
            )
        if not reset_mask.any():
            raise ValueError(
                "`options['reset_mask']` must contain a boolean array with at least one True "
                f"value, got reset_mask={reset_mask}"
            )
        by_world = reset_mask.reshape(self.num_worlds, layout.NUM_AGENTS)
        worlds: NDArray[np.bool_] = by_world[:, 0]
        if not np.array_equal(by_world, np.repeat(worlds[:, None], layout.NUM_AGENTS, axis=1)):
            raise ValueError(
                "`options['reset_mask']` must select the four agents of a world together "
                "(entries 4 e to 4 e + 3 of world e), since a world resets as a whole"
            )
        return worlds

    def reset(
        self,
        *,
        seed: int | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[Observation, dict[str, Any]]:
        reset_mask = None if options is None else options.get("reset_mask")
        if reset_mask is not None:
            worlds = self._worlds_of_mask(reset_mask)
            if seed is not None:
                raise ValueError(
                    "a seed cannot be combined with `options['reset_mask']`: the worlds' "
                    "generators are seeded together when they are built"
                )
            self._reset_worlds(worlds)
            return copy_of(self._observe()), {}
        super().reset(seed=seed)
        if seed is None:
            self._reset_worlds(np.ones(self.num_worlds, dtype=bool))
        else:
            self._build_worlds(seed)
        return copy_of(self._observe()), {}

    def step(self, actions: NDArray[np.float32]) -> StepResult:
        actions = np.asarray(actions, dtype=np.float32)
        if actions.shape != (self.num_envs, 2):
            raise ValueError(f"actions must have shape ({self.num_envs}, 2), got {actions.shape}")
        if self.autoreset_mode == AutoresetMode.NEXT_STEP:
            return self._step_then_reset_ended(actions)
        return self._step_and_reset_ended(actions)

    def _advance(
        self, actions: NDArray[np.float32]
    ) -> tuple[NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_]]:
        world_actions = actions.reshape(self.num_worlds, 2 * layout.NUM_AGENTS)
        rewards, terminated = self.core.step(world_actions)
        self._episode_steps += 1
        truncated = self._episode_steps >= self.max_episode_steps
        return rewards, terminated, truncated

    def _per_agent(
        self,
        observation: Observation,
        rewards: NDArray[np.float32],
        terminated: NDArray[np.bool_],
        truncated: NDArray[np.bool_],
        infos: dict[str, Any],
    ) -> StepResult:
        return (
            observation,
            rewards.reshape(self.num_envs),
            np.repeat(terminated, layout.NUM_AGENTS),
            np.repeat(truncated, layout.NUM_AGENTS),
            infos,
        )

    def _step_then_reset_ended(self, actions: NDArray[np.float32]) -> StepResult:
        ended = self._ended.copy()
        # The step of a world that ended is ignored; with its agents destroyed it draws nothing.
        self._observe.views.agent_alive[ended] = 0.0
        rewards, terminated, truncated = self._advance(actions)
        if ended.any():
            self._reset_worlds(ended)
            rewards[ended] = 0.0
            terminated[ended] = False
            truncated[ended] = False
        self._ended = terminated | truncated
        return self._per_agent(copy_of(self._observe()), rewards, terminated, truncated, {})

    def _step_and_reset_ended(self, actions: NDArray[np.float32]) -> StepResult:
        rewards, terminated, truncated = self._advance(actions)
        observation = copy_of(self._observe())
        ended = terminated | truncated
        infos: dict[str, Any] = {}
        if ended.any():
            entries = np.repeat(ended, layout.NUM_AGENTS)
            final_obs = np.full(self.num_envs, None, dtype=object)
            for entry in np.flatnonzero(entries):
                final_obs[entry] = {key: value[entry].copy() for key, value in observation.items()}
            infos = {
                "final_obs": final_obs,
                "_final_obs": entries,
                "final_info": {},
                "_final_info": entries.copy(),
            }
            self._reset_worlds(ended)
            fresh = self._observe(np.flatnonzero(ended))
            for key, value in observation.items():
                value[entries] = fresh[key]
        return self._per_agent(observation, rewards, terminated, truncated, infos)

    def render(self) -> tuple[NDArray[np.uint8], ...] | None:
        """One frame per world (its four agents share it) in ``rgb_array`` mode, else None."""
        if self.render_mode is None:
            return None
        from scoutgrid.render import render_rgb

        return tuple(render_rgb(self.core, world) for world in range(self.num_worlds))
