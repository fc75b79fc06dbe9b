"""Arrays cut into ``bytes`` pieces that Ray carries inside a call, and joined again.

Ray carries an argument or a result of up to 100 KiB inside the call itself and moves a larger
one through its object store, which costs milliseconds more; and an ``ndarray`` argument costs
about 0.6 ms to hand over whatever its size, a ``bytes`` one 0.1 to 0.3 ms. So the attraction
vectors (32 bytes per environment) travel as raw bytes in pieces of at most ``PIECE_BYTES``,
as several returns. (Not the state, at 32 KiB per environment: 128 MiB in such pieces took
1.8-2.0 s; it comes over the shard's step channel.)
"""

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

# A little under Ray's 100 KiB, which counts its own framing of the object too.
PIECE_BYTES = 96 * 1024


def piece_count(nbytes: int) -> int:
    """How many pieces carry ``nbytes`` bytes (one, empty, for none)."""
    return max(1, -(-nbytes // PIECE_BYTES))


def cut(*arrays: NDArray[np.generic]) -> list[bytes]:
    """The bytes of ``arrays``, one after the other, in ``piece_count`` pieces."""
    raw = b"".join(np.ascontiguousarray(array).tobytes() for array in arrays)
    return [raw[a : a + PIECE_BYTES] for a in range(0, max(len(raw), 1), PIECE_BYTES)]


def as_returns(pieces: list[bytes]) -> bytes | list[bytes]:
    """``pieces`` as a Ray method with ``len(pieces)`` returns gives them back: one alone, several
    as a list."""
    return pieces[0] if len(pieces) == 1 else pieces


def join_into(pieces: Sequence[bytes], *arrays: NDArray[np.generic]) -> None:
    """Fills ``arrays`` (contiguous, one after the other) from the bytes of ``pieces``."""
    raw = np.frombuffer(b"".join(pieces), dtype=np.uint8)
    start = 0
    for array in arrays:
        flat = array.reshape(-1).view(np.uint8)
        flat[:] = raw[start : start + flat.size]
        start += flat.size
    assert start == raw.size, f"{raw.size} bytes received for arrays of {start}"
