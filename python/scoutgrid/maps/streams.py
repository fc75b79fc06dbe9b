"""SplitMix64 streams of random numbers, one per candidate map, all drawn at once."""

import math

import numpy as np
from numpy.typing import NDArray

from scoutgrid.maps.terrain import Maps

Seeds = NDArray[np.uint64]

# SplitMix64: its state steps by _GAMMA and each step's output is mix of the state.
_GAMMA = np.uint64(0x9E3779B97F4A7C15)


def mix(values: Seeds) -> Seeds:
    """SplitMix64's output function: a bijection of uint64 whose outputs look independent."""
    values = (values ^ (values >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    values = (values ^ (values >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    result: Seeds = values ^ (values >> np.uint64(31))
    return result


class Streams:
    """One SplitMix64 stream for each candidate map, all drawn at once: each draw takes the
    next words of every stream, so a candidate's numbers depend on its own key alone."""

    def __init__(self, keys: Seeds) -> None:
        self.keys = keys
        self.count = len(keys)
        self._used = 0

    def _words(self, shape: tuple[int, ...]) -> Seeds:
        size = math.prod(shape)
        steps = np.arange(self._used + 1, self._used + size + 1, dtype=np.uint64) * _GAMMA
        self._used += size
        return mix(self.keys[:, None] + steps).reshape(self.count, *shape)

    def random(self, shape: tuple[int, ...]) -> Maps:
        """Floats in [0, 1), each from the top 24 bits of a word: (count, *shape)."""
        top = (self._words(shape) >> np.uint64(40)).astype(np.float32)
        result: Maps = top * np.float32(2.0**-24)
        return result

    def uniform(self, low: float, high: float, shape: tuple[int, ...]) -> Maps:
        result: Maps = np.float32(low) + np.float32(high - low) * self.random(shape)
        return result

    def integers(self, low: int, high: int, shape: tuple[int, ...]) -> NDArray[np.int8]:
        """Integers in [low, high) for a small range, each from the top bits of a word."""
        top = self._words(shape) >> np.uint64(32)
        scaled = (top * np.uint64(high - low)) >> np.uint64(32)
        return (scaled.astype(np.int16) + low).astype(np.int8)
