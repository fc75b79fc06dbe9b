"""The sharded backend of the vector env: its worlds in contiguous blocks, one ``WorldsShard``
on each of several Ray actors, their results joined as one batch's."""

from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid._episodes.autoreset import no_final_infos
from scoutgrid._episodes.backend import EpisodeSettings, StepResult
from scoutgrid._sharding.group import start_shards
from scoutgrid._sharding.worlds_shard import WorldsShard
from scoutgrid.maps.option import MapDirectory
from scoutgrid.observations import FlatObservation, Observation, Observations


class ShardedWorlds:
    """The worlds of a vector env on ``num_shards`` Ray actors (None: one per node) of the
    cluster at ``address``: an ``EpisodeBackend``. It sends each shard its rows of the actions
    and joins what the shards return, all shards working at once."""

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
        self.group = start_shards(
            WorldsShard,
            num_worlds,
            num_shards=num_shards,
            address=address,
            count_name="num_envs",
            unit="worlds",
            name="sharded environment",
        )
        try:
            maps = settings.maps
            directory = maps.paths if isinstance(maps, MapDirectory) else ()
            self.group.require_files(directory, settings.expected_map_paths)
            self.group.call(WorldsShard.host, [(block, settings) for block in self.group.blocks])
        except BaseException:
            self.group.close()
            raise

    def build(self, seed: int) -> None:
        self.group.call(WorldsShard.build, [(seed,)] * len(self.group.blocks))
        # With copy=False every observation is joined into these, as one machine reuses its own.
        self._buffers: Observation = {}
        self._flat_buffer: FlatObservation | None = None

    def observe(self) -> tuple[Observations, dict[str, Any]]:
        return self._joined_reset(self.group.call(WorldsShard.observe))

    def reset(self, worlds: NDArray[np.bool_] | None) -> tuple[Observations, dict[str, Any]]:
        masks = [None if worlds is None else worlds[b.lo : b.hi] for b in self.group.blocks]
        return self._joined_reset(self.group.call(WorldsShard.reset, [(mask,) for mask in masks]))

    def step(self, actions: NDArray[np.float32], max_episode_steps: int) -> StepResult:
        self.step_async(actions, max_episode_steps)
        return self.step_wait()

    def step_async(self, actions: NDArray[np.float32], max_episode_steps: int) -> None:
        """Sends each shard its rows of the actions; the shards step until ``step_wait``."""
        entries = [
            np.ascontiguousarray(actions[layout.NUM_AGENTS * b.lo : layout.NUM_AGENTS * b.hi])
            for b in self.group.blocks
        ]
        arguments = [(rows, max_episode_steps) for rows in entries]
        self.group.hold(self.group.send(WorldsShard.step, arguments))

    @property
    def step_pending(self) -> bool:
        return self.group.has_held

    def step_wait(self) -> StepResult:
        """The joined results of the step that ``step_async`` sent."""
        sent = self.group.take_held()
        assert sent is not None, "no step was sent"
        results = [parts[0] for parts in self.group.receive(sent)]
        observation = self._joined_observations([result[0] for result in results])
        rewards, terminated, truncated = (
            np.concatenate([result[part] for result in results]) for part in (1, 2, 3)
        )
        infos = self._joined_infos([result[4] for result in results])
        return observation, rewards, terminated, truncated, infos

    def frames(self) -> list[NDArray[np.uint8]]:
        # Ray hands arrays over as read-only views of its buffers.
        shards = self.group.call(WorldsShard.frames)
        return [np.array(frame) for frames in shards for frame in frames]

    def close(self) -> None:
        self.group.close()

    def _joined_observations(self, parts: list[Observations]) -> Observations:
        """The shards' observations in new arrays or the reused buffers, as ``copy`` says."""
        if not isinstance(parts[0], dict):
            return self._joined_rows(cast(list[FlatObservation], parts))
        dicts = cast(list[Observation], parts)
        if self.copy:
            return {key: np.concatenate([part[key] for part in dicts]) for key in dicts[0]}
        for key in dicts[0]:
            joined = [part[key] for part in dicts]
            self._buffers[key] = np.concatenate(joined, out=self._buffers.get(key))
        return dict(self._buffers)

    def _joined_rows(self, parts: list[FlatObservation]) -> FlatObservation:
        if self.copy:
            return np.concatenate(parts)
        if self._flat_buffer is None:
            self._flat_buffer = np.concatenate(parts)
        else:
            np.concatenate(parts, out=self._flat_buffer)
        return self._flat_buffer

    def _joined_reset(
        self, results: list[tuple[Observations, dict[str, Any]]]
    ) -> tuple[Observations, dict[str, Any]]:
        observation = self._joined_observations([observation for observation, _ in results])
        return observation, self._joined_infos([infos for _, infos in results])

    def _joined_infos(self, parts: list[dict[str, Any]]) -> dict[str, Any]:
        """The shards' infos as one batch's; a shard none of whose worlds ended at a
        ``SAME_STEP`` step gets empty final infos when another shard's worlds ended."""
        if any("final_obs" in part for part in parts):
            parts = [
                part
                if "final_obs" in part
                else {**part, **no_final_infos(layout.NUM_AGENTS * block.size)}
                for part, block in zip(parts, self.group.blocks)
            ]
        infos = _joined_dicts(parts)
        if "final_obs" in infos:
            # Ray hands the final observations over as read-only views of its buffers.
            final_obs = infos["final_obs"]
            for entry in np.flatnonzero(infos["_final_obs"]):
                final = final_obs[entry]
                final_obs[entry] = (
                    {key: value.copy() for key, value in final.items()}
                    if isinstance(final, dict)
                    else final.copy()
                )
        return infos


def _joined_dicts(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """Each array concatenated over the parts, each dict joined alike."""
    return {
        key: _joined_dicts([part[key] for part in parts])
        if isinstance(parts[0][key], dict)
        else np.concatenate([part[key] for part in parts])
        for key in parts[0]
    }
