"""One shard of a ``ShardedEnvironment``: environments lo to hi - 1 of the batch in a
``BatchedEnvironment`` of their own, on a Ray actor.

The shard's core is built as ``ranges.Block`` says, with the seed shifted by lo and each map
list rotated by lo; an environment whose true map the core would generate gets the generated
map of its index in the whole batch, written as a map file of its own, since the core reads a
map file again at every reset, automatic ones included.
"""

import os
import shutil
import tempfile
from collections.abc import Sequence
from typing import cast

import numpy as np
import numpy.typing as npt

from _core_global import BatchedEnvironment
from scoutgrid._blocks import Block
from scoutgrid._sharding.group import Path, Shard
from scoutgrid.maps import save as save_map

# Ray carries an argument or result of up to 100 KiB inside the call itself and moves larger
# ones through its object store, which costs milliseconds more per step: so the actions and the
# results of a step travel in blocks of this many rows (64 KiB of actions).
ROWS_PER_BLOCK = 2048


def row_blocks(rows: int) -> list[tuple[int, int]]:
    """The blocks [a, b) of at most ``ROWS_PER_BLOCK`` rows that cover ``rows`` rows (one if 0)."""
    return [(a, min(a + ROWS_PER_BLOCK, rows)) for a in range(0, max(rows, 1), ROWS_PER_BLOCK)]


class EnvironmentShard(Shard):
    """Holds one block of the environments of a batch; answers the calls of
    ``ShardedEnvironment``."""

    def __init__(self) -> None:
        self._env: BatchedEnvironment | None = None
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

    def step(self, *action_blocks: npt.NDArray[np.float32]) -> object:
        """Steps with the actions given in row blocks; the results come back in the same blocks,
        one (rewards, dones) pair each: one pair alone, several as a list."""
        actions = action_blocks[0] if len(action_blocks) == 1 else np.concatenate(action_blocks)
        rewards, dones = self.env.step(actions)
        blocks = [(rewards[a:b], dones[a:b]) for a, b in row_blocks(len(dones))]
        return blocks[0] if len(blocks) == 1 else blocks

    def reset(self) -> None:
        self.env.reset()

    def reset_single(self, env_idx: int) -> None:
        self.env.reset_single(env_idx)

    def sync_termination(self) -> None:
        self.env.sync_termination()

    def set_reset_automatically(self, value: bool) -> None:
        self.env.reset_automatically = value

    def set_death_penalty(self, value: float) -> None:
        self.env.death_penalty = value

    def get_gravity_attractions(
        self,
        agent_mask: npt.NDArray[np.bool_] | None,
        feature_type: int,
        pow: int,
        normalize: bool,
        local: bool,
    ) -> npt.NDArray[np.float32]:
        return self.env.get_gravity_attractions(agent_mask, feature_type, pow, normalize, local)

    def get_state(self) -> npt.NDArray[np.float32]:
        return self.env.get_state()

    def release(self) -> None:
        """Frees the environments and removes the generated map files."""
        self._env = None
        if self._generated_maps_directory is not None:
            shutil.rmtree(self._generated_maps_directory, ignore_errors=True)
            self._generated_maps_directory = None
