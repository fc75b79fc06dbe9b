"""Ray actors of one class over contiguous ranges of a batch, spread over the nodes of a cluster.

Each actor gets the same number of CPUs, as many as lets all of them be placed, in a placement
group that spreads them over the nodes, and runs its OpenMP loops on that many threads. A call
goes to every shard at once and its results come back in shard order; a shard whose actor died
or stopped answering makes the call raise ``ShardLostError`` naming the shard and its range.
"""

from collections.abc import Sequence
from typing import Any

import ray
from ray.exceptions import GetTimeoutError, RayActorError
from ray.util.placement_group import PlacementGroup, placement_group, remove_placement_group
from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy

from scoutgrid.cluster import (
    CALL_TIMEOUT_SECONDS,
    ShardLostError,
    _cpus_per_shard,
    _node_cpus,
    _reason,
)

__all__ = ["ShardGroup", "connect", "default_shard_count"]


def connect(address: str | None) -> None:
    """Connects to the cluster at ``address``; None uses the running Ray or starts a local one."""
    if address is not None or not ray.is_initialized():
        ray.init(address=address)


def default_shard_count(count: int) -> int:
    """One shard per node of the connected cluster that has CPUs, at most one per item."""
    return max(min(len(_node_cpus()), count), 1)


class ShardGroup:
    """One actor of ``actor_class`` per range [lo, hi) of ``ranges``, each named by ``unit``.

    Ray must be connected. ``close()`` frees the actors and their placement; it is idempotent,
    and later calls refuse.
    """

    def __init__(self, actor_class: type, ranges: Sequence[tuple[int, int]], unit: str) -> None:
        self.ranges = list(ranges)
        self._unit = unit
        self._actors: list[Any] = []
        self._placement: PlacementGroup | None = None
        self._lost: ShardLostError | None = None
        self._closed = False
        try:
            self._start(ray.remote(actor_class))
        except BaseException:
            self.close()
            raise

    def _start(self, remote_class: Any) -> None:
        cpus = _cpus_per_shard(_node_cpus(), len(self.ranges))
        self._placement = placement_group([{"CPU": cpus}] * len(self.ranges), strategy="SPREAD")
        try:
            ray.get(self._placement.ready(), timeout=CALL_TIMEOUT_SECONDS)
        except GetTimeoutError:
            raise RuntimeError(
                f"Ray could not place {len(self.ranges)} shards of {cpus} CPUs each "
                f"within {CALL_TIMEOUT_SECONDS:g} s"
            ) from None
        for shard in range(len(self.ranges)):
            self._actors.append(
                remote_class.options(
                    num_cpus=cpus,
                    scheduling_strategy=PlacementGroupSchedulingStrategy(
                        self._placement, placement_group_bundle_index=shard
                    ),
                    runtime_env={"env_vars": {"OMP_NUM_THREADS": str(cpus)}},
                ).remote()
            )

    @property
    def actors(self) -> list[Any]:
        """The actors, in shard order; refuses once closed or after a shard was lost."""
        if self._closed:
            raise RuntimeError("this sharded environment is closed")
        if self._lost is not None:
            raise self._lost
        return self._actors

    def describe(self, shard: int) -> str:
        lo, hi = self.ranges[shard]
        return f"shard {shard} ({self._unit} {lo} to {hi - 1})"

    def call(self, method: str, arguments: Sequence[tuple[Any, ...]] | None = None) -> list[Any]:
        """``method`` on every shard at once, with the shard's own ``arguments`` if given."""
        return self.gather(self.submit(method, arguments))

    def submit(self, method: str, arguments: Sequence[tuple[Any, ...]] | None = None) -> list[Any]:
        """Sends ``method`` to every shard without waiting; ``gather`` fetches the results."""
        actors = self.actors
        every = arguments if arguments is not None else [()] * len(actors)
        return [getattr(actor, method).remote(*args) for actor, args in zip(actors, every)]

    def gather(self, calls: list[Any]) -> list[Any]:
        """The results of one call per shard, in shard order."""
        try:
            return ray.get(calls, timeout=CALL_TIMEOUT_SECONDS)
        except (RayActorError, GetTimeoutError) as error:
            self._lost = self._lost_shard(calls, error)
            raise self._lost from error

    def _lost_shard(self, calls: list[Any], error: Exception) -> ShardLostError:
        # After a timeout nothing more is waited for; after a death, the others finish first.
        timeout = 0 if isinstance(error, GetTimeoutError) else CALL_TIMEOUT_SECONDS
        ready, _ = ray.wait(calls, num_returns=len(calls), timeout=timeout)
        for shard, call in enumerate(calls):
            if call in ready:
                try:
                    ray.get(call, timeout=0)
                except RayActorError as actor_error:
                    return ShardLostError(f"{self.describe(shard)} is lost: {_reason(actor_error)}")
        for shard, call in enumerate(calls):
            if call not in ready:
                return ShardLostError(
                    f"{self.describe(shard)} is lost: it did not answer within "
                    f"{CALL_TIMEOUT_SECONDS:g} s"
                )
        return ShardLostError(f"a shard is lost: {_reason(error)}")

    def close(self) -> None:
        """Frees the actors and the placement; later calls refuse."""
        if self._closed:
            return
        self._closed = True
        for actor in self._actors:
            ray.kill(actor)
        self._actors = []
        if self._placement is not None:
            remove_placement_group(self._placement)
            self._placement = None
