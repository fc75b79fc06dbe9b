"""One shard of a ``ShardedEnvironment``: environments lo to hi - 1 of the batch in a
``BatchedEnvironment`` of their own, on a Ray actor.

The shard's core is built as ``ranges.Block`` says, with the seed shifted by lo and each map
list rotated by lo; an environment whose true map the core would generate gets the generated
map of its index in the whole batch, written as a map file of its own, since the core reads a
map file again at every reset, automatic ones included. Its steps and states come over its step
channel (``step_channel``), every other call through Ray, each under the same lock.
"""

import os
import shutil
import tempfile
import threading
from collections.abc import Sequence
from typing import cast

import numpy as np
import numpy.typing as npt
import ray

from _core_global import BatchedEnvironment
from scoutgrid._blocks import Block
from scoutgrid._sharding.group import Path, Shard
from scoutgrid._sharding.pieces import as_returns, cut
from scoutgrid._sharding.step_channel import Address, StepServer
from scoutgrid.maps import save as save_map

ACTION_COLUMNS = 8
REWARD_COLUMNS = 4
ATTRACTION_FLOATS = 8  # (4, 2) per environment
_FLOAT_BYTES = 4


def attraction_bytes(size: int) -> int:
    return size * ATTRACTION_FLOATS * _FLOAT_BYTES


class EnvironmentShard(Shard):
    """Holds one block of the environments of a batch; answers the calls of
    ``ShardedEnvironment``."""

    def __init__(self) -> None:
        self._env: BatchedEnvironment | None = None
        self._lock = threading.Lock()  # the channel's steps against the calls through Ray
        self._server: StepServer | None = None
        self._generated_maps_directory: str | None = None

    def build(
        self,
        block: Block,
        seed: int,
        map_paths: Sequence[Path],
        opening: Sequence[bool],
        expected_map_paths: Sequence[Path],
        reset_automatically: bool,
        death_penalty: float,
    ) -> None:
        """Builds the block's environments from the batch's arguments (its ``seed``, already the
        core's, and its map lists); ``opening`` says which map paths open on the driver."""
        # The core takes bytes paths as they are, though its stub names only str.
        self._env = BatchedEnvironment(
            block.size,
            block.core_seed(seed),
            cast(list[str], self._true_map_paths(block, map_paths, opening)),
            cast(list[str], block.files(expected_map_paths)),
            reset_automatically,
            death_penalty,
        )

    def _true_map_paths(
        self, block: Block, map_paths: Sequence[Path], opening: Sequence[bool]
    ) -> list[Path]:
        """The block's map files; where the core would generate a map by the environment's
        index in its own object, a file of the map of its index in the batch instead."""
        paths = block.files(map_paths)
        opened = block.files(opening)
        generated = [j for j in range(block.size) if not (paths and opened[j % len(paths)])]
        if block.lo == 0 or not generated:
            return paths
        files = [paths[j % len(paths)] if paths else "" for j in range(block.size)]
        directory = self._generated_maps_directory = tempfile.mkdtemp(prefix="scoutgrid-shard-")
        for j, plane in zip(generated, block.generated_maps(generated)):
            file = os.path.join(directory, f"generated-{block.lo + j}.map")
            save_map(file, plane)
            files[j] = file
        return files

    @property
    def env(self) -> BatchedEnvironment:
        assert self._env is not None, "the shard is not built"
        return self._env

    def open_channel(self) -> Address:
        """Starts serving steps on a connection of this shard's own, at the address returned
        (on this node's address for Ray)."""
        host = ray.util.get_node_ip_address()  # type: ignore[no-untyped-call]
        env = self.env
        self._server = StepServer(host, env.num_envs, env.step, env.get_state, self._lock)
        return self._server.address

    def reset(self) -> None:
        with self._lock:
            self.env.reset()

    def reset_single(self, env_idx: int) -> None:
        with self._lock:
            self.env.reset_single(env_idx)

    def sync_termination(self) -> None:
        with self._lock:
            self.env.sync_termination()

    def set_reset_automatically(self, value: bool) -> None:
        with self._lock:
            self.env.reset_automatically = value

    def set_death_penalty(self, value: float) -> None:
        with self._lock:
            self.env.death_penalty = value

    def get_gravity_attractions(
        self,
        agent_mask: npt.NDArray[np.bool_] | None,
        feature_type: int,
        pow: int,
        normalize: bool,
        local: bool,
    ) -> bytes | list[bytes]:
        """The (size, 4, 2) attraction vectors in ``piece_count(attraction_bytes(size))``
        pieces."""
        with self._lock:
            attractions = self.env.get_gravity_attractions(
                agent_mask, feature_type, pow, normalize, local
            )
        return as_returns(cut(attractions))

    def release(self) -> None:
        """Stops the channel, frees the environments and removes the generated map files."""
        if self._server is not None:
            self._server.close()
        with self._lock:
            self._env = None
        if self._generated_maps_directory is not None:
            shutil.rmtree(self._generated_maps_directory, ignore_errors=True)
            self._generated_maps_directory = None
