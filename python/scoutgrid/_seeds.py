"""Every seed the package takes: the range each API accepts and why, its check, and the wraps
between them.

- ``BatchedEnvironment(n, seed=s)`` takes a signed 32-bit integer (``CORE_SEEDS``), the type of
  its C++ argument, and seeds environment i's generator with (s + i) mod 2**32.
- ``ShardedEnvironment`` takes what the core takes and builds the shard that starts at
  environment lo with ``core_seed(s + lo)``, so that its environment j gets the generator seed
  of environment lo + j of the whole batch.
- The adapters' ``reset(seed=s)`` takes s in [0, 2**32) (``WORLD_SEEDS``, ``check_seed``):
  world g gets the generator seed (s + g) mod 2**32, so a larger seed could only fold onto a
  smaller one's episodes. The worlds from g on are built with ``core_seed(s + g)``.
- The map of episode j of world g, after a seeded reset with s, is drawn from
  ``episode_map_seed(s, g, j)``.
- Map seeds: ``maps.generate(family, seed, n)`` takes any integer from 0, the entropy of a
  ``SeedSequence``; ``maps.generate_each`` keys a 64-bit stream with each seed, so it takes
  [0, 2**64) (``MAP_SEEDS``). ``check_map_seed`` refuses the rest.
- The command line's ``--seed`` is the core's (the demo builds ``BatchedEnvironment`` with it);
  the demo's maps and random policy take its 32-bit pattern, ``uint32_pattern(s)``, since map
  seeds and NumPy's generators take no negative seeds.
"""

import operator

import numpy as np

CORE_SEEDS = range(-(2**31), 2**31)
WORLD_SEEDS = range(2**32)
MAP_SEEDS = range(2**64)


def check_core_seed(seed: int) -> int:
    """Refuses a seed that ``BatchedEnvironment`` cannot take."""
    if seed not in CORE_SEEDS:
        raise ValueError(f"must fit a signed 32-bit integer, got {seed}")
    return seed


def check_seed(seed: object) -> int:
    """The adapters' seed as an int; refuses seeds the worlds could only take by folding them
    onto others."""
    try:
        value = operator.index(seed)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"seed must be an integer or None, got {type(seed).__name__}") from None
    if value not in WORLD_SEEDS:
        raise ValueError(
            f"seed must be in [0, 2**32), got {value}: the worlds' generators take 32-bit seeds"
        )
    return value


def check_map_seed(seed: object, *, stream_key: bool) -> int:
    """A map seed as an int: at least 0, and below 2**64 where it keys a stream."""
    try:
        value = operator.index(seed)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"seed must be an integer, not {type(seed).__name__}") from None
    if value < 0:
        raise ValueError(f"seed must be at least 0, got {value}")
    if stream_key and value not in MAP_SEEDS:
        raise ValueError(f"seed must be below 2**64, got {value}")
    return value


def core_seed(seed: int) -> int:
    """The signed 32-bit seed whose environments get the generator seeds (seed + i) mod 2**32."""
    return (seed + 2**31) % 2**32 - 2**31


def uint32_pattern(seed: int) -> int:
    """The seed's 32-bit pattern as a non-negative integer."""
    return seed % 2**32


def episode_map_seed(seed: int, world: int, episode: int) -> int:
    """The seed of the map of episode ``episode`` of world ``world`` after a reset with ``seed``:
    a child of the seed's ``SeedSequence``, so that it depends on these three numbers alone."""
    sequence = np.random.SeedSequence(seed, spawn_key=(world, episode))
    return int(sequence.generate_state(1, np.uint64)[0])
