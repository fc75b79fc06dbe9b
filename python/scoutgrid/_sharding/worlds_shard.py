"""One shard of a ``ShardedExploreVectorEnv``: a block of its worlds with their episodes, the
local backend of the vector env, on a Ray actor."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

from scoutgrid._blocks import Block
from scoutgrid._episodes.autoreset import AutoresetBlock
from scoutgrid._episodes.backend import EpisodeSettings, StepResult
from scoutgrid._sharding.group import Shard
from scoutgrid.observations import Observations


class WorldsShard(Shard):
    """Holds the worlds of one block; answers the calls of ``ShardedWorlds``. Its observations
    are the block's own buffers, which Ray serialises before the actor takes its next call."""

    def __init__(self) -> None:
        self._block: AutoresetBlock | None = None

    def host(self, block: Block, settings: EpisodeSettings) -> None:
        self._block = AutoresetBlock(block.size, settings, copy=False, first_world=block.lo)

    @property
    def block(self) -> AutoresetBlock:
        assert self._block is not None, "the shard holds no worlds"
        return self._block

    def build(self, seed: int) -> None:
        self.block.build(seed)

    def observe(self) -> tuple[Observations, dict[str, Any]]:
        return self.block.observe()

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observations, dict[str, Any]]:
        return self.block.reset(worlds)

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        return self.block.step(actions, max_episode_steps)

    def frames(self) -> list[NDArray[np.uint8]]:
        return self.block.frames()

    def release(self) -> None:
        self._block = None
