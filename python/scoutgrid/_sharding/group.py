"""Ray actors of one class over the contiguous blocks of a batch, spread over the nodes of a
cluster, and the calls that reach all of them at once.

``start_shards`` checks the number of shards, connects to the cluster and places one actor per
block: each gets the same number of CPUs, as many as lets all of them be placed, in a placement
group that spreads them over the nodes, and runs its OpenMP loops on that many threads. A call
names a method of the actor class (``group.call(WorldsShard.step, arguments)``), goes to every
shard at once and returns the results in shard order; a shard whose actor died or stopped
answering makes the call, and every later one, raise ``ShardLostError`` naming the shard and
its block.
"""

import bisect
import os
import socket
from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import ray
from ray.exceptions import GetTimeoutError, RayActorError
from ray.util.placement_group import PlacementGroup, placement_group, remove_placement_group
from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy

from scoutgrid._blocks import Block, checked_num_shards, split

# A call whose shards have not all answered by then fails instead of waiting on: long enough
# for get_state of a large shard to cross a slow network, short enough to notice a lost node.
CALL_TIMEOUT_SECONDS = 120.0

# How long closing waits for the release of the other shards once one stopped answering.
_RELEASE_AFTER_LOSS_SECONDS = 5.0

# The core takes map paths as str or bytes.
Path = str | bytes
R = TypeVar("R")


class ShardLostError(RuntimeError):
    """A shard's actor died or stopped answering; the sharded batch can no longer be used."""


def opens(path: Path) -> bool:
    """Whether the core could open ``path`` for reading (a directory and a FIFO open too)."""
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except (OSError, ValueError):
        return False
    return True


class Shard:
    """What the actor of every shard answers besides the calls of its own class."""

    def unreadable(self, paths: Sequence[Path]) -> tuple[str, list[Path]]:
        """This node's name, and those of ``paths`` that do not open here."""
        return socket.gethostname(), [path for path in paths if not opens(path)]

    def release(self) -> None:
        """Frees what the shard holds, before its actor is killed."""


def connect(address: str | None) -> None:
    """Connects to the cluster at ``address``; None uses the running Ray or starts a local one."""
    if address is not None and not isinstance(address, str):
        raise TypeError(
            f"address must be a str such as 'auto' or 'host:port', or None; "
            f"got {type(address).__name__}"
        )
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


def start_shards(
    actor_class: type[Shard],
    count: int,
    *,
    num_shards: object,
    address: str | None,
    count_name: str,
    unit: str,
    name: str,
) -> "ShardGroup":
    """Actors of ``actor_class`` over ``count`` items, ``num_shards`` of them (None: one per
    node), on the cluster at ``address``. ``count_name`` names the count in the refusal of
    ``num_shards``, which comes before anything starts; ``unit`` and ``name`` are the group's."""
    shards = checked_num_shards(num_shards, count, count_name)
    connect(address)
    blocks = split(count, shards or default_shard_count(count))
    return ShardGroup(actor_class, blocks, unit, name=name)


class ShardGroup:
    """One actor of ``actor_class`` per block of ``blocks``, whose items are named by ``unit``.

    Ray must be connected. ``name`` is what the refusal of calls after ``close()`` calls the
    object the group serves. ``close()`` first has every actor release what it holds, waiting a
    bounded time, then frees the actors and their placement; it is idempotent, and later calls
    refuse.
    """

    def __init__(
        self, actor_class: type[Shard], blocks: Sequence[Block], unit: str, *, name: str
    ) -> None:
        self.blocks = list(blocks)
        self._actor_class = actor_class
        self._unit = unit
        self._name = name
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
        cpus = _cpus_per_shard(_node_cpus(), len(self.blocks))
        self._placement = placement_group([{"CPU": cpus}] * len(self.blocks), strategy="SPREAD")
        try:
            ray.get(self._placement.ready(), timeout=CALL_TIMEOUT_SECONDS)
        except GetTimeoutError:
            raise RuntimeError(
                f"Ray could not place {len(self.blocks)} shards of {cpus} CPUs each "
                f"within {CALL_TIMEOUT_SECONDS:g} s"
            ) from None
        for shard in range(len(self.blocks)):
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
    def ranges(self) -> list[tuple[int, int]]:
        """The range [lo, hi) of each shard's block, in shard order."""
        return [(block.lo, block.hi) for block in self.blocks]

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
        block = self.blocks[shard]
        return f"shard {shard} ({self._unit} {block.lo} to {block.hi - 1})"

    def shard_of(self, index: int) -> int:
        """The shard whose block holds item ``index``."""
        return bisect.bisect_right([block.lo for block in self.blocks], index) - 1

    def require_files(self, *path_lists: Sequence[Path]) -> None:
        """Refuses with ``FileNotFoundError``, naming the file, the node and the shard, when a
        shard's node cannot open a file that opens here and that the shard's items take (item g
        taking element g modulo the count of each list)."""
        required = [
            sorted(
                {
                    path
                    for paths in path_lists
                    for path in block.files(paths)[: block.size]
                    if opens(path)
                },
                key=repr,
            )
            for block in self.blocks
        ]
        if not any(required):
            return
        answers = self.call(Shard.unreadable, [(paths,) for paths in required])
        for shard, (node, missing) in enumerate(answers):
            if missing:
                raise FileNotFoundError(
                    f"map file {missing[0]!r} opens here but not on node {node}, which hosts "
                    f"{self.describe(shard)}: every node needs the map files at the same paths"
                )

    def call(
        self,
        method: Callable[..., R],
        arguments: Sequence[tuple[Any, ...]] | None = None,
    ) -> list[R]:
        """``method`` of the actor class on every shard at once, with the shard's own
        ``arguments`` if given; the results in shard order."""
        return self.call_in_parts(method, arguments, [1] * len(self.blocks))

    def call_in_parts(
        self,
        method: Callable[..., Any],
        arguments: Sequence[tuple[Any, ...]] | None,
        parts: Sequence[int],
    ) -> list[Any]:
        """``call`` of a method that returns a list of ``parts[i]`` results on shard i, each
        sent back as an object of its own; all the results, in shard order."""
        actors = self.actors
        every = arguments if arguments is not None else [()] * len(actors)
        calls: list[Any] = []
        owners: list[int] = []
        for shard, (actor, args, count) in enumerate(zip(actors, every, parts)):
            remote = self._remote(actor, method)
            if count == 1:
                calls.append(remote.remote(*args))
            else:
                calls += remote.options(num_returns=count).remote(*args)
            owners += [shard] * count
        return self._gather(calls, owners)

    def call_one(self, shard: int, method: Callable[..., R], *args: Any) -> R:
        """``method`` of the actor class on shard ``shard`` alone."""
        call = self._remote(self.actors[shard], method).remote(*args)
        result: R = self._gather([call], [shard])[0]
        return result

    def _remote(self, actor: Any, method: Callable[..., Any]) -> Any:
        """The actor's remote method of the actor class's ``method``."""
        assert getattr(self._actor_class, method.__name__, None) is method, (
            f"{method.__qualname__} is not a method of {self._actor_class.__name__}"
        )
        return getattr(actor, method.__name__)

    def _gather(self, calls: list[Any], shards: Sequence[int]) -> list[Any]:
        """The results of ``calls`` in their order; call i went to shard ``shards[i]``."""
        try:
            return ray.get(calls, timeout=CALL_TIMEOUT_SECONDS)
        except (RayActorError, GetTimeoutError) as error:
            self._lost = self._lost_shard(calls, shards, error)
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
        if self._actors:
            releases = [actor.release.remote() for actor in self._actors]
            # A dead shard answers at once; after a shard stopped answering, wait only briefly.
            timeout = CALL_TIMEOUT_SECONDS if self._lost is None else _RELEASE_AFTER_LOSS_SECONDS
            ray.wait(releases, num_returns=len(releases), timeout=timeout)
        for actor in self._actors:
            ray.kill(actor)
        self._actors = []
        if self._placement is not None:
            remove_placement_group(self._placement)
            self._placement = None


class ShardLayout:
    """How the items of a face over a ``ShardGroup`` are spread: ``num_shards`` and
    ``shard_ranges``."""

    __slots__ = ()
    _group: ShardGroup

    @property
    def num_shards(self) -> int:
        return len(self._group.blocks)

    @property
    def shard_ranges(self) -> list[tuple[int, int]]:
        """The range [lo, hi) of the batch that each shard holds, in shard order."""
        return self._group.ranges
