"""The ``maps`` option, one meaning everywhere it is taken: the adapters, the sharded vector env,
the demo and the command line.

``maps`` is one of three things:

- a family of ``scoutgrid.maps`` (``DEFAULT_MAPS`` unless given), its parameters in
  ``map_params``: a new map of the family for every episode, drawn from a seed;
- ``"generated"``: the core's own map of each world, the same at every reset;
- a directory: its ``.map`` files in name order, world g taking file g modulo their count; each
  must be a regular file of exactly 4096 bytes of finite values.

``parse_maps`` turns it into one of ``FamilyMaps``, ``GeneratedMaps`` or ``MapDirectory``, or
refuses it with a ``ValueError`` (a family's unknown parameter: ``TypeError``) before anything
is built.
"""

import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from scoutgrid.maps.drawing import generate_each
from scoutgrid.maps.families import FAMILIES
from scoutgrid.maps.files import checked_value_range, map_files
from scoutgrid.maps.terrain import VALUE_RANGE

# Varied, completable ground with a few hazards: a new layout every episode that a policy can
# learn to finish.
DEFAULT_MAPS = "open"
GENERATED_MAPS = "generated"

MapsOption = str | os.PathLike[str]


@dataclass(frozen=True)
class FamilyMaps:
    """A new map of ``family`` with ``params`` for every episode."""

    family: str
    params: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class GeneratedMaps:
    """The core's own map of each world, the same at every reset."""


@dataclass(frozen=True)
class MapDirectory:
    """The map files of ``directory`` in name order, world g taking file g modulo their count."""

    directory: str
    paths: tuple[str, ...]


MapSource = FamilyMaps | GeneratedMaps | MapDirectory


def parse_maps(maps: MapsOption, map_params: Mapping[str, Any] | None = None) -> MapSource:
    """What ``maps`` (and ``map_params``, which go with a family alone) asks for."""
    if not isinstance(maps, (str, os.PathLike)):
        raise TypeError(f"maps must be a str or a path, got {type(maps).__name__}")
    if map_params is not None and not isinstance(map_params, Mapping):
        raise TypeError(f"map_params must be a dict or None, got {type(map_params).__name__}")
    params = dict(map_params or {})
    if maps in FAMILIES:
        generate_each(str(maps), [], **params)  # draws nothing; checks the parameters
        return FamilyMaps(str(maps), params)
    if params:
        raise ValueError(f"map_params go with a map family, not with maps={maps!r}")
    if maps == GENERATED_MAPS:
        return GeneratedMaps()
    if isinstance(maps, (str, os.PathLike)) and Path(maps).is_dir():
        paths = tuple(map_files(maps))
        checked_value_range(paths, "maps")
        return MapDirectory(str(maps), paths)
    raise ValueError(
        f"maps must be one of the families {FAMILIES}, "
        f"{GENERATED_MAPS!r} or a directory of map files, got {maps!r}"
    )


# The core's own maps lie in [-1, 1].
_GENERATED_RANGE = (-1.0, 1.0)


def check_map_paths(paths: object, argument: str) -> tuple[str, ...]:
    """A list of map files (``expected_map_paths``) as a tuple, each file checked as the files of
    a map directory are."""
    if isinstance(paths, (str, bytes, os.PathLike)) or not isinstance(paths, Iterable):
        raise TypeError(f"{argument} must be a sequence of paths, got {type(paths).__name__}")
    checked = tuple(os.fspath(path) for path in paths)
    checked_value_range(checked, argument)
    return checked


def observed_map_range(source: MapSource, expected_map_paths: Iterable[str]) -> tuple[float, float]:
    """The bounds of the values an agent can see in ``observed_map``: ``VALUE_RANGE`` widened to
    cover the core's own maps and every map file given."""
    ranges = [VALUE_RANGE, checked_value_range(expected_map_paths, "expected_map_paths")]
    if isinstance(source, GeneratedMaps):
        ranges.append(_GENERATED_RANGE)
    elif isinstance(source, MapDirectory):
        ranges.append(checked_value_range(source.paths, "maps"))
    present = [bounds for bounds in ranges if bounds is not None]
    return min(low for low, _ in present), max(high for _, high in present)
