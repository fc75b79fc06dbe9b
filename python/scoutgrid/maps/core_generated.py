"""The map the core generates for an environment that has no map file, for any environment
index, bit for bit.

The core generates it from the index of the environment inside its own object, so an object that
hosts environments lo to hi - 1 of a larger batch would give them the maps of 0 to hi - lo - 1.
This module computes the map of a given index with the same float32 operations and the same
single-precision cosine and sine of the platform's math library, so that such an object can be
handed the maps of the batch's indices instead.
"""

import ctypes
import ctypes.util

import numpy as np
import numpy.typing as npt

from scoutgrid.maps.terrain import SIDE

_LIBM = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_COSF = _LIBM.cosf
_SINF = _LIBM.sinf
for _function in (_COSF, _SINF):
    _function.argtypes = [ctypes.c_float]
    _function.restype = ctypes.c_float

_FREQUENCY = np.float32(0.3)
_HALF = np.float32(0.5)


def generated_map(env_idx: int) -> npt.NDArray[np.float32]:
    """The (32, 32) float32 map generated for environment ``env_idx``.

    A cell is clamp((cos(row * 0.3 + 2a) + sin(column * 0.3 + a)) * 0.5, -1, 1) with a the index
    as float32; the cosine depends only on the row and the sine only on the column.
    """
    a = np.float32(env_idx)
    b = a + a
    lines = np.arange(SIDE, dtype=np.float32) * _FREQUENCY
    row_term = np.array([_COSF(x) for x in (lines + b).tolist()], dtype=np.float32)
    col_term = np.array([_SINF(x) for x in (lines + a).tolist()], dtype=np.float32)
    cells = (row_term[:, np.newaxis] + col_term[np.newaxis, :]) * _HALF
    clamped: npt.NDArray[np.float32] = np.clip(cells, np.float32(-1.0), np.float32(1.0))
    return clamped
