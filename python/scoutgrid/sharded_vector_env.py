"""The Gymnasium vector environment with its worlds sharded over the nodes of a Ray cluster.

``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point",
num_shards=K)`` (or ``address=...``) builds a ``ShardedExploreVectorEnv``: the same environment
as ``ExploreVectorEnv`` of N worlds, bit for bit, with worlds lo to hi - 1 of each of K
contiguous ranges stepped, reset and observed by a Ray actor of their own.
"""

import operator
import socket
from functools import partial
from typing import Any

import numpy as np
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid._episodes.autoreset import AutoresetBlock, no_final_infos
from scoutgrid._episodes.backend import EpisodeSettings, StepResult
from scoutgrid._extras import missing_extra
from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.maps.option import MapDirectory
from scoutgrid.observations import Observation

try:
    from scoutgrid.shard import opens
    from scoutgrid.shard_group import ShardGroup, connect, default_shard_count, split
except ModuleNotFoundError as error:
    raise missing_extra(error, "ray", "the sharded vector env") from error

__all__ = ["ShardedExploreVectorEnv"]


class ExploreShard:
    """A Ray actor holding one block of the worlds of a ``ShardedExploreVectorEnv``."""

    def __init__(self) -> None:
        self._block: AutoresetBlock | None = None

    def host(
        self,
        num_worlds: int,
        first_world: int,
        settings: EpisodeSettings,
        required_paths: list[str],
    ) -> str | None:
        """Builds the block unless a map file that opens on the driver does not open on this
        node; returns, when nothing was built, what differs here."""
        node = socket.gethostname()
        missing = [path for path in required_paths if not opens(path)]
        if missing:
            return f"map file {missing[0]!r} opens on the driver but not on node {node}"
        self._block = AutoresetBlock(num_worlds, settings, copy=False, first_world=first_world)
        return None

    @property
    def block(self) -> AutoresetBlock:
        assert self._block is not None, "the shard holds no worlds"
        return self._block

    def build(self, seed: int) -> None:
        self.block.build(seed)

    def observe(self) -> tuple[Observation, dict[str, Any]]:
        return self.block.observe()

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observation, dict[str, Any]]:
        return self.block.reset(worlds)

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        return self.block.step(actions, max_episode_steps)

    def frames(self) -> list[NDArray[np.uint8]]:
        return self.block.frames()


class ShardedWorlds:
    """The worlds of a vector env in contiguous blocks, one ``AutoresetBlock`` on each of
    ``num_shards`` Ray actors: an ``EpisodeBackend``."""

    def __init__(
        self,
        num_worlds: int,
        settings: EpisodeSettings,
        *,
        copy: bool,
        num_shards: int | None,
        address: str | None,
    ) -> None:
        self.copy = copy
        count = _checked_num_shards(num_shards, num_worlds)
        maps = settings.maps
        directory_files = list(maps.paths) if isinstance(maps, MapDirectory) else []
        required = [*directory_files, *filter(opens, settings.expected_map_paths)]
        connect(address)
        ranges = split(num_worlds, count or default_shard_count(num_worlds))
        self.group = ShardGroup(ExploreShard, ranges, "worlds", name="sharded environment")
        try:
            hosted = self.group.call(
                "host", [(hi - lo, lo, settings, required) for lo, hi in ranges]
            )
            for shard, problem in enumerate(hosted):
                if problem is not None:
                    raise FileNotFoundError(
                        f"{problem}, which hosts {self.group.describe(shard)}: every node needs "
                        "the map files at the same paths"
                    )
        except BaseException:
            self.group.close()
            raise

    def build(self, seed: int) -> None:
        self.group.call("build", [(seed,)] * len(self.group.ranges))
        # With copy=False every observation is joined into these, as one machine reuses its own.
        self._buffers: Observation = {}

    def observe(self) -> tuple[Observation, dict[str, Any]]:
        return self._joined_reset(self.group.call("observe"))

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observation, dict[str, Any]]:
        masks = [None if worlds is None else worlds[lo:hi] for lo, hi in self.group.ranges]
        return self._joined_reset(self.group.call("reset", [(mask,) for mask in masks]))

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        rows = [
            (
                np.ascontiguousarray(actions[layout.NUM_AGENTS * lo : layout.NUM_AGENTS * hi]),
                max_episode_steps,
            )
            for lo, hi in self.group.ranges
        ]
        results = self.group.call("step", rows)
        observation = self._joined_observations([result[0] for result in results])
        rewards, terminated, truncated = (
            np.concatenate([result[part] for result in results]) for part in (1, 2, 3)
        )
        return (
            observation,
            rewards,
            terminated,
            truncated,
            self._joined_infos([result[4] for result in results]),
        )

    def frames(self) -> list[NDArray[np.uint8]]:
        return [np.array(frame) for frames in self.group.call("frames") for frame in frames]

    def close(self) -> None:
        self.group.close()

    def _joined_observations(self, parts: list[Observation]) -> Observation:
        """The shards' observations in new arrays or the reused buffers, as ``copy`` says."""
        if self.copy:
            return {key: np.concatenate([part[key] for part in parts]) for key in parts[0]}
        for key in parts[0]:
            joined = [part[key] for part in parts]
            self._buffers[key] = np.concatenate(joined, out=self._buffers.get(key))
        return dict(self._buffers)

    def _joined_reset(
        self, results: list[tuple[Observation, dict[str, Any]]]
    ) -> tuple[Observation, dict[str, Any]]:
        observation = self._joined_observations([observation for observation, _ in results])
        return observation, self._joined_infos([infos for _, infos in results])

    def _joined_infos(self, parts: list[dict[str, Any]]) -> dict[str, Any]:
        """The shards' infos as one batch's; a shard none of whose worlds ended at a
        ``SAME_STEP`` step gets empty final infos when another shard's worlds ended."""
        if any("final_obs" in part for part in parts):
            parts = [
                part
                if "final_obs" in part
                else {**part, **no_final_infos(layout.NUM_AGENTS * (hi - lo))}
                for part, (lo, hi) in zip(parts, self.group.ranges)
            ]
        infos = _joined_dicts(parts)
        if "final_obs" in infos:
            # Ray hands the final observations over as read-only views of its buffers.
            for entry in np.flatnonzero(infos["_final_obs"]):
                final = infos["final_obs"][entry]
                infos["final_obs"][entry] = {key: value.copy() for key, value in final.items()}
        return infos


def _checked_num_shards(num_shards: object, num_worlds: int) -> int | None:
    if num_shards is None:
        return None
    try:
        count = operator.index(num_shards)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"num_shards must be an integer or None, got {type(num_shards).__name__}"
        ) from None
    if not 1 <= count <= num_worlds:
        raise ValueError(f"num_shards must be from 1 to num_envs ({num_worlds}), got {count}")
    return count


def _joined_dicts(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """Each array concatenated over the parts, each dict joined alike."""
    return {
        key: _joined_dicts([part[key] for part in parts])
        if isinstance(parts[0][key], dict)
        else np.concatenate([part[key] for part in parts])
        for key in parts[0]
    }


class ShardedExploreVectorEnv(ExploreVectorEnv):
    """``ExploreVectorEnv`` with its worlds spread over the shards of a Ray cluster.

    It takes the same arguments, plus ``num_shards`` and ``address``, and gives the same spaces,
    autoreset modes, observations, rewards, terminations, truncations and infos, bit for bit,
    for the same seed and actions: world i is seeded from s + i whichever shard holds it, and
    plays the same maps. Each of ``num_shards`` Ray actors (by default one per node of the
    cluster) holds a contiguous range of worlds, builds their observations itself and sends them
    back as arrays; the driver checks the actions, sends each shard its rows and concatenates
    what the shards return, all shards working at once. The actors are placed and given CPUs as
    in ``scoutgrid.cluster``; ``address`` is Ray's (None: the running Ray instance, or a new
    local one).

    Every node needs this package, and the map files at the same paths as on the driver: a node
    on which a map file that the driver opens does not open stops the construction with an
    error. Observations are new arrays with ``copy=True``; with ``copy=False`` they are the
    environment's own reused buffers, as in ``ExploreVectorEnv``. The worlds live in the
    actors, so there is no ``core`` here. A shard that is lost makes the next call raise
    ``scoutgrid.cluster.ShardLostError`` naming the shard and its worlds. ``close()`` frees the
    actors.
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

    @property
    def num_shards(self) -> int:
        return len(self._group.ranges)

    @property
    def shard_ranges(self) -> list[tuple[int, int]]:
        """The range [lo, hi) of worlds that each shard holds, in shard order."""
        return list(self._group.ranges)

    @property
    def _group(self) -> ShardGroup:
        assert isinstance(self._backend, ShardedWorlds)
        return self._backend.group
