"""Times ``scoutgrid.maps.generate`` per family: microseconds per map for a few batch sizes.

Each size runs REPEATS times with a new seed each time, the families taking turns, and the
table shows the median and the range. Run it with the package installed:
python tools/time_maps.py
"""

import platform
import time

import numpy as np

from scoutgrid import maps

SIZES = (1, 16, 1024)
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
    print(f"{'family':>13}" + "".join(f"{f'n={n}':>24}" for n in SIZES))
    timings = {(family, n): [] for family in maps.FAMILIES for n in SIZES}
    for repeat in range(REPEATS):
        for n in SIZES:
            for family in maps.FAMILIES:
                start = time.perf_counter()
                maps.generate(family, repeat, n)
                timings[family, n].append((time.perf_counter() - start) / n * 1e6)
    for family in maps.FAMILIES:
        cells = []
        for n in SIZES:
            values = np.array(timings[family, n])
            cells.append(f"{np.median(values):.1f} ({values.min():.1f}-{values.max():.1f})")
        print(f"{family:>13}" + "".join(f"{cell:>24}" for cell in cells))


if __name__ == "__main__":
    main()
