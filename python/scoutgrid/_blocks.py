"""The contiguous blocks of a batch, and what a block's own object must be given so that
its item j behaves as item lo + j of the whole batch.

The core seeds a world's generator, picks its map files and generates a missing map by the
world's index inside its own object, which is its index in the batch only in the block that
starts at 0. A block therefore gets the seed shifted by lo, each list of map files rotated by
lo, and the generated maps of its indices in the batch, computed by the core's twin
(``scoutgrid.maps.core_generated``) rather than by building the worlds in front of it.
"""

import itertools
import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TypeVar

import numpy as np
from numpy.typing import NDArray

from scoutgrid._seeds import core_seed
from scoutgrid.maps.core_generated import generated_map

T = TypeVar("T")


@dataclass(frozen=True)
class Block:
    """Items lo to hi - 1 of a batch (environments or worlds), held by an object of their own."""

    lo: int
    hi: int

    @property
    def size(self) -> int:
        return self.hi - self.lo

    def core_seed(self, seed: int) -> int:
        """The seed of the block's core, whose item j gets the generator seed of item lo + j."""
        return core_seed(seed + self.lo)

    def files(self, paths: Sequence[T]) -> list[T]:
        """The list whose element j is ``paths[(lo + j) % len(paths)]`` under the core's
        indexing (item j takes element j modulo the count): the block's item j gets the file of
        item lo + j."""
        if not paths:
            return []
        start = self.lo % len(paths)
        return [*paths[start:], *paths[:start]]

    def generated_maps(self, items: Sequence[int] | None = None) -> NDArray[np.float32]:
        """(len(items), 32, 32): the map the core generates for each of the block's ``items``
        (all of them by default), item j by its index lo + j in the batch."""
        chosen = range(self.size) if items is None else items
        return np.stack([generated_map(self.lo + j) for j in chosen])


def split(count: int, num_shards: int) -> list[Block]:
    """Contiguous blocks covering items 0 to count - 1, their sizes differing by at most one."""
    bounds = [shard * count // num_shards for shard in range(num_shards + 1)]
    return [Block(lo, hi) for lo, hi in itertools.pairwise(bounds)]


def checked_num_shards(num_shards: object, count: int, count_name: str) -> int | None:
    """``num_shards`` as an int from 1 to ``count`` (1 for no items), or None for the default;
    ``count_name`` names the count in the refusal."""
    if num_shards is None:
        return None
    try:
        shards = operator.index(num_shards)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"num_shards must be an integer or None, got {type(num_shards).__name__}"
        ) from None
    most = max(count, 1)
    if not 1 <= shards <= most:
        raise ValueError(f"num_shards must be from 1 to {count_name} ({most}), got {shards}")
    return shards
