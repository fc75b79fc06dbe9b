"""Ray actors of one class over contiguous ranges of a batch, spread over the nodes of a cluster.

Each actor gets the same number of CPUs, as many as lets all of them be placed, in a placement
group that spreads them over the nodes, and runs its OpenMP loops on that many threads. A call
goes to every shard at once and its results come back in shard order; a shard whose actor died
or stopped answering makes the call raise ``ShardLostError`` naming the shard and its range.
"""

import itertools
from collections.abc import Sequence
from typing import Any

import ray
from ray.exceptions import GetTimeoutError, RayActorError
from ray.util.placement_group import PlacementGroup, placement_group, remove_placement_group
from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy

__all__ = [
    "CALL_TIMEOUT_SECONDS",
    "ShardGroup",
    "ShardLostError",
    "connect",
    "default_shard_count",
    "split",
]

# A call whose shards have not all answered by then fails instead of waiting on: long enough
# for get_state of a large shard to cross a slow network, short enough to notice a lost node.
CALL_TIMEOUT_SECONDS = 120.0

# How long closing waits for the release of the other shards once one stopped answering.
_RELEASE_AFTER_LOSS_SECONDS = 5.0


class ShardLostError(RuntimeError):
    """A shard's actor died or stopped answering; the sharded batch can no longer be used."""


def split(count: int, num_shards: int) -> list[tuple[int, int]]:
    """Contiguous ranges [lo, hi) covering 0 to count - 1, their sizes differing by at most one."""
    bounds = [shard * count // num_shards for shard in range(num_shards + 1)]
    return list(itertools.pairwise(bounds))


def connect(address: str | None) -> None:
    """Connects to the cluster at ``address``; None uses the running Ray or starts a local one."""
    if address is not None or not ray.is_initialized():
        ray.init(address=address)


def default_shard_count(count: int) -> int:
    """One shard per node of the connected cluster that has CPUs, at most one per item."""
    return max(min(len(_node_cpus()), count), 1)


def _node_cpus() -> list[int]:
    """The whole CPUs of every alive node of the connected cluster that has any."""
    nodes = ray.nodes()  # type: ignore[no-untyped-call]
    cpus = (int(node["Resources"].get("CPU", 0)) for node in nodes if node["Alive"])
    return [count for count in cpus if count > 0]


def _cpus_per_shard(node_cpus: Sequence[int], num_shards: int) -> int:
    """The most CPUs each shard can have with all ``num_shards`` shards placed on the nodes."""
    for cpus in range(max(node_cpus), 0, -1):
        if sum(count // cpus for count in node_cpus) >= num_shards:
            return cpus
    raise RuntimeError(
        f"the cluster has {sum(node_cpus)} CPUs, too few for {num_shards} shards of one CPU each"
    )


def _reason(error: Exception) -> str:
    """The first and the last line of Ray's report: what happened and why."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return " ".join(dict.fromkeys([lines[0], lines[-1]])) if lines else type(error).__name__


class ShardGroup:
    """One actor of ``actor_class`` per range [lo, hi) of ``ranges``, each named by ``unit``.

    Ray must be connected. ``name`` is what the refusal of calls after ``close()`` calls the
    object the group serves. ``close()`` first has every actor run its method ``release``, if
    given, waiting a bounded time, then frees the actors and their placement; it is idempotent,
    and later calls refuse.
    """

    def __init__(
        self,
        actor_class: type,
        ranges: Sequence[tuple[int, int]],
        unit: str,
        *,
        name: str,
        release: str | None = None,
    ) -> None:
        self.ranges = list(ranges)
        self._unit = unit
        self._name = name
        self._release = release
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
        self.ensure_usable()
        return self._actors

    def ensure_usable(self) -> None:
        """Refuses once closed or after a shard was lost."""
        if self._closed:
            raise RuntimeError(f"this {self._name} is closed")
        if self._lost is not None:
            raise self._lost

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

    def gather(self, calls: list[Any], shards: Sequence[int] | None = None) -> list[Any]:
        """The results of ``calls`` in their order; call i went to shard ``shards[i]``, by
        default to shard i, so that a shard may have sent several of them, or none."""
        owners = range(len(calls)) if shards is None else shards
        try:
            return ray.get(calls, timeout=CALL_TIMEOUT_SECONDS)
        except (RayActorError, GetTimeoutError) as error:
            self._lost = self._lost_shard(calls, owners, error)
            raise self._lost from error

    def _lost_shard(
        self, calls: list[Any], shards: Sequence[int], error: Exception
    ) -> ShardLostError:
        # After a timeout nothing more is waited for; after a death, the others finish first.
        timeout = 0 if isinstance(error, GetTimeoutError) else CALL_TIMEOUT_SECONDS
        ready, _ = ray.wait(calls, num_returns=len(calls), timeout=timeout)
        for call, shard in zip(calls, shards):
            if call in ready:
                try:
                    ray.get(call, timeout=0)
                except RayActorError as actor_error:
                    return ShardLostError(f"{self.describe(shard)} is lost: {_reason(actor_error)}")
        for call, shard in zip(calls, shards):
            if call not in ready:
                return ShardLostError(
                    f"{self.describe(shard)} is lost: it did not answer within "
                    f"{CALL_TIMEOUT_SECONDS:g} s"
                )
        return ShardLostError(f"a shard is lost: {_reason(error)}")

    def close(self) -> None:
        """Releases and frees the actors, then the placement; later calls refuse."""
        if self._closed:
            return
        self._closed = True
        if self._release is not None and self._actors:
            releases = [getattr(actor, self._release).remote() for actor in self._actors]
            # A dead shard answers at once; after a shard stopped answering, wait only briefly.
            timeout = CALL_TIMEOUT_SECONDS if self._lost is None else _RELEASE_AFTER_LOSS_SECONDS
            ray.wait(releases, num_returns=len(releases), timeout=timeout)
        for actor in self._actors:
            ray.kill(actor)
        self._actors = []
        if self._placement is not None:
            remove_placement_group(self._placement)
            self._placement = None
