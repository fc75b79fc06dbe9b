"""One rollout worker: a block of worlds and a copy of the policy, on a Ray actor."""

from typing import Any

from scoutgrid._blocks import Block
from scoutgrid._episodes.backend import EpisodeSettings
from scoutgrid._sharding.group import Shard
from scoutgrid._sharding.rollout import EnvActions, Policy, Rollout, RolloutBlock


class RolloutWorker(Shard):
    """Holds one block of worlds and the policy; answers the calls of ``RolloutWorkers``."""

    def __init__(self) -> None:
        self._rollouts: RolloutBlock | None = None

    def host(
        self,
        block: Block,
        settings: EpisodeSettings,
        policy: Policy,
        env_actions: EnvActions | None,
        seed: int,
        max_episode_steps: int,
    ) -> None:
        self._rollouts = RolloutBlock(
            block.size,
            settings,
            policy,
            env_actions,
            seed=seed,
            max_episode_steps=max_episode_steps,
            first_world=block.lo,
        )

    def collect(self, params: Any, steps: int) -> Rollout:
        assert self._rollouts is not None, "the worker holds no worlds"
        return self._rollouts.collect(params, steps)

    def release(self) -> None:
        self._rollouts = None
