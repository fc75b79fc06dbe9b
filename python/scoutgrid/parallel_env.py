"""A PettingZoo parallel environment: one exploration world with agents scout_0 ... scout_3."""

from collections.abc import Mapping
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
from scoutgrid._episodes.checks import (
    MAX_EPISODE_STEPS,
    RENDER_MODES,
    check_finite_actions,
    check_max_episode_steps,
    check_render_mode,
)
from scoutgrid._episodes.worlds import Worlds
from scoutgrid._seeds import check_seed
from scoutgrid.maps.option import DEFAULT_MAPS, MapsOption, parse_maps
from scoutgrid.observations import Observation, observation_space

AGENT_NAMES = [f"scout_{k}" for k in range(layout.NUM_AGENTS)]


class ExploreParallelEnv(ParallelEnv[str, Observation, NDArray[np.float32]]):
    """Four scouts exploring one 32 x 32 world together.

    Spaces, observations, actions and rewards are those of ``ExploreVectorEnv`` for one world:
    an action is the heading (dx, dy) in [-1, 1]², the observation the dict described in
    ``scoutgrid.observations``. Actions with a NaN or an infinity are refused with a
    ``ValueError`` before the world is stepped. Every observation is a set of new arrays.

    How an episode ends for an agent:

    - a scout that is destroyed terminates in that step (its reward includes the death penalty)
      and leaves ``agents``; the world goes on with the others;
    - when the world's last cell is explored, every scout still present terminates, with the
      completion bonus in its reward;
    - after ``max_episode_steps`` steps every scout still present is truncated;
    - so the episode is over when ``agents`` is empty, also when all four have been destroyed.

    ``reset(seed=s)`` builds a new world whose random generator (the hazard draws) is seeded
    with s, which must lie in [0, 2**32); ``reset()`` keeps the generator going. ``maps`` and
    ``map_params`` are those of ``ExploreVectorEnv``: by default every episode is played on a new
    map of the ``"open"`` family, drawn from the seed and the episode's number, so a seed
    replays the same maps. ``expected_map_path`` names the file of the map the scouts are given
    in advance; without it they know nothing beyond what they see.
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
        render_mode: str | None = None,
        maps: MapsOption = DEFAULT_MAPS,
        map_params: Mapping[str, Any] | None = None,
        expected_map_path: str | None = None,
        death_penalty: float = -20.0,
    ) -> None:
        self.max_episode_steps = check_max_episode_steps(max_episode_steps)
        check_render_mode(render_mode)
        self.render_mode = render_mode
        self.possible_agents = list(AGENT_NAMES)
        self.agents = []
        self._observation_spaces = {agent: observation_space() for agent in self.possible_agents}
        self._action_spaces = {
            agent: spaces.Box(-1.0, 1.0, (2,), dtype=np.float32) for agent in self.possible_agents
        }
        self._world = Worlds(
            1,
            maps=parse_maps(maps, map_params),
            expected_map_paths=[] if expected_map_path is None else [expected_map_path],
            death_penalty=death_penalty,
        )
        self._world.build(int(np.random.SeedSequence().generate_state(1)[0]))

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self._observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self._action_spaces[agent]

    @property
    def core(self) -> BatchedEnvironment:
        """The world; a seeded reset replaces it with a new object."""
        return self._world.core

    def _observations(self) -> dict[str, Observation]:
        batch = self._world.observe()
        return {
            agent: {key: value[k].copy() for key, value in batch.items()}
            for k, agent in enumerate(self.possible_agents)
            if agent in self.agents
        }

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, Observation], dict[str, dict[str, Any]]]:
        if seed is None:
            self._world.reset()
        else:
            self._world.build(check_seed(seed))
        self.agents = list(self.possible_agents)
        return self._observations(), {agent: {} for agent in self.agents}

    def step(
        self, actions: dict[str, NDArray[np.float32]]
    ) -> tuple[
        dict[str, Observation],
        dict[str, float],
        dict[str, bool],
        dict[str, bool],
        dict[str, dict[str, Any]],
    ]:
        if not self.agents:
            raise RuntimeError("step() called after every scout has left the episode; call reset()")
        unknown = set(actions) - set(self.agents)
        missing = set(self.agents) - set(actions)
        if unknown or missing:
            raise ValueError(
                f"actions must hold one action for each of {self.agents}; "
                f"missing {sorted(missing)}, not in the episode {sorted(unknown)}"
            )
        batch = np.zeros((layout.NUM_AGENTS, 2), dtype=np.float32)
        for k, agent in enumerate(self.possible_agents):
            if agent in actions:
                with np.errstate(over="ignore"):  # an action too large for float32 is refused below
                    action = np.asarray(actions[agent], dtype=np.float32)
                if action.shape != (2,):
                    raise ValueError(
                        f"the action of {agent} must have shape (2,), got {action.shape}"
                    )
                batch[k] = action
        check_finite_actions(batch, AGENT_NAMES.__getitem__)

        rewards, completed = self._world.step(batch)
        alive = self._world.alive()[0]
        truncated = bool(self._world.episode_steps[0] >= self.max_episode_steps)

        observations = self._observations()
        index = {agent: k for k, agent in enumerate(self.possible_agents)}
        agent_rewards = {agent: float(rewards[0, index[agent]]) for agent in self.agents}
        terminations = {
            agent: bool(completed[0]) or not alive[index[agent]] for agent in self.agents
        }
        truncations = {agent: truncated for agent in self.agents}
        infos: dict[str, dict[str, Any]] = {agent: {} for agent in self.agents}
        self.agents = [
            agent for agent in self.agents if not (terminations[agent] or truncations[agent])
        ]
        return observations, agent_rewards, terminations, truncations, infos

    def render(self) -> NDArray[np.uint8] | None:
        """The world's frame in ``rgb_array`` mode, else None."""
        if self.render_mode is None:
            return None
        return self._world.frame(0)
