"""Seeded families of 32 × 32 maps, and the raw map file format the environment reads.

A map is one float32 value per cell, and the value is the terrain's whole effect on speed and
danger (``terrain``: ``GROUND``, ``FAST_GROUND``, hazards and ``WALL``, all within
``VALUE_RANGE``). Four families draw maps from seeds (``families``: ``FAMILIES`` and their
``PARAMETERS``), each from SplitMix64 streams of its own (``streams``).

Every generated map is completable (``reachability``): the 7 × 7 start window around cell
(16, 16), where all four agents begin, is safe; cells that the start does not reach without
entering a wall are walls too; and every cell lies within three cells (rows and columns) of a
reachable cell, so an agent there reveals it.

``generate_each(family, seeds, **params)`` gives one map per seed, map i depending on
``seeds[i]`` alone; ``generate(family, seed, n, **params)`` gives n different maps of one seed
(``drawing``). ``save``, ``load``, ``write_map_directory`` and ``shipped_map_paths`` handle map
files (``files``). The ``maps`` option of the adapters and the demo is read by ``option``.
"""

from scoutgrid.maps.drawing import generate, generate_each
from scoutgrid.maps.families import FAMILIES, PARAMETERS
from scoutgrid.maps.files import MAP_FILE_BYTES, load, save, shipped_map_paths, write_map_directory
from scoutgrid.maps.streams import Seeds
from scoutgrid.maps.terrain import FAST_GROUND, GROUND, VALUE_RANGE, WALL, Maps

__all__ = [
    "FAMILIES",
    "FAST_GROUND",
    "GROUND",
    "MAP_FILE_BYTES",
    "PARAMETERS",
    "VALUE_RANGE",
    "WALL",
    "Maps",
    "Seeds",
    "generate",
    "generate_each",
    "load",
    "save",
    "shipped_map_paths",
    "write_map_directory",
]
