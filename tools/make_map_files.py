"""Writes the map files that ship with the package: python/scoutgrid/maps/shipped/<family>/NNN.map.

Each family gets MAPS_PER_FAMILY maps drawn with its default parameters from SEED, so running
this again writes the same bytes. Run it from anywhere: python tools/make_map_files.py
"""

import shutil
from pathlib import Path

from scoutgrid import maps

MAPS_PER_FAMILY = 8
SEED = 2026
DESTINATION = Path(__file__).resolve().parent.parent / "python" / "scoutgrid" / "maps" / "shipped"


def main() -> None:
    for family in maps.FAMILIES:
        directory = DESTINATION / family
        shutil.rmtree(directory, ignore_errors=True)
        paths = maps.write_map_directory(directory, family, SEED, MAPS_PER_FAMILY)
        print(f"wrote {len(paths)} maps of family {family!r} to {directory}")


if __name__ == "__main__":
    main()
