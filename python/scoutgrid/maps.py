"""Seeded families of 32 × 32 maps, and the raw map file format the environment reads.

A map is one float32 value per cell, and the value is the terrain's whole effect:

- Speed. An agent leaving a cell of value t moves (1 − 0.8 t) · 0.5 per step: 0.5 on ground
  (t = 0), 0.7 on fast ground (t = −0.5), 0.1 at t = 1. Above 1.25 the speed is negative and
  the agent moves against its action.
- Danger. An alive agent that ends its move on a cell of value t > 0 is destroyed when t exceeds
  a uniform draw from [0, 1): with probability about t in each step it spends there, and surely
  for t ≥ 1. Cells of value 0 or below are safe.

The families use four kinds of cell:

- ``GROUND`` (0.0): safe, speed 0.5.
- fast ground (``FAST_GROUND`` = −0.5 up to 0): safe, speed 0.5 to 0.7.
- hazards (0 < t < 1): passable at a risk of about t for each step that ends on them, and
  slower (speed 0.5 down to 0.1).
- ``WALL`` (1.0): an agent that enters is destroyed in that step. (No family uses values above
  1.25, which would reverse moves: an agent could only meet them by starting on one.)

Every generated map is completable: the 7 × 7 start window around cell (16, 16), where all
four agents begin, is safe; cells that the start does not reach without entering a wall are
walls too; and every cell lies within three cells (rows and columns) of a reachable cell, so an
agent there reveals it. All values lie in ``VALUE_RANGE``.

``generate_each(family, seeds, **params)`` returns one map for each seed, map i a function of
``seeds[i]`` (and the family and parameters) alone, whatever the other seeds: each map draws its
numbers from its own stream, and a candidate that cannot be completed is replaced by the next
candidate of the same seed. Many seeds at once cost little more per map than one map among many,
so the worlds draw the maps of all the worlds they reset in one call.
``generate(family, seed, n, **params)`` returns n different maps, the same ones for the same
arguments: ``generate_each`` of the n child seeds
``np.random.SeedSequence(seed).generate_state(n, np.uint64)``, so its first k maps are
``generate(family, seed, k, **params)``. The families and their parameters (defaults in
``PARAMETERS``):

- ``"open"``: ground with ``hazards`` round hazard patches (default 6), each of radius 1 to 3
  cells and centred at least 5 cells from the border (so nothing hides behind a patch at the
  edge); a patch's value falls from its peak at the centre to 0 at its rim as a dome,
  peak · (1 − d² / r²), the peak drawn from [``max_hazard`` / 2, ``max_hazard``] (default 0.5).
  Overlapping patches take the higher value.
- ``"caves"``: walls grown by a cellular automaton: each cell starts as wall with probability
  ``fill`` (default 0.45), then ``iterations`` times (default 4) every cell becomes wall when at
  least five of the nine cells of its 3 × 3 block are walls (cells beyond the border count as
  ground), and ground otherwise. Caves the start does not reach are filled in; a map with wall
  masses too thick to see through is drawn again.
- ``"rooms"``: a 4 × 4 grid of rooms of ground, 4 to 6 cells wide, set in walls and joined by
  corridors of fast ground three cells wide: a random spanning tree of the grid's neighbours,
  plus each other pair of neighbours with probability ``loops`` (default 0.25).
- ``"hazard_field"``: a smooth random field, white noise blurred by a Gaussian of width
  ``scale`` cells (default 2.0); the share ``density`` of the cells (default 0.25) where the
  field is highest becomes hazard, rising from just above 0 at the threshold to ``max_hazard``
  at the field's peak (default 0.5), and the rest is fast ground, from 0 at the threshold down
  to −0.5 at the field's lowest cell.

Shares and ``max_hazard`` lie between 0 and 1; ``hazards`` and ``iterations`` are counts.

Map files (``save``, ``load``, ``write_map_directory``) hold the 1024 values as little-endian
float32, row by row, without a header: 4096 bytes, the format ``BatchedEnvironment`` reads from
the paths in ``map_paths`` and ``expected_map_paths``. The package ships a few maps of each
family, made by tools/make_map_files.py; ``shipped_map_paths(family)`` lists them.
"""

import inspect
import math
import operator
import os
from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from scoutgrid import layout

GROUND = 0.0
FAST_GROUND = -0.5
WALL = 1.0
VALUE_RANGE = (FAST_GROUND, WALL)

MAP_FILE_BYTES = layout.FLAT_MAP_SIZE * 4
_FILE_DTYPE = np.dtype("<f4")

_SIDE = layout.MAP_SIDE
_CENTRE = _SIDE // 2
# The cells the agents reveal at reset: the view window around the centre cell.
_START = slice(_CENTRE - layout.VIEW_RADIUS, _CENTRE + layout.VIEW_RADIUS + 1)
_FULL_ROW = np.uint32(0xFFFFFFFF)
# generate_each gives up on parameters that keep less than this share of the candidates, once it has
# drawn this many.
_GIVE_UP_SHARE = 0.02
_GIVE_UP_AFTER = 1000
# The most candidates drawn in one round, which bounds the memory a round takes.
_MOST_DRAWN = 4096

Maps = NDArray[np.float32]
Seeds = NDArray[np.uint64]

# SplitMix64: its state steps by _GAMMA and each step's output is _mix of the state.
_GAMMA = np.uint64(0x9E3779B97F4A7C15)


def _mix(values: Seeds) -> Seeds:
    """SplitMix64's output function: a bijection of uint64 whose outputs look independent."""
    values = (values ^ (values >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    values = (values ^ (values >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    result: Seeds = values ^ (values >> np.uint64(31))
    return result


class _Streams:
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
        return _mix(self.keys[:, None] + steps).reshape(self.count, *shape)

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


# Patch centres keep this far from the border.
_EDGE = 5.0


def _open(draws: "_Streams", *, hazards: int = 6, max_hazard: float = 0.5) -> Maps:
    hazards = _count("hazards", hazards)
    max_hazard = _share("max_hazard", max_hazard)
    n = draws.count
    rows, columns = draws.uniform(_EDGE, _SIDE - _EDGE, (2, hazards, 1, 1)).transpose(1, 0, 2, 3, 4)
    radii = draws.uniform(1.0, 3.0, (hazards, 1, 1))
    peaks = draws.uniform(max_hazard / 2, max_hazard, (hazards, 1, 1))
    # A dome, peak · (1 − d² / r²), split into its row and column parts, at most 0 outside it.
    centres = np.arange(_SIDE, dtype=np.float32) + np.float32(0.5)
    slope = peaks / (radii * radii)
    row_part = peaks - slope * (centres[:, None] - rows) ** 2
    column_part = slope * (centres[None, :] - columns) ** 2
    terrain = np.zeros((n, _SIDE, _SIDE), np.float32)
    for patch in range(hazards):
        np.maximum(terrain, row_part[:, patch] - column_part[:, patch], out=terrain)
    return terrain


def _caves(draws: "_Streams", *, fill: float = 0.45, iterations: int = 4) -> Maps:
    fill = _share("fill", fill)
    iterations = _count("iterations", iterations)
    n = draws.count
    # The walls in a frame of ground one cell wide, which the rule reads but never changes.
    walls = np.zeros((n, _SIDE + 2, _SIDE + 2), dtype=np.uint8)
    inside = walls[:, 1:-1, 1:-1]
    inside[...] = draws.random((_SIDE, _SIDE)) < np.float32(fill)
    inside[:, _START, _START] = 0
    for _ in range(iterations):
        rows = walls[:, :-2] + walls[:, 1:-1] + walls[:, 2:]
        block = rows[:, :, :-2] + rows[:, :, 1:-1] + rows[:, :, 2:]
        inside[...] = block >= 5
        inside[:, _START, _START] = 0
    return np.multiply(inside, np.float32(WALL), dtype=np.float32)


_BLOCKS = 4
_BLOCK = _SIDE // _BLOCKS


def _rooms(draws: "_Streams", *, loops: float = 0.25) -> Maps:
    loops = _share("loops", loops)
    n = draws.count
    # A spanning tree of the 4 x 4 rooms: each room but the first joins the room above or the
    # room to its left (the only choice on the top row and the left column); extra links make
    # loops. Links run down from room (i, j) to (i + 1, j) and across from (i, j) to (i, j + 1).
    up = draws.random((_BLOCKS, _BLOCKS)) < 0.5
    up[:, 0, :], up[:, 1:, 0] = False, True
    down = up[:, 1:, :] | (draws.random((_BLOCKS - 1, _BLOCKS)) < loops)
    across = ~up[:, :, 1:] | (draws.random((_BLOCKS, _BLOCKS - 1)) < loops)

    # Margins of 1 or 2 cells on each side leave rooms 4 to 6 cells wide and every wall cell
    # within two cells of a room. Masks are built per block, indexed [map, i, j, offset].
    offset = np.arange(_BLOCK)
    top, bottom, left, right = draws.integers(1, 3, (4, _BLOCKS, _BLOCKS, 1)).swapaxes(0, 1)
    room_rows = (offset >= top) & (offset < _BLOCK - bottom)
    room_columns = (offset >= left) & (offset < _BLOCK - right)
    room = room_rows[:, :, :, :, None] & room_columns[:, :, :, None, :]  # [map, i, j, row, column]
    room = room.transpose(0, 1, 3, 2, 4).reshape(n, _SIDE, _SIDE)

    # A corridor three cells wide runs from the middle of one room to the middle of the next,
    # 2 to 5 cells from the rooms' block edge, where both rooms always are.
    lanes = draws.integers(2, 4, (2, _BLOCKS, _BLOCKS - 1, 1)).swapaxes(0, 1)
    lane_across = across[..., None] & (offset >= lanes[0]) & (offset < lanes[0] + 3)
    lane_down = down.transpose(0, 2, 1)[..., None] & (offset >= lanes[1]) & (offset < lanes[1] + 3)
    half = _BLOCK // 2
    span = _SIDE - _BLOCK  # from the middle of the first block to the middle of the last
    corridor = np.zeros((n, _SIDE, _SIDE), dtype=bool)
    # [map, i, link, row] spread along the link's 8 columns; [map, j, link, column] along its rows.
    corridor[:, :, half : half + span] = np.broadcast_to(
        lane_across.transpose(0, 1, 3, 2)[..., None], (n, _BLOCKS, _BLOCK, _BLOCKS - 1, _BLOCK)
    ).reshape(n, _SIDE, span)
    corridor[:, half : half + span, :] |= np.broadcast_to(
        lane_down.transpose(0, 2, 1, 3)[:, :, None], (n, _BLOCKS - 1, _BLOCK, _BLOCKS, _BLOCK)
    ).reshape(n, span, _SIDE)

    terrain = np.float32(WALL) - np.float32(WALL - FAST_GROUND) * corridor
    terrain *= ~room  # rooms are ground
    return terrain


def _hazard_field(
    draws: "_Streams",
    *,
    density: float = 0.25,
    max_hazard: float = 0.5,
    scale: float = 2.0,
) -> Maps:
    density = _share("density", density)
    max_hazard = _share("max_hazard", max_hazard)
    scale = _positive("scale", scale)
    n = draws.count
    # Smooth noise: white noise blurred along rows and columns by a Gaussian of width scale,
    # each weight row scaled so that the field varies as much at the edges as in the middle.
    # Noise and weights are integers (24 and 20 bits) whose products and sums float64 holds
    # exactly, so a map's field does not depend on how the matrix product splits the batch.
    offsets = np.arange(_SIDE)[:, None] - np.arange(_SIDE)[None, :]
    blur = np.exp(-0.5 * (offsets / scale) ** 2)
    blur = np.rint(blur / np.sqrt((blur**2).sum(axis=1, keepdims=True)) * 2.0**20)
    noise = draws.random((_SIDE, _SIDE)).reshape(n * _SIDE, _SIDE) * 2.0**24 - 2.0**23
    # Blurs the rows, then (after a transpose, harmless to white noise) the columns, rounding
    # the first pass back to about 24 bits.
    once = np.rint((noise @ blur.T) * 2.0**-23).reshape(n, _SIDE, _SIDE).transpose(0, 2, 1)
    twice = once.reshape(n * _SIDE, _SIDE) @ blur.T
    flat = (twice * 2.0**-43).astype(np.float32).reshape(n, layout.FLAT_MAP_SIZE)
    lowest, highest = flat.min(axis=1, keepdims=True), flat.max(axis=1, keepdims=True)
    # The field's value with exactly the chosen share of cells above it.
    safe = layout.FLAT_MAP_SIZE - round(density * layout.FLAT_MAP_SIZE)
    if safe == 0:
        threshold = lowest - np.float32(1.0)
    else:
        threshold = np.partition(flat, safe - 1, axis=1)[:, safe - 1 : safe]
    above = flat - threshold
    peak = np.maximum(highest - threshold, np.float32(1e-12))
    trough = np.minimum(lowest - threshold, np.float32(-1e-12))
    ground_slope = np.float32(FAST_GROUND) / trough
    terrain = above * (ground_slope + (above > 0) * (np.float32(max_hazard) / peak - ground_slope))
    np.clip(terrain, np.float32(FAST_GROUND), np.float32(max_hazard), out=terrain)
    result: Maps = terrain.reshape(n, _SIDE, _SIDE).astype(np.float32, copy=False)
    return result


_GENERATORS: dict[str, Callable[..., Maps]] = {
    "open": _open,
    "caves": _caves,
    "rooms": _rooms,
    "hazard_field": _hazard_field,
}
FAMILIES: tuple[str, ...] = tuple(_GENERATORS)
PARAMETERS: Mapping[str, Mapping[str, Any]] = {
    family: {
        name: parameter.default
        for name, parameter in inspect.signature(generator).parameters.items()
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY
    }
    for family, generator in _GENERATORS.items()
}


def generate(family: str, seed: int, n: int, **params: Any) -> Maps:
    """``n`` different maps of ``family`` as a (n, 32, 32) float32 array, the same for a seed.

    They are ``generate_each(family, np.random.SeedSequence(seed).generate_state(n, np.uint64),
    **params)``, so the first k maps of n are the k maps of ``generate(family, seed, k)``.
    (Parameters that leave nothing to draw, such as ``hazards=0``, give equal maps.)

    ``params`` are the family's parameters (``PARAMETERS[family]`` lists them with their
    defaults). Raises ``ValueError`` for an unknown family or a value out of range, and
    ``TypeError`` for an unknown parameter.
    """
    _check_family(family, params)
    n = _count("n", n)
    seeds = np.random.SeedSequence(_seed(seed)).generate_state(n, np.uint64)
    return generate_each(family, seeds, **params)


def generate_each(family: str, seeds: Iterable[int], **params: Any) -> Maps:
    """One map of ``family`` for each seed, as a (len(seeds), 32, 32) float32 array.

    Map i depends on ``seeds[i]``, the family and ``params`` alone: the same seed gives the same
    map at any position and beside any other seeds. Seeds are integers in [0, 2**64). Raises as
    ``generate`` does.
    """
    _check_family(family, params)
    try:
        keys = _mix(np.array([_seed(seed, 2**64) for seed in seeds], dtype=np.uint64))
    except TypeError as error:
        if "seed" in str(error):
            raise
        raise TypeError(f"seeds must be integers, not {type(seeds).__name__}") from None
    if len(keys) == 0:
        return _first_completable(family, keys, params)  # which still checks the parameters
    # Chunks of seeds bound the memory a round takes, and map i depends on its seed alone.
    return np.concatenate(
        [
            _first_completable(family, keys[start : start + _MOST_DRAWN], params)
            for start in range(0, len(keys), _MOST_DRAWN)
        ]
    )


def _first_completable(family: str, keys: Seeds, params: Mapping[str, Any]) -> Maps:
    maps = np.empty((len(keys), _SIDE, _SIDE), dtype=np.float32)
    # Seed i's candidate j is drawn from the stream keyed _mix(key_i + j), and map i is its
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
        streams = _Streams(_mix(keys[pending, None] + candidates).ravel())
        drawn = _GENERATORS[family](streams, **params)  # which also checks the parameters
        if pending.size == 0:
            return maps  # no seeds at all
        completable = _completable(drawn).reshape(len(pending), tries)
        found = completable.any(axis=1)
        first = np.argmax(completable, axis=1)
        maps[pending[found]] = drawn.reshape(len(pending), tries, _SIDE, _SIDE)[found, first[found]]
        tried += completable.size
        kept += int(completable.sum())
        next_try += tries
        pending = pending[~found]
        if pending.size == 0:
            return maps


def _check_family(family: str, params: Mapping[str, Any]) -> None:
    if family not in _GENERATORS:
        raise ValueError(f"unknown map family {family!r}; the families are {', '.join(FAMILIES)}")
    unknown = sorted(set(params) - set(PARAMETERS[family]))
    if unknown:
        known = ", ".join(PARAMETERS[family]) or "none"
        raise TypeError(
            f"map family {family!r} has no parameter {', '.join(map(repr, unknown))}; "
            f"its parameters are {known}"
        )


def _completable(maps: Maps) -> NDArray[np.bool_]:
    """Which maps can be completed; turns the cells the start cannot reach into walls."""
    maps[:, _START, _START] = np.minimum(maps[:, _START, _START], GROUND)
    passable = _pack(maps < WALL)
    walled = np.flatnonzero((passable != _FULL_ROW).any(axis=1))
    if walled.size == 0:
        return np.ones(len(maps), dtype=bool)  # without walls every cell is reachable
    reached = _reachable(passable[walled])
    seen = reached.copy()
    for shift in range(1, layout.VIEW_RADIUS + 1):
        seen |= (reached << np.uint32(shift)) | (reached >> np.uint32(shift))
    wide = seen.copy()
    for shift in range(1, layout.VIEW_RADIUS + 1):
        wide[:, shift:] |= seen[:, :-shift]
        wide[:, :-shift] |= seen[:, shift:]
    unreached = ~_unpack(reached)
    if walled.size == len(maps):
        np.copyto(maps, np.float32(WALL), where=unreached)
    else:
        some = maps[walled]
        np.copyto(some, np.float32(WALL), where=unreached)
        maps[walled] = some
    keep = np.ones(len(maps), dtype=bool)
    keep[walled] = (wide == _FULL_ROW).all(axis=1)
    return keep


def _reachable(passable: NDArray[np.uint32]) -> NDArray[np.uint32]:
    """The cells reachable from the centre cell through passable ones, rows packed as bits."""
    if len(passable) < _FEW_MAPS:
        return np.array([_reachable_one(rows) for rows in passable], dtype=np.uint32)
    reached = np.zeros_like(passable)
    reached[:, _CENTRE] = np.uint32(1 << _CENTRE)
    # Grows the reached cells by one cell a step, continuing only with the maps still growing.
    active = np.arange(len(passable))
    growing, within = reached, passable
    while active.size:
        before = growing
        for _ in range(8):
            grown = growing | (growing << np.uint32(1)) | (growing >> np.uint32(1))
            grown[:, 1:] |= growing[:, :-1]
            grown[:, :-1] |= growing[:, 1:]
            growing = grown & within
        still = (growing != before).any(axis=1)
        reached[active[~still]] = growing[~still]
        active, growing, within = active[still], growing[still], within[still]
    return reached


# A whole map as one Python integer, cell (x, y) in bit 32 x + y: for a few maps, far fewer
# operations than NumPy's calls on tiny arrays cost.
_FEW_MAPS = 32
_CELLS = (1 << layout.FLAT_MAP_SIZE) - 1
_FIRST_COLUMN = sum(1 << (_SIDE * row) for row in range(_SIDE))
_NOT_FIRST_COLUMN = _CELLS ^ _FIRST_COLUMN
_NOT_LAST_COLUMN = _CELLS ^ (_FIRST_COLUMN << (_SIDE - 1))


def _reachable_one(rows: NDArray[np.uint32]) -> NDArray[np.uint32]:
    """``_reachable`` of one map, as a whole-map integer."""
    passable = int.from_bytes(rows.astype("<u4").tobytes(), "little")
    reached = passable & (1 << (_SIDE * _CENTRE + _CENTRE))
    while True:
        # Moves into column 0 come from column 31 of the row before, and the reverse: masked.
        grown = reached | (reached << _SIDE) | (reached >> _SIDE)
        grown |= ((reached << 1) & _NOT_FIRST_COLUMN) | ((reached >> 1) & _NOT_LAST_COLUMN)
        grown &= passable  # which also drops what left the map at its top or bottom
        if grown == reached:
            packed = reached.to_bytes(layout.FLAT_MAP_SIZE // 8, "little")
            return np.frombuffer(packed, dtype="<u4").astype(np.uint32)
        reached = grown


def _pack(cells: NDArray[np.bool_]) -> NDArray[np.uint32]:
    """Each row of 32 cells as the bits of one uint32, column j in bit j."""
    packed = np.packbits(cells, axis=-1, bitorder="little")
    return np.ascontiguousarray(packed).view("<u4")[..., 0].astype(np.uint32)


def _unpack(rows: NDArray[np.uint32]) -> NDArray[np.bool_]:
    as_bytes = rows.astype("<u4").view(np.uint8).reshape(*rows.shape, 4)
    return np.unpackbits(as_bytes, axis=-1, bitorder="little").view(bool)


def save(path: str | os.PathLike[str], plane: ArrayLike) -> None:
    """Writes one map, a (32, 32) or (1024,) array of real numbers, as a 4096-byte map file."""
    values = np.asarray(plane)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"a map holds real numbers, not {values.dtype}")
    if values.shape not in ((_SIDE, _SIDE), (layout.FLAT_MAP_SIZE,)):
        raise ValueError(f"a map has shape (32, 32) or (1024,), not {values.shape}")
    Path(path).write_bytes(values.astype(_FILE_DTYPE).tobytes())


def load(path: str | os.PathLike[str]) -> NDArray[np.float32]:
    """Reads a map file as the environment does: its first 4096 bytes as a (32, 32) float32 map.

    A file shorter than 4096 bytes raises ``ValueError`` (the environment would fill the rest of
    the map with zeros).
    """
    with open(path, "rb") as file:
        data = file.read(MAP_FILE_BYTES)
    if len(data) < MAP_FILE_BYTES:
        raise ValueError(f"{path} holds {len(data)} bytes; a map file holds {MAP_FILE_BYTES}")
    return np.frombuffer(data, _FILE_DTYPE).astype(np.float32).reshape(_SIDE, _SIDE)


def write_map_directory(
    directory: str | os.PathLike[str], family: str, seed: int, n: int, **params: Any
) -> list[str]:
    """Writes ``generate(family, seed, n, **params)`` as map files 000.map, 001.map, ... and
    returns their paths in order, ready for ``BatchedEnvironment(n, map_paths=...)``.

    The directory is created if needed; one that already holds files raises ``FileExistsError``,
    so that no stale map mixes in with the new ones.
    """
    maps = generate(family, seed, n, **params)
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    if any(directory.iterdir()):
        raise FileExistsError(f"{directory} is not empty")
    digits = max(3, len(str(n - 1)))
    paths = []
    for index, plane in enumerate(maps):
        path = directory / f"{index:0{digits}d}.map"
        save(path, plane)
        paths.append(str(path))
    return paths


def shipped_map_paths(family: str) -> list[str]:
    """The paths of the map files of ``family`` that come with the package, in order."""
    if family not in _GENERATORS:
        raise ValueError(f"unknown map family {family!r}; the families are {', '.join(FAMILIES)}")
    directory = Path(__file__).resolve().parent / "map_files" / family
    return sorted(str(path) for path in directory.glob("*.map"))


def _count(name: str, value: object) -> int:
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if count < 0:
        raise ValueError(f"{name} must be at least 0, got {count}")
    return count


def _seed(value: object, limit: int | None = None) -> int:
    try:
        seed = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"seed must be an integer, not {type(value).__name__}") from None
    if seed < 0:
        raise ValueError(f"seed must be at least 0, got {seed}")
    if limit is not None and seed >= limit:
        raise ValueError(f"seed must be below 2**64, got {seed}")
    return seed


def _real(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not np.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}")
    return number


def _share(name: str, value: object) -> float:
    number = _real(name, value)
    if not 0.0 <= number <= 1.0:
        raise ValueError(f"{name} must be between 0 and 1, got {number}")
    return number


def _positive(name: str, value: object) -> float:
    number = _real(name, value)
    if number <= 0.0:
        raise ValueError(f"{name} must be above 0, got {number}")
    return number
