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
import itertools
import os
import socket
import weakref
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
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

# How long a cluster's address may take to accept a connection before it counts as wrong.
CONNECT_TIMEOUT_SECONDS = 5.0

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
    """Connects to the cluster at ``address``, or keeps the connection to it.

    None uses the cluster this process is connected to, else the one ``RAY_ADDRESS`` names, else
    starts a local one: never the cluster Ray last recorded on this machine, which may be
    anyone's. An address while connected must name the connected cluster (``"auto"`` always
    does); an address that does not answer fails within ``CONNECT_TIMEOUT_SECONDS``.
    """
    if address is not None and not isinstance(address, str):
        raise TypeError(
            f"address must be a str such as 'auto' or 'host:port', or None; "
            f"got {type(address).__name__}"
        )
    if ray.is_initialized():
        if address is not None and not _names_connected_cluster(address):
            current = ray.get_runtime_context().gcs_address
            raise ValueError(
                f"address={address!r} names another cluster than the one this process is "
                f"connected to, at {current!r}: call ray.shutdown() first to change clusters"
            )
        return
    if address is None:
        address = os.environ.get("RAY_ADDRESS") or "local"
    _check_answers(address)
    ray.init(address=address)


def _endpoint(address: str) -> tuple[str, str] | None:
    """(host, port) of a ``host:port`` or ``ray://host:port`` address, None for another form."""
    host, colon, port = address.removeprefix("ray://").rpartition(":")
    return (host, port) if colon and host and port.isdigit() else None


def _names_connected_cluster(address: str) -> bool:
    if address == "auto":
        return True
    given = _endpoint(address)
    current = _endpoint(ray.get_runtime_context().gcs_address)
    if given is None or current is None or address.startswith("ray://"):
        return False
    try:
        return socket.gethostbyname(given[0]) == socket.gethostbyname(current[0]) and (
            given[1] == current[1]
        )
    except OSError:
        return False


def _check_answers(address: str) -> None:
    """Refuses, with a ``ConnectionError`` naming it, a ``host:port`` address that accepts no
    connection within ``CONNECT_TIMEOUT_SECONDS`` (Ray itself would retry for over a minute)."""
    endpoint = _endpoint(address)
    if endpoint is None:
        return
    host, port = endpoint
    try:
        socket.create_connection((host, int(port)), timeout=CONNECT_TIMEOUT_SECONDS).close()
    except OSError as error:
        raise ConnectionError(
            f"no Ray cluster answers at address={address!r}: {error.strerror or error}"
        ) from None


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


def _thread_settings(cpus: int) -> dict[str, str]:
    """A shard's OpenMP loops on as many threads as it has CPUs, which sleep between calls
    instead of spinning: shards share their nodes' cores with each other and with the driver,
    and spinning threads of one slowed a step of 3 shards of 4096 environments on 3 x 5 loopback
    CPUs from 8.2-9.2 to 12.7-14.1 ms."""
    return {"OMP_NUM_THREADS": str(cpus), "OMP_WAIT_POLICY": "passive"}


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
    env_vars: dict[str, str] | None = None,
) -> "ShardGroup":
    """Actors of ``actor_class`` over ``count`` items, ``num_shards`` of them (None: one per
    node), on the cluster at ``address``. ``count_name`` names the count in the refusal of
    ``num_shards``, which comes before anything starts; ``unit``, ``name`` and ``env_vars`` are
    the group's."""
    shards = checked_num_shards(num_shards, count, count_name)
    connect(address)
    blocks = split(count, shards or default_shard_count(count))
    return ShardGroup(actor_class, blocks, unit, name=name, env_vars=env_vars)


@dataclass
class _Placed:
    """What a group has Ray hold for it, freed by ``free`` when the group is closed or dropped."""

    actors: list[Any]
    placement: PlacementGroup | None = None
    lost: bool = False

    def free(self) -> None:
        """Has every actor release what it holds, waiting a bounded time, then frees the actors
        and their placement."""
        if not ray.is_initialized():
            return  # Ray's shutdown freed them already
        if self.actors:
            releases = [actor.release.remote() for actor in self.actors]
            # A dead shard answers at once; after a shard stopped answering, wait only briefly.
            timeout = _RELEASE_AFTER_LOSS_SECONDS if self.lost else CALL_TIMEOUT_SECONDS
            ray.wait(releases, num_returns=len(releases), timeout=timeout)
        for actor in self.actors:
            ray.kill(actor)
        self.actors.clear()
        if self.placement is not None:
            remove_placement_group(self.placement)
            self.placement = None


@dataclass
class Sent:
    """The calls of one method on every shard, whose results have not been gathered yet."""

    calls: list[Any]
    owners: list[int]
    parts: list[int]


class ShardGroup:
    """One actor of ``actor_class`` per block of ``blocks``, whose items are named by ``unit``.

    Ray must be connected. ``name`` is what the refusal of calls after ``close()`` calls the
    object the group serves; ``env_vars`` are set in every actor's process besides its thread
    settings. ``close()`` first has every actor release what it holds, waiting a
    bounded time, then frees the actors and their placement; it is idempotent, and later calls
    refuse. A group dropped without ``close()`` is closed when it is collected. While a call kept
    by ``hold`` is pending, every other call refuses until ``take_held`` gathers it.
    """

    def __init__(
        self,
        actor_class: type[Shard],
        blocks: Sequence[Block],
        unit: str,
        *,
        name: str,
        env_vars: dict[str, str] | None = None,
    ) -> None:
        self.blocks = list(blocks)
        self._env_vars = dict(env_vars or {})
        self._actor_class = actor_class
        self._unit = unit
        self._name = name
        self._placed = _Placed(actors=[])
        # Ray frees a dead driver's actors; a live one's stay until killed, placement too.
        self._free = weakref.finalize(self, self._placed.free)
        self._free.atexit = False
        self._lost: ShardLostError | None = None
        self._closed = False
        self._held: Any = None
        self._held_by = self._held_by_wait = ""
        try:
            self._start(ray.remote(actor_class))
        except BaseException:
            self.close()
            raise

    def _start(self, remote_class: Any) -> None:
        cpus = _cpus_per_shard(_node_cpus(), len(self.blocks))
        placement = placement_group([{"CPU": cpus}] * len(self.blocks), strategy="SPREAD")
        self._placed.placement = placement
        try:
            ray.get(placement.ready(), timeout=CALL_TIMEOUT_SECONDS)
        except GetTimeoutError:
            raise RuntimeError(
                f"Ray could not place {len(self.blocks)} shards of {cpus} CPUs each "
                f"within {CALL_TIMEOUT_SECONDS:g} s"
            ) from None
        for shard in range(len(self.blocks)):
            self._placed.actors.append(
                remote_class.options(
                    num_cpus=cpus,
                    scheduling_strategy=PlacementGroupSchedulingStrategy(
                        placement, placement_group_bundle_index=shard
                    ),
                    runtime_env={"env_vars": {**_thread_settings(cpus), **self._env_vars}},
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
        return self._placed.actors

    def ensure_usable(self) -> None:
        """Refuses once closed, after a shard was lost, or while a call is pending."""
        self._ensure_open()
        if self._held is not None:
            raise RuntimeError(
                f"this {self._name} has {self._held_by} pending: call {self._held_by_wait}() "
                f"before anything else"
            )

    def _ensure_open(self) -> None:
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
        return [parts[0] for parts in self.receive(self.send(method, arguments))]

    def send(
        self,
        method: Callable[..., Any],
        arguments: Sequence[tuple[Any, ...]] | None,
        parts: Sequence[int] | None = None,
    ) -> Sent:
        """Starts ``method`` on every shard at once, shard i's returning a list of ``parts[i]``
        results (default 1), each sent back as an object of its own."""
        actors = self.actors
        every = arguments if arguments is not None else [()] * len(actors)
        counts = list(parts) if parts is not None else [1] * len(actors)
        calls: list[Any] = []
        owners: list[int] = []
        for shard, (actor, args, count) in enumerate(zip(actors, every, counts)):
            remote = self._remote(actor, method)
            if count == 1:
                calls.append(remote.remote(*args))
            else:
                calls += remote.options(num_returns=count).remote(*args)
            owners += [shard] * count
        return Sent(calls, owners, counts)

    def receive(self, sent: Sent) -> list[list[Any]]:
        """The results of the calls ``sent``: each shard's list of them, in shard order."""
        flat = self._gather(sent.calls, sent.owners)
        bounds = np.cumsum([0, *sent.parts])
        return [flat[a:b] for a, b in itertools.pairwise(bounds)]

    def hold(self, pending: Any, what: str = "a step", wait: str = "step_wait") -> None:
        """Keeps what a call sent (``what``, gathered by the face's method ``wait``) needs to be
        gathered; every call refuses until ``take_held``."""
        self._held, self._held_by, self._held_by_wait = pending, what, wait

    @property
    def has_held(self) -> bool:
        return self._held is not None

    def take_held(self) -> Any:
        """The step that ``hold`` keeps (None if there is none), no longer pending; refuses once
        closed or after a shard was lost."""
        self._ensure_open()
        held, self._held = self._held, None
        return held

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
            self._placed.lost = True
            raise self._lost from error

    def lose(self, shard: int, error: Exception) -> ShardLostError:
        """Records shard ``shard`` as lost after ``error`` on a connection of its own, with
        Ray's reason when its actor died; every later call raises the error returned."""
        probe = self._placed.actors[shard].unreadable.remote([])
        try:
            ray.get(probe, timeout=_RELEASE_AFTER_LOSS_SECONDS)
            reason = f"its step channel failed ({error})"
        except RayActorError as actor_error:
            reason = _reason(actor_error)
        except GetTimeoutError:
            reason = f"it did not answer ({error})"
        self._lost = ShardLostError(f"{self.describe(shard)} is lost: {reason}")
        self._placed.lost = True
        return self._lost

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
        self._closed = True
        self._held = None
        self._free()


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
