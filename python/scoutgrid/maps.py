"""Stand-in for the seeded map families, with the interface the adapters use, until the real
module takes its place: ``FAMILIES`` and ``generate(family, seed, n, **params)``."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

FAMILIES: tuple[str, ...] = ("open",)


def generate(family: str, seed: int, n: int, **params: Any) -> NDArray[np.float32]:
    """``n`` maps of ground with ``hazards`` hazardous cells each, the same for a seed."""
    if family not in FAMILIES:
        raise ValueError(f"unknown map family {family!r}; the families are {', '.join(FAMILIES)}")
    hazards = int(params.pop("hazards", 40))
    if params:
        raise TypeError(f"map family {family!r} has no parameter {', '.join(map(repr, params))}")
    rng = np.random.default_rng(seed)
    cells = np.zeros((n, 32 * 32), np.float32)
    for plane in cells:
        plane[rng.choice(32 * 32, hazards, replace=False)] = rng.uniform(0.1, 0.6, hazards)
    maps: NDArray[np.float32] = cells.reshape(n, 32, 32)
    maps[:, 13:20, 13:20] = 0.0
    return maps
