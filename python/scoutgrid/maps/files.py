"""Map files: the raw format ``BatchedEnvironment`` reads, directories of them, and the ones
that ship with the package.

A map file holds the 1024 values as little-endian float32, row by row, without a header: 4096
bytes, the format the environment reads from the paths in ``map_paths`` and
``expected_map_paths``. The package ships a few maps of each family in ``shipped/<family>/``,
made by tools/make_map_files.py; ``shipped_map_paths(family)`` lists them.
"""

import os
from collections.abc import Iterable
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from scoutgrid import layout
from scoutgrid.maps.drawing import generate
from scoutgrid.maps.families import check_family
from scoutgrid.maps.terrain import SIDE

MAP_FILE_BYTES = layout.FLAT_MAP_SIZE * 4
MAP_FILE_SUFFIX = ".map"
_FILE_DTYPE = np.dtype("<f4")
_SHIPPED = Path(__file__).resolve().parent / "shipped"


def save(path: str | os.PathLike[str], plane: ArrayLike) -> None:
    """Writes one map, a (32, 32) or (1024,) array of real numbers, as a 4096-byte map file."""
    values = np.asarray(plane)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"a map holds real numbers, not {values.dtype}")
    if values.shape not in ((SIDE, SIDE), (layout.FLAT_MAP_SIZE,)):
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
    return np.frombuffer(data, _FILE_DTYPE).astype(np.float32).reshape(SIDE, SIDE)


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
        path = directory / f"{index:0{digits}d}{MAP_FILE_SUFFIX}"
        save(path, plane)
        paths.append(str(path))
    return paths


def map_files(directory: str | os.PathLike[str]) -> list[str]:
    """The map files of a directory, in name order; refuses a directory that holds none."""
    files = sorted(path for path in Path(directory).iterdir() if path.suffix == MAP_FILE_SUFFIX)
    if not files:
        raise ValueError(f"maps: {directory} holds no {MAP_FILE_SUFFIX} files")
    return [str(path) for path in files]


def checked_value_range(paths: Iterable[str], argument: str) -> tuple[float, float] | None:
    """The lowest and highest value of the map files, None for no files.

    The environment reads any path it is given and makes do with what it finds (a short file
    fills the start of the map, a directory or a missing file gives zeros or its own map), so
    the adapters refuse, naming ``argument`` and the file, what is not a regular file of exactly
    4096 bytes (after links) or holds a value that is not finite.
    """
    lowest, highest = np.inf, -np.inf
    for path in paths:
        target = Path(path)
        if not target.exists():
            what = "a dangling link" if target.is_symlink() else "missing"
            raise ValueError(f"{argument}: {path} is {what}")
        if not target.is_file():
            raise ValueError(f"{argument}: {path} is not a regular file")
        size = target.stat().st_size
        if size != MAP_FILE_BYTES:
            raise ValueError(
                f"{argument}: {path} holds {size} bytes; a map file holds exactly {MAP_FILE_BYTES}"
            )
        values = load(path)
        if not np.isfinite(values).all():
            raise ValueError(f"{argument}: {path} holds a value that is not finite")
        lowest, highest = min(lowest, float(values.min())), max(highest, float(values.max()))
    return None if lowest > highest else (lowest, highest)


def shipped_map_paths(family: str) -> list[str]:
    """The paths of the map files of ``family`` that come with the package, in order."""
    check_family(family, {})
    return sorted(str(path) for path in (_SHIPPED / family).glob(f"*{MAP_FILE_SUFFIX}"))
