"""Drawing completable maps: for each seed, the first candidate of its family that can be
completed.

``generate_each(family, seeds, **params)`` returns one map for each seed, map i a function of
``seeds[i]`` (and the family and parameters) alone, whatever the other seeds: each map draws its
numbers from its own stream, and a candidate that cannot be completed is replaced by the next
candidate of the same seed. Many seeds at once cost little more per map than one map among many,
so the worlds draw the maps of all the worlds they reset in one call. The maps are drawn natively
(``scoutgrid._maps``, in one parallel loop over the seeds); ``reference_generate_each`` is the plain
NumPy twin that the native generators are tested against, bit for bit.
``generate(family, seed, n, **params)`` returns n different maps, the same ones for the same
arguments: ``generate_each`` of the n child seeds
``np.random.SeedSequence(seed).generate_state(n, np.uint64)``, so its first k maps are
``generate(family, seed, k, **params)``.
"""

import math
import os
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from scoutgrid import _maps
from scoutgrid._seeds import check_map_seed
from scoutgrid.maps.families import GENERATORS, check_family, checked_count
from scoutgrid.maps.reachability import completable
from scoutgrid.maps.streams import Seeds, Streams, mix
from scoutgrid.maps.terrain import SIDE, Maps

# generate_each gives up on parameters that keep less than this share of the candidates, once it
# has drawn this many.
_GIVE_UP_SHARE = 0.02
_GIVE_UP_AFTER = 1000
# The most candidates drawn in one round, which bounds the memory a round takes.
_MOST_DRAWN = 4096
MAP_BYTES = SIDE * SIDE * 4


def _checked_map_count(count: int) -> int:
    """Refuses more maps than the machine's memory holds, before any is drawn."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if count * MAP_BYTES > memory:
        raise ValueError(
            f"n must be at most {memory // MAP_BYTES}: {count} maps take {count * MAP_BYTES} "
            f"bytes ({MAP_BYTES} each) and this machine has {memory} bytes of memory"
        )
    return count


def generate(family: str, seed: int, n: int, **params: Any) -> Maps:
    """``n`` different maps of ``family`` as a (n, 32, 32) float32 array, the same for a seed.

    They are ``generate_each(family, np.random.SeedSequence(seed).generate_state(n, np.uint64),
    **params)``, so the first k maps of n are the k maps of ``generate(family, seed, k)``.
    (Parameters that leave nothing to draw, such as ``hazards=0``, give equal maps.)

    ``params`` are the family's parameters (``PARAMETERS[family]`` lists them with their
    defaults). Raises ``ValueError`` for an unknown family or a value out of range, and
    ``TypeError`` for an unknown parameter.
    """
    check_family(family, params)
    n = _checked_map_count(checked_count("n", n))
    seeds = np.random.SeedSequence(check_map_seed(seed, stream_key=False)).generate_state(
        n, np.uint64
    )
    return generate_each(family, seeds, **params)


def generate_each(family: str, seeds: Iterable[int], **params: Any) -> Maps:
    """One map of ``family`` for each seed, as a (len(seeds), 32, 32) float32 array.

    Map i depends on ``seeds[i]``, the family and ``params`` alone: the same seed gives the same
    map at any position and beside any other seeds. Seeds are integers in [0, 2**64). Raises as
    ``generate`` does.
    """
    check_family(family, params)
    return _maps.generate_each(family, _checked_seeds(seeds), params)


def reference_generate_each(family: str, seeds: Iterable[int], **params: Any) -> Maps:
    """``generate_each`` in NumPy: the plain twin of the native generators, the same bits."""
    check_family(family, params)
    keys = mix(_checked_seeds(seeds))
    if len(keys) == 0:
        return _first_completable(family, keys, params)  # which still checks the parameters
    # Chunks of seeds bound the memory a round takes, and map i depends on its seed alone.
    return np.concatenate(
        [
            _first_completable(family, keys[start : start + _MOST_DRAWN], params)
            for start in range(0, len(keys), _MOST_DRAWN)
        ]
    )


def _checked_seeds(seeds: Iterable[int]) -> Seeds:
    try:
        checked = np.array(
            [check_map_seed(seed, stream_key=True) for seed in seeds], dtype=np.uint64
        )
    except TypeError as error:
        if "seed" in str(error):
            raise
        raise TypeError(f"seeds must be integers, not {type(seeds).__name__}") from None
    _checked_map_count(len(checked))
    return checked


def _first_completable(family: str, keys: Seeds, params: Mapping[str, Any]) -> Maps:
    maps = np.empty((len(keys), SIDE, SIDE), dtype=np.float32)
    # Seed i's candidate j is drawn from the stream keyed mix(key_i + j), and map i is its
    # first completable candidate; a round draws the next `tries` candidates of each seed still
    # without a map, as many as the share kept so far suggests it needs.
    pending = np.arange(len(keys))
    tried = kept = 0
    next_try = 0
    while True:
        share = kept / tried if tried else 1.0
        if tried >= _GIVE_UP_AFTER and share < _GIVE_UP_SHARE:
            raise ValueError(
                f"map family {family!r} with {params} rarely gives a completable map; "
                "try values nearer the defaults"
            )
        tries = 1 if share >= 0.5 else math.ceil(1.0 / max(share, _GIVE_UP_SHARE))
        tries = max(1, min(tries, _MOST_DRAWN // max(len(pending), 1)))
        candidates = np.arange(next_try, next_try + tries, dtype=np.uint64)
        streams = Streams(mix(keys[pending, None] + candidates).ravel())
        drawn = GENERATORS[family](streams, **params)  # which also checks the parameters
        if pending.size == 0:
            return maps  # no seeds at all
        kept_here = completable(drawn).reshape(len(pending), tries)
        found = kept_here.any(axis=1)
        first = np.argmax(kept_here, axis=1)
        maps[pending[found]] = drawn.reshape(len(pending), tries, SIDE, SIDE)[found, first[found]]
        tried += kept_here.size
        kept += int(kept_here.sum())
        next_try += tries
        pending = pending[~found]
        if pending.size == 0:
            return maps
