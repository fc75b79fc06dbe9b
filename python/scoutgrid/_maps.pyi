"""The map families of scoutgrid.maps drawn natively, bit for bit, in parallel loops over the
maps."""

from collections.abc import Iterable
from typing import Any

import numpy
import numpy.typing

def generate_each(
    family: str,
    seeds: Iterable[int] | numpy.typing.NDArray[numpy.integer[Any]],
    params: dict[str, Any] | None = None,
) -> numpy.typing.NDArray[numpy.float32]: ...
def episode_map_seeds(
    seed: int,
    worlds: numpy.typing.ArrayLike,
    episodes: numpy.typing.ArrayLike,
) -> numpy.typing.NDArray[numpy.uint64]: ...
def draw_episode_maps(
    state: numpy.typing.NDArray[numpy.float32],
    worlds: numpy.typing.ArrayLike,
    seed: int,
    first_world: int,
    episodes: numpy.typing.ArrayLike,
    family: str,
    params: dict[str, Any] | None = None,
) -> None: ...
