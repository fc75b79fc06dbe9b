"""Times ``scoutgrid.maps`` per family: microseconds per map for a few batch sizes, of
``generate(family, seed, n)`` and of ``generate_each(family, seeds)`` with n given seeds (as the
worlds draw the maps of the worlds they reset).

Each size runs REPEATS times with new seeds each time, the families taking turns, and the
tables show the median and the range. Run it with the package installed:
python tools/time_maps.py
"""

import platform
import time
from collections.abc import Callable

import numpy as np

from scoutgrid import maps

SIZES = (1, 16, 64, 1024)
REPEATS = 9


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main() -> None:
    print(f"{cpu_name()}; microseconds per map, median (min-max) of {REPEATS} runs")
    print("generate(family, seed, n)")
    table(lambda family, repeat, n: maps.generate(family, repeat, n))
    print("generate_each(family, n seeds)")
    table(lambda family, repeat, n: maps.generate_each(family, range(repeat * n, repeat * n + n)))


def table(make: Callable[[str, int, int], object]) -> None:
    print(f"{'family':>13}" + "".join(f"{f'n={n}':>24}" for n in SIZES))
    timings: dict[tuple[str, int], list[float]] = {
        (family, n): [] for family in maps.FAMILIES for n in SIZES
    }
    for repeat in range(REPEATS):
        for n in SIZES:
            for family in maps.FAMILIES:
                start = time.perf_counter()
                make(family, repeat, n)
                timings[family, n].append((time.perf_counter() - start) / n * 1e6)
    for family in maps.FAMILIES:
        cells = []
        for n in SIZES:
            values = np.array(timings[family, n])
            cells.append(f"{np.median(values):.1f} ({values.min():.1f}-{values.max():.1f})")
        print(f"{family:>13}" + "".join(f"{cell:>24}" for cell in cells))


if __name__ == "__main__":
    main()
