"""The map an environment generates when it has no map file, for any environment index.

The core generates it from the index of the environment inside its own object, so an object that
hosts environments lo to hi - 1 of a larger batch would give them the maps of 0 to hi - lo - 1.
This module computes the map of a given index with the same float32 operations and the same
single-precision cosine and sine of the platform's math library, bit for bit, so that such an
object can be handed the right maps as files.
"""

import ctypes
import ctypes.util
import os
from collections.abc import Iterable

import numpy as np
import numpy.typing as npt

from scoutgrid.layout import FLAT_MAP_SIZE, MAP_SIDE

_LIBM = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_COSF = _LIBM.cosf
_SINF = _LIBM.sinf
for _function in (_COSF, _SINF):
    _function.argtypes = [ctypes.c_float]
    _function.restype = ctypes.c_float

_FREQUENCY = np.float32(0.3)
_HALF = np.float32(0.5)


def generated_map(env_idx: int) -> npt.NDArray[np.float32]:
    """The 1024 float32 cells of the map generated for environment ``env_idx``, row-major.

    A cell is clamp((cos(row * 0.3 + 2a) + sin(column * 0.3 + a)) * 0.5, -1, 1) with a the index
    as float32; the cosine depends only on the row and the sine only on the column.
    """
    a = np.float32(env_idx)
    b = a + a
    lines = np.arange(MAP_SIDE, dtype=np.float32) * _FREQUENCY
    row_term = np.array([_COSF(x) for x in (lines + b).tolist()], dtype=np.float32)
    col_term = np.array([_SINF(x) for x in (lines + a).tolist()], dtype=np.float32)
    cells = (row_term[:, np.newaxis] + col_term[np.newaxis, :]) * _HALF
    clamped: npt.NDArray[np.float32] = np.clip(cells, np.float32(-1.0), np.float32(1.0))
    return clamped.reshape(FLAT_MAP_SIZE)


def write_generated_maps(directory: str, env_indices: Iterable[int]) -> list[str]:
    """Writes the generated map of each index as a map file in ``directory``; returns the paths."""
    paths = []
    for env_idx in env_indices:
        path = os.path.join(directory, f"generated-{env_idx}.map")
        generated_map(env_idx).astype("<f4").tofile(path)
        paths.append(path)
    return paths
