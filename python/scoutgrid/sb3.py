"""A Stable-Baselines3 ``VecEnv`` (``scoutgrid[sb3]``): ``ExploreVectorEnv`` as SB3's algorithms
and wrappers (and sbx's, which share SB3's API) expect a vector environment.

Every agent is one of SB3's environments, entry ``4 e + k`` agent k of world e, as in
``ExploreVectorEnv``. SB3 resets a finished environment within the step, so the worlds run
under ``SAME_STEP``: a done entry's observation is its next episode's first, and its info holds
``"terminal_observation"``, ``"TimeLimit.truncated"`` (truncated and not terminated) and
``"episode"`` (``"r"`` return, ``"l"`` length, ``"t"`` seconds since the env was made, as SB3's
``Monitor`` writes it), besides ``"explored"`` and ``"destroyed"``. Observations are the dict
(use ``MultiInputPolicy``) or, with ``observation_format="flat"``, one vector (``MlpPolicy``).
"""

import time
from collections.abc import Sequence
from typing import Any

from scoutgrid._extras import missing_extra

try:
    from stable_baselines3.common.vec_env.base_vec_env import (
        VecEnv,
        VecEnvIndices,
        VecEnvObs,
        VecEnvStepReturn,
    )
except ModuleNotFoundError as error:
    raise missing_extra(error, "sb3", "scoutgrid.sb3") from error

import gymnasium
import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

from scoutgrid._episodes.autoreset import EPISODE_KEY
from scoutgrid.gym_env import ExploreVectorEnv


class ExploreSB3VecEnv(VecEnv):
    """``num_worlds`` worlds of four agents as SB3's ``4 num_worlds`` environments; the other
    keyword arguments are ``ExploreVectorEnv``'s (``autoreset_mode`` is always ``SAME_STEP``)."""

    def __init__(self, num_worlds: int = 1, **options: Any) -> None:
        self.env = ExploreVectorEnv(num_worlds, autoreset_mode=AutoresetMode.SAME_STEP, **options)
        self.render_mode = self.env.render_mode
        super().__init__(
            self.env.num_envs, self.env.single_observation_space, self.env.single_action_space
        )
        self._actions: NDArray[np.float32] | None = None
        self._start = time.monotonic()

    def reset(self) -> VecEnvObs:
        seed = self._seeds[0]
        observation, _ = self.env.reset(seed=seed)
        self._reset_seeds()
        return observation

    def step_async(self, actions: NDArray[np.float32]) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("step_wait() called without step_async()")
        observation, rewards, terminated, truncated, infos = self.env.step(self._actions)
        self._actions = None
        dones = terminated | truncated
        entry_infos: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        episodes = infos[EPISODE_KEY]
        elapsed = round(time.monotonic() - self._start, 6)
        for entry in np.flatnonzero(dones):
            entry_infos[entry] = {
                "terminal_observation": infos["final_obs"][entry],
                "TimeLimit.truncated": bool(truncated[entry] and not terminated[entry]),
                "episode": {
                    "r": float(episodes["return"][entry]),
                    "l": int(episodes["length"][entry]),
                    "t": elapsed,
                },
                "explored": float(episodes["explored"][entry]),
                "destroyed": bool(episodes["destroyed"][entry]),
            }
        return observation, rewards, dones, entry_infos

    def close(self) -> None:
        self.env.close()

    def _entries(self, indices: VecEnvIndices) -> Sequence[int]:
        if indices is None:
            return range(self.num_envs)
        if isinstance(indices, int):
            return [indices]
        return list(indices)

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        """The vector env's attribute, once per entry: the entries share one environment."""
        value = getattr(self.env, attr_name)
        return [value for _ in self._entries(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        setattr(self.env, attr_name, value)

    def env_method(
        self,
        method_name: str,
        *method_args: Any,
        indices: VecEnvIndices = None,
        **method_kwargs: Any,
    ) -> list[Any]:
        result = getattr(self.env, method_name)(*method_args, **method_kwargs)
        return [result for _ in self._entries(indices)]

    def env_is_wrapped(
        self,
        wrapper_class: type[gymnasium.Wrapper[Any, Any, Any, Any]],
        indices: VecEnvIndices = None,
    ) -> list[bool]:
        return [False for _ in self._entries(indices)]

    def get_images(self) -> Sequence[NDArray[np.uint8] | None]:
        frames = self.env.render()
        return [None] * self.num_envs if frames is None else list(frames)
