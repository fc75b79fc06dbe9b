"""`make bench`, maps: the native map families against the NumPy generators they reproduce.

On one thread and on all cores (a subprocess each, so that OMP_NUM_THREADS fixes the thread
count), times side by side in the same process: 1024 maps of each family drawn by
``scoutgrid._maps.generate_each`` and by its NumPy twin,
``scoutgrid.maps.drawing.reference_generate_each``; the map seeds of 4096 worlds from
``_maps.episode_map_seeds`` and from one ``np.random.SeedSequence`` per world; and a step's resets
at 4096 worlds, the maps of 14 worlds drawn into the state, natively by
``_maps.draw_episode_maps`` and as the worlds drew them in NumPy. Each repetition gives every case
the same share of the time, the order rotating, and keeps the median call; ratios are taken within
a repetition; beside them, the same parallel loop over 1024 items doing nothing. The parallel
capacity of the machine (/work/shared/tools/parallel-capacity, where it exists) is measured
before and after and printed beside the target. Prints a table and the target (1024 maps of each
family within 2 ms on all cores), with what bounds it where it is not met, and writes the figures
to bench/results/maps-<timestamp>.json.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from machine import cores, cpu_name, parallel_capacity

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
MAPS = 1024
WORLDS = 4096
RESETTING = 14  # the worlds of 4096 whose 300-step episodes end in a step, on average
REPETITIONS = 7
TARGET_MS = 2.0


def cases():
    """name -> call, the native and Python sides of each comparison."""
    from scoutgrid import _maps, layout, maps
    from scoutgrid.maps.drawing import reference_generate_each

    seeds = np.random.SeedSequence(12345).generate_state(MAPS, np.uint64)
    out = {}
    for family in maps.FAMILIES:
        out[f"{family} native"] = lambda family=family: _maps.generate_each(family, seeds)
        # maps.generate_each draws natively too: its NumPy twin is the Python side.
        out[f"{family} python"] = lambda family=family: reference_generate_each(family, seeds)
    worlds = np.arange(WORLDS)
    episodes = np.random.default_rng(1).integers(0, 1000, WORLDS)

    def python_seeds():
        for g, j in zip(worlds.tolist(), episodes.tolist()):
            np.random.SeedSequence(7, spawn_key=(g, j)).generate_state(1, np.uint64)

    out["seeds native"] = lambda: _maps.episode_map_seeds(7, worlds, episodes)
    out["seeds python"] = python_seeds

    state = np.zeros((WORLDS, layout.STATE_STRIDE), np.float32)

    def plane(offset):
        return state[:, offset : offset + layout.FLAT_MAP_SIZE]

    true_map, observed = plane(layout.TRUE_MAP_OFFSET), plane(layout.OBSERVED_MAP_OFFSET)
    expected, explored = plane(layout.EXPECTED_MAP_OFFSET), plane(layout.EXPLORED_MASK_OFFSET)
    resetting = np.sort(np.random.default_rng(2).choice(WORLDS, RESETTING, replace=False))

    def python_resets():
        # What the worlds do for the worlds they reset: a seed each, the maps, the two planes.
        map_seeds = [
            int(np.random.SeedSequence(7, spawn_key=(w, episodes[w])).generate_state(1, "u8")[0])
            for w in resetting.tolist()
        ]
        true_map[resetting] = reference_generate_each("open", map_seeds).reshape(RESETTING, -1)
        revealed = explored[resetting] > layout.EXPLORED_THRESHOLD
        observed[resetting] = np.where(revealed, true_map[resetting], expected[resetting])

    out["14 resets native"] = lambda: _maps.draw_episode_maps(
        state, resetting, 7, 0, episodes, "open"
    )
    out["14 resets python"] = python_resets
    # The parallel loop's own cost over as many items as the maps: one float each.
    from scoutgrid._observe import copy_floor

    nothing, nowhere = np.zeros((MAPS, 1), np.float32), np.empty((MAPS, 1), np.float32)
    out["empty loop"] = lambda: copy_floor(nothing, nowhere)
    return out


def time_cases(calls_by_name, seconds):
    """Per case, the median seconds of a call in each repetition; the order rotates.

    Each case gets the same share of the time, so a fast case is called many times in a row
    (its thread pool warm, as in a loop of steps) even beside a NumPy case of 100 ms."""
    names = list(calls_by_name)
    once = {}
    for name in names:
        call = calls_by_name[name]
        for _ in range(2):  # warm-up: pages, caches, the thread pool
            call()
        start = time.perf_counter()
        call()
        once[name] = time.perf_counter() - start
    share = seconds / (REPETITIONS * len(names))
    calls = {name: max(3, int(share / max(once[name], 1e-6))) for name in names}
    medians = {name: [] for name in names}
    for r in range(REPETITIONS):
        for which in range(len(names)):
            name = names[(which + r) % len(names)]
            times = []
            for _ in range(calls[name]):
                start = time.perf_counter()
                calls_by_name[name]()
                times.append(time.perf_counter() - start)
            medians[name].append(statistics.median(times))
    return medians


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def figures_of(medians, threads):
    s = {name: np.array(v) for name, v in medians.items()}
    pairs = sorted({name.rsplit(" ", 1)[0] for name in s if name.endswith((" native", " python"))})
    return {
        "threads": threads,
        "ms": {name: summary(list(v * 1e3)) for name, v in s.items()},
        "python / native": {
            pair: summary(list(s[f"{pair} python"] / s[f"{pair} native"])) for pair in pairs
        },
    }


def render(machine, figures):
    lines = [
        f"scoutgrid maps benchmark: {machine['cpu']}, {machine['cores']} cores, {machine['date']}",
        "",
        "ms per call, median of the repetitions' medians (range across repetitions); "
        f"{MAPS} maps a call, seeds of {WORLDS} worlds, {RESETTING} resets of {WORLDS} worlds",
    ]
    for f in figures:
        lines.append(f"  {f['threads']} thread(s)")
        for pair, ratio in f["python / native"].items():
            native, python = f["ms"][f"{pair} native"], f["ms"][f"{pair} python"]
            lines.append(
                f"    {pair:<18} native {native['median']:8.3f} ({native['min']:.3f}-"
                f"{native['max']:.3f})  python {python['median']:8.3f} ({python['min']:.3f}-"
                f"{python['max']:.3f})  python/native {ratio['median']:7.1f} "
                f"[{ratio['min']:.1f}, {ratio['max']:.1f}]"
            )
    for f in figures:
        per_world = f["ms"]["seeds native"]["median"] * 1e6 / WORLDS
        threads = f["threads"]
        lines.append(f"  seed derivation, native, {threads} thread(s): {per_world:.0f} ns a world")
    capacity = f"capacity {machine['capacity before']} / {machine['capacity after']}"
    lines += [
        "",
        f"Target: {MAPS} maps of each family within {TARGET_MS} ms on all cores; below a target "
        "not met, what bounds it, measured in the same run",
    ]
    one, widest = figures[0], figures[-1]
    speed_up = capacity_figure(machine["capacity before"])
    loop = widest["ms"]["empty loop"]["median"]
    for pair in widest["python / native"]:
        if pair.startswith(("seeds", "14 ")):
            continue
        ms = widest["ms"][f"{pair} native"]
        met = ms["median"] <= TARGET_MS
        lines.append(
            f"  {'met    ' if met else 'NOT MET'}  {pair}, {widest['threads']} threads "
            f"{ms['median']:7.3f} ms [{ms['min']:.3f}, {ms['max']:.3f}]  <= {TARGET_MS}  "
            f"({capacity})"
        )
        if not met:
            alone = one["ms"][f"{pair} native"]["median"]
            spread = f"{alone / speed_up:.3f} ms, " if speed_up else ""
            lines.append(
                f"           bound: 1 thread {alone:.3f} ms / the capacity measured before "
                f"= {spread}an empty loop over {MAPS} items on {widest['threads']} threads "
                f"{loop:.3f} ms"
            )
    return "\n".join(lines)


def capacity_figure(text):
    """The speed-up in the capacity tool's figure ("7.6 x on 15 threads"), or None."""
    try:
        return float(text.split(" x", 1)[0])
    except ValueError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--seconds",
        type=float,
        default=8.0,
        help="seconds of measurement per thread count (default 8)",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(time_cases(cases(), args.seconds)))
        return
    capacity_before = parallel_capacity()
    figures = []
    for threads in sorted({1, cores()}):
        # The NumPy twin's blur is a matrix product: OpenBLAS's threads, which spin for a while
        # after each, would take the cores from the native call that follows it.
        env = {**os.environ, "OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": "1"}
        command = [sys.executable, __file__, "--worker", "--seconds", str(args.seconds)]
        run = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
        figures.append(figures_of(json.loads(run.stdout), threads))
    machine = {
        "cpu": cpu_name(),
        "cores": cores(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "capacity before": capacity_before,
        "capacity after": parallel_capacity(),
    }
    print(render(machine, figures))
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"maps-{stamp}.json"
    path.write_text(json.dumps({"machine": machine, "figures": figures}, indent=1))
    print(f"\nfigures written to {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
