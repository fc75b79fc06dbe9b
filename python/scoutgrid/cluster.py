"""One batch of environments sharded across the nodes of a Ray cluster, bit for bit the same.

``ShardedEnvironment(n_envs, ...)`` takes the arguments of ``BatchedEnvironment`` and splits the
environments 0 to n_envs - 1 into contiguous ranges, one per Ray actor; each actor owns one
``BatchedEnvironment`` over its range, seeded and given map files so that environment i behaves
exactly as environment i of one ``BatchedEnvironment(n_envs, ...)`` on one machine: the same
rewards, dones, features and state bytes for the same calls.

Every node that hosts a shard needs this package installed for that node and the map files at
the same paths as on the driver; a shard that cannot open a map path that opens on the driver
refuses to start. Arguments are checked on the driver, with the core's own rules and messages,
before anything is sent.

``RolloutWorkers`` plays the worlds of the vector env on Ray actors instead, each with a copy of
a policy, and returns whole rollouts: the face for a trainer, whose steps then never cross.
Every face frees its actors at ``close()``, on leaving a ``with`` block, or when it is dropped.
"""

import operator
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any, SupportsFloat, SupportsIndex, SupportsInt, overload

from scoutgrid._extras import missing_extra

try:
    from scoutgrid._blocks import Block
    from scoutgrid._sharding.environment_shard import (
        ACTION_COLUMNS,
        REWARD_COLUMNS,
        EnvironmentShard,
        attraction_bytes,
    )
    from scoutgrid._sharding.group import (
        CALL_TIMEOUT_SECONDS,
        CONNECT_TIMEOUT_SECONDS,
        Path,
        ShardLayout,
        ShardLostError,
        opens,
        start_shards,
    )
    from scoutgrid._sharding.pieces import join_into, piece_count
    from scoutgrid._sharding.step_channel import StepChannel
except ModuleNotFoundError as error:
    raise missing_extra(error, "ray", "scoutgrid.cluster") from error

import numpy as np
import numpy.typing as npt

from _core_global import BatchedEnvironment
from scoutgrid import layout

if TYPE_CHECKING:
    from scoutgrid._sharding.rollout import Rollout, policy_keys, uniforms
    from scoutgrid._sharding.rollout_workers import RolloutWorkers

__all__ = [
    "CALL_TIMEOUT_SECONDS",
    "CONNECT_TIMEOUT_SECONDS",
    "Rollout",
    "RolloutWorkers",
    "ShardLostError",
    "ShardedEnvironment",
    "policy_keys",
    "uniforms",
]


def __getattr__(name: str) -> Any:
    """The rollout workers, which play the vector env's worlds and so need Gymnasium, load when
    first asked for."""
    if name not in ("Rollout", "RolloutWorkers", "policy_keys", "uniforms"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        from scoutgrid._sharding import rollout, rollout_workers
    except ModuleNotFoundError as error:
        raise missing_extra(error, "gym", "scoutgrid.cluster's rollout workers") from error
    return getattr(rollout_workers if name == "RolloutWorkers" else rollout, name)


_INT32_MAX = (1 << 31) - 1


class _MissingFeatureType:
    def __repr__(self) -> str:
        return "<required>"


_MISSING_FEATURE_TYPE = _MissingFeatureType()


def _materialised(paths: Any) -> Any:
    """A list of the paths, so that a generator can be read twice; other objects unchanged."""
    if isinstance(paths, (str, bytes, dict)) or not isinstance(paths, Iterable):
        return paths
    return list(paths)


class ShardedEnvironment(ShardLayout):
    """``BatchedEnvironment`` with its environments spread over Ray actors, one range each.

    ``num_shards`` actors (by default one per node of the cluster that has CPUs) each hold a
    contiguous range of environments and get the same number of CPUs, as many as lets all of
    them be placed; a placement group spreads them over the nodes, and each runs its OpenMP loops
    on as many threads as it has CPUs. ``address=None`` uses the Ray instance this process is
    connected to, else the cluster ``RAY_ADDRESS`` names, else starts a local one; a string
    (``"auto"``, ``"host:6379"``, ``"ray://host:10001"``) connects to that cluster, and while
    connected must name the connected one. An address that accepts no connection fails within
    ``CONNECT_TIMEOUT_SECONDS`` with a ``ConnectionError`` naming it. Ray stays connected after
    ``close()``.

    ``step`` sends each shard its rows of the actions over a TCP connection of the shard's own
    (to its node's address), runs all shards at once and gathers the results, as new arrays in
    environment order; ``step_async(actions)`` sends and returns at once, ``step_wait()``
    gathers, so that the driver works while the shards step. Any other call while a step is
    pending refuses. ``get_state()`` is a gathered copy, not a view: it crosses the network, and
    writing to it changes nothing in the shards. ``close()``, leaving a ``with`` block or
    dropping the object frees the shards.
    """

    # As in the core, an attribute the class does not define cannot be set.
    __slots__ = ("_channels", "_group", "_num_envs", "_settings")

    def __init__(
        self,
        n_envs: SupportsInt | SupportsIndex,
        seed: SupportsInt | SupportsIndex = 42,
        map_paths: Sequence[str] | Iterable[Path] = (),
        expected_map_paths: Sequence[str] | Iterable[Path] = (),
        reset_automatically: bool = True,
        death_penalty: SupportsFloat | SupportsIndex = -20.0,
        *,
        num_shards: int | None = None,
        address: str | None = None,
    ) -> None:
        true_paths = _materialised(map_paths)
        expected_paths = _materialised(expected_map_paths)
        # An object of no environments converts and checks the arguments exactly as the core
        # does, and then holds the two settings.
        self._settings = _checked_settings(
            n_envs, seed, true_paths, expected_paths, reset_automatically, death_penalty
        )
        self._num_envs = int(n_envs)
        self._channels: list[StepChannel] = []
        self._group = start_shards(
            EnvironmentShard,
            self._num_envs,
            num_shards=num_shards,
            address=address,
            count_name="n_envs",
            unit="environments",
            name="ShardedEnvironment",
        )
        try:
            self._build(int(seed), list(true_paths), list(expected_paths))
        except BaseException:
            self.close()
            raise

    def _build(self, seed: int, map_paths: list[Path], expected_map_paths: list[Path]) -> None:
        self._group.require_files(map_paths, expected_map_paths)
        opening = [opens(path) for path in map_paths]
        settings = (self.reset_automatically, self.death_penalty)
        self._group.call(
            EnvironmentShard.build,
            [
                (block, seed, map_paths, opening, expected_map_paths, *settings)
                for block in self._group.blocks
            ],
        )
        for address in self._group.call(EnvironmentShard.open_channel):
            self._channels.append(StepChannel(address, CALL_TIMEOUT_SECONDS))

    def _broadcast(self, method: Callable[..., Any], *args: object) -> list[Any]:
        return self._group.call(method, [args] * self.num_shards)

    @property
    def num_envs(self) -> int:
        return self._num_envs

    @property
    def reset_automatically(self) -> bool:
        return self._settings.reset_automatically

    @reset_automatically.setter
    def reset_automatically(self, value: bool) -> None:
        self._group.ensure_usable()  # before anything changes
        self._settings.reset_automatically = value
        self._broadcast(
            EnvironmentShard.set_reset_automatically, self._settings.reset_automatically
        )

    @property
    def death_penalty(self) -> float:
        return self._settings.death_penalty

    @death_penalty.setter
    def death_penalty(self, value: SupportsFloat | SupportsIndex) -> None:
        self._group.ensure_usable()  # before anything changes
        self._settings.death_penalty = value
        self._broadcast(EnvironmentShard.set_death_penalty, self._settings.death_penalty)

    def step(self, actions: npt.ArrayLike) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.bool_]]:
        """Steps every environment with its row of ``actions``, all shards at once."""
        self.step_async(actions)
        return self.step_wait()

    def step_async(self, actions: npt.ArrayLike) -> None:
        """Checks ``actions`` and sends each shard its rows, without waiting: the shards step
        while this process works on, until ``step_wait()``. Any other call before it refuses."""
        self._group.ensure_usable()
        try:
            converted = np.asarray(actions, dtype=np.float32)
        except Exception:
            self._settings.step(actions)  # the core's own refusal of what does not convert
            raise
        if converted.ndim != 2:
            self._settings.step(converted)  # the core's refusal, in its words
        rows, columns = converted.shape
        if rows < self._num_envs or columns < ACTION_COLUMNS:
            raise ValueError(
                f"actions must have at least {self._num_envs} rows and {ACTION_COLUMNS} "
                f"columns, got ({rows}, {columns})"
            )
        for shard, (block, channel) in enumerate(zip(self._group.blocks, self._channels)):
            try:
                channel.send(converted[block.lo : block.hi, :ACTION_COLUMNS])
            except OSError as error:
                raise self._group.lose(shard, error) from error
        self._group.hold(True)

    def step_wait(self) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.bool_]]:
        """The rewards and dones of the step that ``step_async`` sent, once every shard has it;
        refuses when no step is pending."""
        if self._group.take_held() is None:
            raise RuntimeError("step_wait() needs a step sent by step_async() first")
        rewards = np.empty((self._num_envs, REWARD_COLUMNS), np.float32)
        dones = np.empty(self._num_envs, np.bool_)
        self._receive(lambda block: (rewards[block.lo : block.hi], dones[block.lo : block.hi]))
        return rewards, dones

    def _receive(self, rows: Callable[[Block], tuple[npt.NDArray[Any], ...]]) -> None:
        """Fills, from every shard's channel, the arrays that ``rows`` gives for its block."""
        for shard, (block, channel) in enumerate(zip(self._group.blocks, self._channels)):
            try:
                channel.receive_into(*rows(block))
            except OSError as error:
                raise self._group.lose(shard, error) from error

    def reset(self) -> None:
        self._broadcast(EnvironmentShard.reset)

    def reset_single(self, env_idx: SupportsInt | SupportsIndex) -> None:
        self._group.ensure_usable()
        try:
            self._settings.reset_single(env_idx)  # refuses every index, each as the core does
        except IndexError:
            index = int(env_idx)
            if not 0 <= index < self._num_envs:
                raise
        shard = self._group.shard_of(index)
        lo = self._group.blocks[shard].lo
        self._group.call_one(shard, EnvironmentShard.reset_single, index - lo)

    def sync_termination(self) -> None:
        self._broadcast(EnvironmentShard.sync_termination)

    @overload
    def get_gravity_attractions(
        self,
        agent_mask: object,
        feature_type: SupportsInt | SupportsIndex,
        pow: SupportsInt | SupportsIndex = 2,
        normalize: bool = False,
        local: bool = False,
    ) -> npt.NDArray[np.float32]: ...
    @overload
    def get_gravity_attractions(
        self,
        agent_mask: object = None,
        *,
        feature_type: SupportsInt | SupportsIndex,
        pow: SupportsInt | SupportsIndex = 2,
        normalize: bool = False,
        local: bool = False,
    ) -> npt.NDArray[np.float32]: ...
    def get_gravity_attractions(
        self,
        agent_mask: object = None,
        feature_type: object = _MISSING_FEATURE_TYPE,
        pow: object = 2,
        normalize: object = False,
        local: object = False,
    ) -> npt.NDArray[np.float32]:
        """Attraction vectors of shape (n_envs, 4, 2), computed on the shards and gathered."""
        self._group.ensure_usable()
        arguments = {"pow": pow, "normalize": normalize, "local": local}
        if feature_type is not _MISSING_FEATURE_TYPE:
            arguments["feature_type"] = feature_type
        _core_call(self._settings.get_gravity_attractions, agent_mask, **arguments)
        flags = None if agent_mask is None else np.array(agent_mask, dtype=np.bool_).reshape(-1)[:4]
        # The core took them, so they convert: ints by their index, flags by their truth.
        scalars = (_int(feature_type), _int(pow), bool(normalize), bool(local))
        attractions = np.empty((self._num_envs, 4, 2), np.float32)
        method = EnvironmentShard.get_gravity_attractions
        self._gather_pieces(method, (flags, *scalars), attractions, attraction_bytes)
        return attractions

    def get_state(self) -> npt.NDArray[np.float32]:
        """A copy of all state blocks, (n_envs, 8204) float32, gathered from the shards.

        Unlike ``BatchedEnvironment.get_state()`` this is not a view: writes to it stay here.
        """
        self._group.ensure_usable()
        state = np.empty((self._num_envs, layout.STATE_STRIDE), np.float32)
        for shard, channel in enumerate(self._channels):
            try:
                channel.request_state()
            except OSError as error:
                raise self._group.lose(shard, error) from error
        self._receive(lambda block: (state[block.lo : block.hi],))
        return state

    def _gather_pieces(
        self,
        method: Callable[..., Any],
        args: tuple[object, ...],
        out: npt.NDArray[np.float32],
        nbytes: Callable[[int], int],
    ) -> None:
        """Fills ``out`` (one row per environment) with what ``method`` returns on every shard,
        shard i in ``piece_count(nbytes(size))`` pieces."""
        blocks = self._group.blocks
        parts = [piece_count(nbytes(block.size)) for block in blocks]
        sent = self._group.send(method, [args] * len(blocks), parts)
        for block, shard_pieces in zip(blocks, self._group.receive(sent)):
            join_into(shard_pieces, out[block.lo : block.hi])

    def close(self) -> None:
        """Frees the shards' environments and actors and the placement; later calls refuse."""
        for channel in self._channels:
            channel.close()
        self._group.close()

    def __enter__(self) -> "ShardedEnvironment":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _core_call(member: Any, *args: Any, **kwargs: Any) -> Any:
    """Calls a member of the core with arguments its stub does not admit, to have them checked."""
    return member(*args, **kwargs)


def _int(value: Any) -> int:
    return int(value)


def _checked_settings(
    n_envs: Any,
    seed: Any,
    map_paths: Any,
    expected_map_paths: Any,
    reset_automatically: Any,
    death_penalty: Any,
) -> BatchedEnvironment:
    """A ``BatchedEnvironment(0, ...)`` of the other arguments, after the core's checks of all.

    A valid ``n_envs`` is replaced by 0 so that nothing is allocated; the core's message for a
    refused argument then names the given ``n_envs`` again, as the core's own call would.
    """
    try:
        count = operator.index(n_envs)
    except TypeError:
        count = -1
    if not 0 <= count <= _INT32_MAX:
        # The core refuses it: a negative count as too long, anything else in conversion.
        BatchedEnvironment(
            n_envs, seed, map_paths, expected_map_paths, reset_automatically, death_penalty
        )
    try:
        return BatchedEnvironment(
            0, seed, map_paths, expected_map_paths, reset_automatically, death_penalty
        )
    except TypeError as error:
        message = str(error).replace("Invoked with: 0,", f"Invoked with: {n_envs!r},", 1)
        raise TypeError(message) from None
