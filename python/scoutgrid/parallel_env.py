"""A PettingZoo parallel environment: one exploration world with agents scout_0 ... scout_3."""

from collections.abc import Mapping
from functools import partial
from typing import Any

from scoutgrid._extras import missing_extra

try:
    from gymnasium import spaces
    from pettingzoo import ParallelEnv
except ModuleNotFoundError as error:
    raise missing_extra(error, "pettingzoo", "scoutgrid.parallel_env") from error

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid._episodes.autoreset import EPISODE_KEY
from scoutgrid._episodes.checks import (
    MAX_EPISODE_STEPS,
    RENDER_MODES,
    as_actions,
    check_max_episode_steps,
    check_observation_format,
    check_open,
    check_options,
    check_render_mode,
)
from scoutgrid._episodes.worlds import Worlds
from scoutgrid._seeds import check_seed
from scoutgrid.maps.option import (
    DEFAULT_MAPS,
    MapsOption,
    check_map_paths,
    observed_map_range,
    parse_maps,
)
from scoutgrid.observations import Observations, entry_of
from scoutgrid.spaces import action_space, observation_space, state_space

AGENT_NAMES = [f"scout_{k}" for k in range(layout.NUM_AGENTS)]
DESTROYED_AGENTS = ("leave", "stay")

Infos = dict[str, dict[str, Any]]


def _named(agent: str, entry: int) -> str:
    return agent


class ExploreParallelEnv(ParallelEnv[str, Observations, NDArray[np.float32]]):
    """Four scouts exploring one 32 x 32 world together.

    Spaces, observations, actions and rewards are those of ``ExploreVectorEnv`` for one world:
    an action is the heading (dx, dy) in [-1, 1]² (only its direction counts), the observation
    the dict described in ``scoutgrid.observations`` or, with ``observation_format="flat"``, one
    float32 vector of 374 values. Actions with a NaN or an infinity are refused with a
    ``ValueError``, actions that are not real numbers and ``actions`` that is not a dict with a
    ``TypeError``, before the world is stepped. Every observation is a set of new arrays.
    ``observation_spaces`` and ``action_spaces`` hold every possible agent's space.

    How an episode ends for an agent:

    - a scout that is destroyed terminates in that step (its reward includes the death penalty)
      and leaves ``agents``; the world goes on with the others. With
      ``destroyed_agents="stay"`` it stays instead, with feature 2 (alive) at 0.0, reward 0 and
      its actions ignored, until the world's episode ends, so that ``agents`` stays
      ``possible_agents`` for trainers that need a constant set of agents;
    - when the world's last cell is explored, every scout still present terminates, with the
      completion bonus in its reward;
    - when all four have been destroyed, every scout still present terminates;
    - after ``max_episode_steps`` steps every scout still present is truncated;
    - so the episode is over when ``agents`` is empty.

    When a scout's episode ends, its infos hold ``"scoutgrid_episode"``: its ``"return"``,
    ``"length"``, the world's ``"explored"`` share and whether it was ``"destroyed"``.

    ``state()`` is the world's global state for centralised critics, a float32 vector in
    ``state_space`` (``scoutgrid.spaces.STATE_SIZE`` values): the true map (1024 values, row by
    row), the explored cells (1024 values, 1.0 or 0.0), each scout's position / 32 clipped into
    [0, 1] (8 values, x then y), each scout's alive flag (4 values) and the share of
    ``max_episode_steps`` taken (1 value).

    ``reset(seed=s)`` builds a new world whose random generator (the hazard draws) is seeded
    with s, which must lie in [0, 2**32); ``reset()`` keeps the generator going. ``maps`` and
    ``map_params`` are those of ``ExploreVectorEnv``: by default every episode is played on a new
    map of the ``"open"`` family, drawn from the seed and the episode's number, so a seed
    replays the same maps. ``expected_map_path`` names the file of the map the scouts are given
    in advance; without it they know nothing beyond what they see.

    The environment pickles and deep-copies, a copy continuing exactly as the original would.
    After ``close()`` every call raises ``gymnasium.error.ClosedEnvironmentError``.
    """

    metadata: dict[str, Any] = {
        "name": "scoutgrid_explore_v0",
        "render_modes": list(RENDER_MODES),
        "is_parallelizable": True,
    }

    def __init__(
        self,
        *,
        max_episode_steps: int = MAX_EPISODE_STEPS,
        observation_format: str = "dict",
        destroyed_agents: str = "leave",
        render_mode: str | None = None,
        maps: MapsOption = DEFAULT_MAPS,
        map_params: Mapping[str, Any] | None = None,
        expected_map_path: str | None = None,
        death_penalty: float = -20.0,
    ) -> None:
        self.max_episode_steps = check_max_episode_steps(max_episode_steps)
        self.observation_format = check_observation_format(observation_format)
        if destroyed_agents not in DESTROYED_AGENTS:
            raise ValueError(
                f"destroyed_agents must be one of {DESTROYED_AGENTS}, got {destroyed_agents!r}"
            )
        self.destroyed_agents = destroyed_agents
        check_render_mode(render_mode)
        self.render_mode = render_mode
        source = parse_maps(maps, map_params)
        expected = check_map_paths(
            [] if expected_map_path is None else [expected_map_path], "expected_map_path"
        )
        map_range = observed_map_range(source, expected)
        self.possible_agents = list(AGENT_NAMES)
        self.agents = []
        self.observation_spaces = {
            agent: observation_space(self.observation_format, map_range)
            for agent in self.possible_agents
        }
        self.action_spaces: dict[str, spaces.Space[Any]] = {
            agent: action_space() for agent in self.possible_agents
        }
        self.state_space = state_space(map_range)
        self.closed = False
        self._world = Worlds(
            1,
            maps=source,
            expected_map_paths=expected,
            death_penalty=death_penalty,
            observation_format=self.observation_format,
        )
        self._world.build(int(np.random.SeedSequence().generate_state(1)[0]))
        self._returns = np.zeros(layout.NUM_AGENTS, dtype=np.float64)

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    @property
    def core(self) -> BatchedEnvironment:
        """The world; a seeded reset replaces it with a new object."""
        return self._world.core

    def state(self) -> NDArray[np.float32]:
        check_open(self.closed, "state")
        views = self._world.views
        positions = np.nan_to_num(views.agent_positions[0] / layout.MAP_SIDE, nan=0.0)
        progress = self._world.episode_steps[0] / self.max_episode_steps
        state: NDArray[np.float32] = np.concatenate(
            [
                views.true_map[0].ravel(),
                (views.explored_mask[0] > layout.EXPLORED_THRESHOLD).ravel(),
                np.clip(positions, 0.0, 1.0).ravel(),
                self._world.alive()[0],
                [min(progress, 1.0)],
            ]
        ).astype(np.float32)
        return state

    def _observations(self, batch: Observations) -> dict[str, Observations]:
        return {
            agent: entry_of(batch, k)
            for k, agent in enumerate(self.possible_agents)
            if agent in self.agents
        }

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, Observations], Infos]:
        check_open(self.closed, "reset")
        check_options(options)
        if seed is None:
            self._world.reset()
        else:
            self._world.build(check_seed(seed))
        self.agents = list(self.possible_agents)
        self._returns[:] = 0.0
        return self._observations(self._world.observe()), {agent: {} for agent in self.agents}

    def step(
        self, actions: dict[str, NDArray[np.float32]]
    ) -> tuple[
        dict[str, Observations],
        dict[str, float],
        dict[str, bool],
        dict[str, bool],
        Infos,
    ]:
        check_open(self.closed, "step")
        if not self.agents:
            raise RuntimeError("step() called after every scout has left the episode; call reset()")
        if not isinstance(actions, Mapping):
            raise TypeError(
                "actions must be a dict from each agent in the episode to its action, "
                f"got {type(actions).__name__}"
            )
        unknown = set(actions) - set(self.agents)
        missing = set(self.agents) - set(actions)
        if unknown or missing:
            raise ValueError(
                f"actions must hold one action for each of {self.agents}; "
                f"missing {sorted(missing)}, not in the episode {sorted(unknown, key=str)}"
            )
        batch = np.zeros((layout.NUM_AGENTS, 2), dtype=np.float32)
        for k, agent in enumerate(self.possible_agents):
            if agent in actions:
                batch[k] = as_actions(
                    actions[agent], (2,), partial(_named, agent), f"the action of {agent}"
                )

        alive_before = self._world.alive()[0]
        batch_observation, rewards, terminated, truncated_flags, alive, *_ = (
            self._world.step_and_observe(batch, self.max_episode_steps, copy=False)
        )
        rewards = np.where(alive_before, rewards, 0.0) if self._stay else rewards
        self._returns += rewards
        truncated = bool(truncated_flags[0])
        world_over = bool(terminated[0])

        observations = self._observations(batch_observation)
        index = {agent: k for k, agent in enumerate(self.possible_agents)}
        agent_rewards = {agent: float(rewards[index[agent]]) for agent in self.agents}
        terminations = {
            agent: world_over or (not self._stay and not alive[index[agent]])
            for agent in self.agents
        }
        truncations = {agent: truncated for agent in self.agents}
        infos: Infos = {agent: {} for agent in self.agents}
        for agent in self.agents:
            if terminations[agent] or truncations[agent]:
                k = index[agent]
                infos[agent][EPISODE_KEY] = {
                    "return": float(self._returns[k]),
                    "length": int(self._world.episode_steps[0]),
                    "explored": float(self._world.explored_share(np.arange(1))[0]),
                    "destroyed": not alive[k],
                }
        self.agents = [
            agent for agent in self.agents if not (terminations[agent] or truncations[agent])
        ]
        return observations, agent_rewards, terminations, truncations, infos

    @property
    def _stay(self) -> bool:
        return self.destroyed_agents == "stay"

    def render(self) -> NDArray[np.uint8] | None:
        """The world's frame in ``rgb_array`` mode, else None."""
        check_open(self.closed, "render")
        if self.render_mode is None:
            return None
        return self._world.frame(0)

    def close(self) -> None:
        self.closed = True
