"""One shard of a sharded batch: environments lo to hi - 1 in a ``BatchedEnvironment`` of its own.

``scoutgrid.cluster`` runs this class as a Ray actor. The core seeds and picks map files by the
index of an environment inside its own object, so the shard is built with the seed shifted by
lo and with each map list rotated by lo; an environment whose true map is generated gets the
generated map of its index in the whole batch, written as a map file of its own.
"""

import os
import shutil
import socket
import tempfile
from collections.abc import Sequence
from typing import cast

import numpy as np
import numpy.typing as npt

from _core_global import BatchedEnvironment
from scoutgrid.maps import save as save_map
from scoutgrid.maps.core_generated import generated_map

Path = str | bytes

# Ray carries an argument or result of up to 100 KiB inside the call itself and moves larger
# ones through its object store, which costs milliseconds more per step: so the actions and the
# results of a step travel in blocks of this many rows (64 KiB of actions).
ROWS_PER_BLOCK = 2048


def row_blocks(rows: int) -> list[tuple[int, int]]:
    """The blocks [a, b) of at most ``ROWS_PER_BLOCK`` rows that cover ``rows`` rows (one if 0)."""
    return [(a, min(a + ROWS_PER_BLOCK, rows)) for a in range(0, max(rows, 1), ROWS_PER_BLOCK)]


def opens(path: Path) -> bool:
    """Whether the core could open ``path`` for reading (a directory and a FIFO open too)."""
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except (OSError, ValueError):
        return False
    return True


class EnvironmentShard:
    """Holds environments lo to hi - 1 of a batch; answers the calls of ``ShardedEnvironment``."""

    def __init__(self) -> None:
        self._env: BatchedEnvironment | None = None
        self._generated_maps_directory: str | None = None

    def build(
        self,
        lo: int,
        hi: int,
        seed: int,
        map_paths: Sequence[Path | None],
        expected_map_paths: Sequence[Path],
        required_paths: Sequence[Path],
        reset_automatically: bool,
        death_penalty: float,
    ) -> tuple[str, list[Path]]:
        """Builds the environments unless a required path fails to open here.

        ``map_paths`` holds None for every environment that generates its true map; returns this
        node's address and the required paths that did not open (when any, nothing is built).
        """
        node = socket.gethostname()
        missing = [path for path in required_paths if not opens(path)]
        if missing:
            return node, missing
        true_map_paths = list(map_paths)
        generated = [j for j, path in enumerate(true_map_paths) if path is None]
        if generated:
            self._generated_maps_directory = tempfile.mkdtemp(prefix="scoutgrid-shard-")
            for j in generated:
                file = os.path.join(self._generated_maps_directory, f"generated-{lo + j}.map")
                save_map(file, generated_map(lo + j))
                true_map_paths[j] = file
        # The core takes bytes paths as they are, though its stub names only str.
        self._env = BatchedEnvironment(
            hi - lo,
            seed,
            cast(list[str], true_map_paths),
            cast(list[str], expected_map_paths),
            reset_automatically,
            death_penalty,
        )
        return node, []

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
