"""Which maps can be completed, with each map's rows packed as the bits of one uint32.

A map is completable when every cell lies within three cells (rows and columns) of a cell that
the centre reaches without entering a wall, so that an agent there reveals it; the check also
turns the cells the start cannot reach into walls, and keeps the start window safe.
"""

import numpy as np
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid.maps.terrain import CENTRE, GROUND, SIDE, START, WALL, Maps

_FULL_ROW = np.uint32(0xFFFFFFFF)


def completable(maps: Maps) -> NDArray[np.bool_]:
    """Which maps can be completed; turns the cells the start cannot reach into walls."""
    maps[:, START, START] = np.minimum(maps[:, START, START], GROUND)
    passable = pack(maps < WALL)
    walled = np.flatnonzero((passable != _FULL_ROW).any(axis=1))
    if walled.size == 0:
        return np.ones(len(maps), dtype=bool)  # without walls every cell is reachable
    reached = reachable(passable[walled])
    seen = reached.copy()
    for shift in range(1, layout.VIEW_RADIUS + 1):
        seen |= (reached << np.uint32(shift)) | (reached >> np.uint32(shift))
    wide = seen.copy()
    for shift in range(1, layout.VIEW_RADIUS + 1):
        wide[:, shift:] |= seen[:, :-shift]
        wide[:, :-shift] |= seen[:, shift:]
    unreached = ~unpack(reached)
    if walled.size == len(maps):
        np.copyto(maps, np.float32(WALL), where=unreached)
    else:
        some = maps[walled]
        np.copyto(some, np.float32(WALL), where=unreached)
        maps[walled] = some
    keep = np.ones(len(maps), dtype=bool)
    keep[walled] = (wide == _FULL_ROW).all(axis=1)
    return keep


def reachable(passable: NDArray[np.uint32]) -> NDArray[np.uint32]:
    """The cells reachable from the centre cell through passable ones, rows packed as bits."""
    if len(passable) < _FEW_MAPS:
        return np.array([_reachable_one(rows) for rows in passable], dtype=np.uint32)
    reached = np.zeros_like(passable)
    reached[:, CENTRE] = np.uint32(1 << CENTRE)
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
_FIRST_COLUMN = sum(1 << (SIDE * row) for row in range(SIDE))
_NOT_FIRST_COLUMN = _CELLS ^ _FIRST_COLUMN
_NOT_LAST_COLUMN = _CELLS ^ (_FIRST_COLUMN << (SIDE - 1))


def _reachable_one(rows: NDArray[np.uint32]) -> NDArray[np.uint32]:
    """``reachable`` of one map, as a whole-map integer."""
    passable = int.from_bytes(rows.astype("<u4").tobytes(), "little")
    reached = passable & (1 << (SIDE * CENTRE + CENTRE))
    while True:
        # Moves into column 0 come from column 31 of the row before, and the reverse: masked.
        grown = reached | (reached << SIDE) | (reached >> SIDE)
        grown |= ((reached << 1) & _NOT_FIRST_COLUMN) | ((reached >> 1) & _NOT_LAST_COLUMN)
        grown &= passable  # which also drops what left the map at its top or bottom
        if grown == reached:
            packed = reached.to_bytes(layout.FLAT_MAP_SIZE // 8, "little")
            return np.frombuffer(packed, dtype="<u4").astype(np.uint32)
        reached = grown


def pack(cells: NDArray[np.bool_]) -> NDArray[np.uint32]:
    """Each row of 32 cells as the bits of one uint32, column j in bit j."""
    packed = np.packbits(cells, axis=-1, bitorder="little")
    return np.ascontiguousarray(packed).view("<u4")[..., 0].astype(np.uint32)


def unpack(rows: NDArray[np.uint32]) -> NDArray[np.bool_]:
    as_bytes = rows.astype("<u4").view(np.uint8).reshape(*rows.shape, 4)
    return np.unpackbits(as_bytes, axis=-1, bitorder="little").view(bool)
