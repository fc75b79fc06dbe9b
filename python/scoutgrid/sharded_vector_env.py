"""The Gymnasium vector environment with its worlds sharded over the nodes of a Ray cluster.

``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point",
num_shards=K)`` (or ``address=...``) builds a ``ShardedExploreVectorEnv``: the same environment
as ``ExploreVectorEnv`` of N worlds, bit for bit, with worlds lo to hi - 1 of each of K
contiguous ranges stepped, reset and observed by a Ray actor of their own.
"""

from functools import partial
from typing import Any

import numpy as np
from gymnasium.error import AlreadyPendingCallError, NoAsyncCallError
from numpy.typing import NDArray

from scoutgrid._episodes.backend import StepResult
from scoutgrid._extras import missing_extra
from scoutgrid.gym_env import ExploreVectorEnv

try:
    from scoutgrid._sharding.group import ShardLayout
    from scoutgrid._sharding.sharded_worlds import ShardedWorlds
except ModuleNotFoundError as error:
    raise missing_extra(error, "ray", "the sharded vector env") from error

__all__ = ["ShardedExploreVectorEnv"]


class ShardedExploreVectorEnv(ShardLayout, ExploreVectorEnv):
    """``ExploreVectorEnv`` with its worlds spread over the shards of a Ray cluster.

    It takes the same arguments, plus ``num_shards`` and ``address``, and gives the same spaces,
    autoreset modes, observations, rewards, terminations, truncations and infos, bit for bit,
    for the same seed and actions: world i is seeded from s + i whichever shard holds it, and
    plays the same maps. Each of ``num_shards`` Ray actors (by default one per node of the
    cluster) holds a contiguous range of worlds (``shard_ranges``), builds their observations
    itself and sends them back as arrays; the driver checks the actions, sends each shard its
    rows and concatenates what the shards return, all shards working at once. The actors are
    placed and given CPUs as in ``scoutgrid.cluster``; ``address`` is Ray's (None: the running
    Ray instance, or a new local one).

    Every node needs this package, and the map files at the same paths as on the driver: a node
    that cannot open a map file which opens on the driver and which its worlds take stops the
    construction with an error. Observations are new arrays with ``copy=True``; with
    ``copy=False`` they are the environment's own reused buffers, as in ``ExploreVectorEnv``.
    The worlds live in the actors, so there is no ``core`` here. A shard that is lost makes the
    next call raise ``scoutgrid.cluster.ShardLostError`` naming the shard and its worlds.
    ``close()`` frees the actors, as does dropping the environment.

    ``step_async(actions)`` checks the actions and sends them without waiting, and
    ``step_wait()`` returns what ``step`` would have, as in Gymnasium's ``AsyncVectorEnv``: the
    driver computes the next actions while the shards step. A second ``step_async`` before the
    wait raises ``AlreadyPendingCallError``, a wait without one ``NoAsyncCallError``, and any
    other call in between a ``RuntimeError``.
    """

    def __init__(
        self,
        num_envs: int = 1,
        *,
        num_shards: int | None = None,
        address: str | None = None,
        **options: Any,
    ) -> None:
        sharded = partial(ShardedWorlds, num_shards=num_shards, address=address)
        super().__init__(num_envs, _backend=sharded, **options)
        assert isinstance(self._backend, ShardedWorlds)
        self._sharded: ShardedWorlds = self._backend
        self._group = self._backend.group

    def step_async(self, actions: NDArray[np.float32]) -> None:
        if self._sharded.step_pending:
            raise AlreadyPendingCallError(
                "step_async() was called again before step_wait(): wait for the pending step first",
                "step",
            )
        self._sharded.step_async(self._checked_actions(actions), self.max_episode_steps)

    def step_wait(self) -> StepResult:
        if not self._sharded.step_pending:
            raise NoAsyncCallError("step_wait() needs a step sent by step_async() first", "step")
        return self._sharded.step_wait()
