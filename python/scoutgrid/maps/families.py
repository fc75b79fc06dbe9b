"""The four map families: each draws candidate maps from their streams, which ``drawing`` then
keeps or redraws. The families and their parameters (defaults in ``PARAMETERS``):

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

Shares and ``max_hazard`` lie between 0 and 1; ``hazards`` and ``iterations`` are counts of at
most ``MOST_REPEATS`` (1024). A generator checks its parameters before it draws.
"""

import inspect
import operator
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from scoutgrid import layout
from scoutgrid.maps.streams import Streams
from scoutgrid.maps.terrain import FAST_GROUND, SIDE, START, WALL, Maps

# The most hazard patches or automaton rounds a map takes: each costs a pass over every map drawn,
# and a map of 1024 cells gains nothing from more (a count of 10**9 would run for minutes).
MOST_REPEATS = layout.FLAT_MAP_SIZE

# Patch centres keep this far from the border.
_EDGE = 5.0


def _open(draws: Streams, *, hazards: int = 6, max_hazard: float = 0.5) -> Maps:
    hazards = checked_count("hazards", hazards, most=MOST_REPEATS)
    max_hazard = _share("max_hazard", max_hazard)
    n = draws.count
    rows, columns = draws.uniform(_EDGE, SIDE - _EDGE, (2, hazards, 1, 1)).transpose(1, 0, 2, 3, 4)
    radii = draws.uniform(1.0, 3.0, (hazards, 1, 1))
    peaks = draws.uniform(max_hazard / 2, max_hazard, (hazards, 1, 1))
    # A dome, peak · (1 − d² / r²), split into its row and column parts, at most 0 outside it.
    centres = np.arange(SIDE, dtype=np.float32) + np.float32(0.5)
    slope = peaks / (radii * radii)
    row_part = peaks - slope * (centres[:, None] - rows) ** 2
    column_part = slope * (centres[None, :] - columns) ** 2
    terrain = np.zeros((n, SIDE, SIDE), np.float32)
    for patch in range(hazards):
        np.maximum(terrain, row_part[:, patch] - column_part[:, patch], out=terrain)
    return terrain


def _caves(draws: Streams, *, fill: float = 0.45, iterations: int = 4) -> Maps:
    fill = _share("fill", fill)
    iterations = checked_count("iterations", iterations, most=MOST_REPEATS)
    n = draws.count
    # The walls in a frame of ground one cell wide, which the rule reads but never changes.
    walls = np.zeros((n, SIDE + 2, SIDE + 2), dtype=np.uint8)
    inside = walls[:, 1:-1, 1:-1]
    inside[...] = draws.random((SIDE, SIDE)) < np.float32(fill)
    inside[:, START, START] = 0
    for _ in range(iterations):
        rows = walls[:, :-2] + walls[:, 1:-1] + walls[:, 2:]
        block = rows[:, :, :-2] + rows[:, :, 1:-1] + rows[:, :, 2:]
        inside[...] = block >= 5
        inside[:, START, START] = 0
    return np.multiply(inside, np.float32(WALL), dtype=np.float32)


_BLOCKS = 4
_BLOCK = SIDE // _BLOCKS


def _rooms(draws: Streams, *, loops: float = 0.25) -> Maps:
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
    room = room.transpose(0, 1, 3, 2, 4).reshape(n, SIDE, SIDE)

    # A corridor three cells wide runs from the middle of one room to the middle of the next,
    # 2 to 5 cells from the rooms' block edge, where both rooms always are.
    lanes = draws.integers(2, 4, (2, _BLOCKS, _BLOCKS - 1, 1)).swapaxes(0, 1)
    lane_across = across[..., None] & (offset >= lanes[0]) & (offset < lanes[0] + 3)
    lane_down = down.transpose(0, 2, 1)[..., None] & (offset >= lanes[1]) & (offset < lanes[1] + 3)
    half = _BLOCK // 2
    span = SIDE - _BLOCK  # from the middle of the first block to the middle of the last
    corridor = np.zeros((n, SIDE, SIDE), dtype=bool)
    # [map, i, link, row] spread along the link's 8 columns; [map, j, link, column] along its rows.
    corridor[:, :, half : half + span] = np.broadcast_to(
        lane_across.transpose(0, 1, 3, 2)[..., None], (n, _BLOCKS, _BLOCK, _BLOCKS - 1, _BLOCK)
    ).reshape(n, SIDE, span)
    corridor[:, half : half + span, :] |= np.broadcast_to(
        lane_down.transpose(0, 2, 1, 3)[:, :, None], (n, _BLOCKS - 1, _BLOCK, _BLOCKS, _BLOCK)
    ).reshape(n, span, SIDE)

    terrain: Maps = np.float32(WALL) - np.float32(WALL - FAST_GROUND) * corridor
    terrain *= ~room  # rooms are ground
    return terrain


def _hazard_field(
    draws: Streams,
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
    offsets = np.arange(SIDE)[:, None] - np.arange(SIDE)[None, :]
    blur = np.exp(-0.5 * (offsets / scale) ** 2)
    blur = np.rint(blur / np.sqrt((blur**2).sum(axis=1, keepdims=True)) * 2.0**20)
    noise = draws.random((SIDE, SIDE)).reshape(n * SIDE, SIDE) * 2.0**24 - 2.0**23
    # Blurs the rows, then (after a transpose, harmless to white noise) the columns, rounding
    # the first pass back to about 24 bits.
    once = np.rint((noise @ blur.T) * 2.0**-23).reshape(n, SIDE, SIDE).transpose(0, 2, 1)
    twice = once.reshape(n * SIDE, SIDE) @ blur.T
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
    result: Maps = terrain.reshape(n, SIDE, SIDE).astype(np.float32, copy=False)
    return result


GENERATORS: dict[str, Callable[..., Maps]] = {
    "open": _open,
    "caves": _caves,
    "rooms": _rooms,
    "hazard_field": _hazard_field,
}
FAMILIES: tuple[str, ...] = tuple(GENERATORS)
PARAMETERS: Mapping[str, Mapping[str, Any]] = {
    family: {
        name: parameter.default
        for name, parameter in inspect.signature(generator).parameters.items()
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY
    }
    for family, generator in GENERATORS.items()
}


def check_family(family: str, params: Mapping[str, Any]) -> None:
    """Refuses an unknown family (``ValueError``) or a parameter it does not have (``TypeError``);
    the values are checked by the generator."""
    if not isinstance(family, str):
        raise TypeError(
            f"family must be a str, one of {', '.join(FAMILIES)}; got {type(family).__name__}"
        )
    if family not in GENERATORS:
        raise ValueError(f"unknown map family {family!r}; the families are {', '.join(FAMILIES)}")
    unknown = sorted(set(params) - set(PARAMETERS[family]))
    if unknown:
        known = ", ".join(PARAMETERS[family]) or "none"
        raise TypeError(
            f"map family {family!r} has no parameter {', '.join(map(repr, unknown))}; "
            f"its parameters are {known}"
        )


def checked_count(name: str, value: object, *, most: int | None = None) -> int:
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if count < 0:
        raise ValueError(f"{name} must be at least 0, got {count}")
    if most is not None and count > most:
        raise ValueError(f"{name} must be at most {most}, got {count}")
    return count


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
