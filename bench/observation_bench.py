"""`make bench`, observations: what the Gymnasium vector env's step costs beyond the core's.

At 1024 and 4096 worlds, on one thread and on all cores (a subprocess each, so that
OMP_NUM_THREADS fixes the thread count), times side by side in the same process: the core step,
the two feature calls the observation makes, the crop kernel alone, its floor (a parallel copy
that writes the same bytes in the same loop over worlds) and the step of
``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point")``,
with copied observations (the default) and, where the env has the option, ``copy=False``. Each
repetition runs every case for the same number of calls, the order rotating, and keeps the median
call; ratios are taken within a repetition. Before every timed call every agent is brought back
to life, so that each step moves, draws and reveals for all four. Prints a table and the targets
and writes the figures to bench/results/observations-<timestamp>.json.
"""

import argparse
import datetime
import inspect
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
SIZES = [1024, 4096]
REPETITIONS = 7
ACTION_SETS = 16
ENV_ID = "scoutgrid/Explore-v0"


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def cpu_name():
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        return next(
            line.split(":", 1)[1].strip()
            for line in lscpu.splitlines()
            if line.startswith("Model name")
        )
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def cases_for(n_worlds, rng):
    """name -> (call(i), revive()) for every case timed at n_worlds."""
    import gymnasium

    from scoutgrid import BatchedEnvironment, StateView
    from scoutgrid._observe import build_observations, copy_floor
    from scoutgrid.feature_types import FeatureType
    from scoutgrid.gym_env import ExploreVectorEnv
    from scoutgrid.observations import CROP_SIDE, FEATURE_COUNT, GRID_CHANNELS

    core = BatchedEnvironment(n_worlds, seed=12345, reset_automatically=False)
    core_alive = StateView(core).agent_alive
    world_actions = [
        rng.uniform(-1, 1, (n_worlds, 8)).astype(np.float32) for _ in range(ACTION_SETS)
    ]
    entry_actions = [a.reshape(4 * n_worlds, 2) for a in world_actions]
    state = core.get_state()
    frontier = core.get_gravity_attractions(feature_type=FeatureType.FRONTIER, normalize=True)
    agents = core.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True)
    grid = np.empty((4 * n_worlds, GRID_CHANNELS, CROP_SIDE, CROP_SIDE), np.float32)
    features = np.empty((4 * n_worlds, FEATURE_COUNT), np.float32)
    row_floats = (grid.size + features.size) // n_worlds
    source = rng.random((n_worlds, row_floats), dtype=np.float32)
    destination = np.empty_like(source)

    def revive_core():
        core_alive[:] = 1.0

    def feature_calls(i):
        core.get_gravity_attractions(feature_type=FeatureType.FRONTIER, normalize=True)
        core.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True)

    cases = {
        "core step": (lambda i: core.step(world_actions[i % ACTION_SETS]), revive_core),
        "feature calls": (feature_calls, revive_core),
        "crop kernel": (
            lambda i: build_observations(state, frontier, agents, grid, features),
            revive_core,
        ),
        "floor": (lambda i: copy_floor(source, destination), revive_core),
    }
    variants = [("gym step", {})]
    if "copy" in inspect.signature(ExploreVectorEnv.__init__).parameters:
        variants.append(("gym step, copy=False", {"copy": False}))
    for name, options in variants:
        env = gymnasium.make_vec(
            ENV_ID, num_envs=n_worlds, vectorization_mode="vector_entry_point", **options
        )
        env.reset(seed=12345)
        alive = StateView(env.unwrapped.core).agent_alive
        cases[name] = (
            (lambda i, env=env: env.step(entry_actions[i % ACTION_SETS])),
            (lambda alive=alive: alive.__setitem__(slice(None), 1.0)),
        )
    return cases


def time_cases(cases, seconds):
    """Per case, the median seconds of a call in each repetition; the order rotates."""
    names = list(cases)
    one_round = 0.0
    for name in names:
        call, revive = cases[name]
        for i in range(3):  # warm-up: pages, caches, the thread pool
            revive()
            call(i)
        revive()
        start = time.perf_counter()
        call(0)
        one_round += time.perf_counter() - start
    calls = max(5, int(seconds / (REPETITIONS * max(one_round, 1e-6))))
    medians = {name: [] for name in names}
    for r in range(REPETITIONS):
        for which in range(len(names)):
            name = names[(which + r) % len(names)]
            call, revive = cases[name]
            times = []
            for i in range(calls):
                revive()
                start = time.perf_counter()
                call(i)
                times.append(time.perf_counter() - start)
            medians[name].append(statistics.median(times))
    return medians


def worker(sizes, seconds):
    rng = np.random.default_rng(12345)
    results = []
    for n in sizes:
        medians = time_cases(cases_for(n, rng), seconds / len(sizes))
        results.append({"n_worlds": n, "seconds": medians})
    print(json.dumps(results))


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def figures_of(run, threads):
    """Medians and ratios (each taken within a repetition) of one worker's results."""
    s = {name: np.array(v) for name, v in run["seconds"].items()}
    core_calls = s["core step"] + s["feature calls"]
    out = {
        "n_worlds": run["n_worlds"],
        "threads": threads,
        "ms": {name: summary(list(v * 1e3)) for name, v in s.items()},
        "crop / floor": summary(list(s["crop kernel"] / s["floor"])),
    }
    for name in [n for n in s if n.startswith("gym step")]:
        out[name] = {
            "added ms": summary(list((s[name] - core_calls) * 1e3)),
            "added / core step": summary(list((s[name] - core_calls) / s["core step"])),
            "gym / core step": summary(list(s[name] / s["core step"])),
            "agent-steps/s": summary(list(4 * run["n_worlds"] / s[name])),
        }
    return out


def render(machine, figures):
    lines = [
        f"scoutgrid observation benchmark: {machine['cpu']}, {machine['cores']} cores, "
        f"{machine['date']}",
        "",
        "ms per call, median of the repetitions' medians (range across repetitions)",
    ]
    names = list(figures[0]["ms"])
    lines.append(f"{'worlds':>6} {'thr':>4} " + " ".join(f"{n:>24}" for n in names))
    for f in figures:
        cells = [f"{m['median']:.3f} ({m['min']:.3f}-{m['max']:.3f})" for m in f["ms"].values()]
        lines.append(f"{f['n_worlds']:>6} {f['threads']:>4} " + " ".join(f"{c:>24}" for c in cells))
    lines += ["", "Targets (median of the per-repetition ratios, range in brackets)"]
    for f in figures:
        where = f"{f['n_worlds']} worlds, {f['threads']} thr"

        def line(what, ratio, limit, where=where):
            met = "met    " if ratio["median"] <= limit else "NOT MET"
            lines.append(
                f"  {met}  {what + ', ' + where:<58} {ratio['median']:>7.3f} "
                f"[{ratio['min']:.3f}, {ratio['max']:.3f}]  <= {limit}"
            )

        line("crop kernel / floor", f["crop / floor"], 1.3)
        for name in [n for n in f if n.startswith("gym step")]:
            line(f"{name}: added beyond core calls / core step", f[name]["added / core step"], 0.5)
            line(f"{name} / core step (goal)", f[name]["gym / core step"], 2.0)
            rate = f[name]["agent-steps/s"]["median"]
            added = f[name]["added ms"]["median"]
            lines.append(
                f"           {name}: {rate:.3g} agent-steps/s, adds {added:.3f} ms "
                f"beyond the core calls, {where}"
            )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--seconds",
        type=float,
        default=12.0,
        help="seconds of measurement per thread count (default 12)",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.worker:
        worker(sizes, args.seconds)
        return
    figures = []
    for threads in sorted({1, cores()}):
        env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
        command = [
            sys.executable,
            __file__,
            "--worker",
            "--sizes",
            args.sizes,
            "--seconds",
            str(args.seconds),
        ]
        runs = json.loads(
            subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        )
        figures += [figures_of(run, threads) for run in runs]
    machine = {
        "cpu": cpu_name(),
        "cores": cores(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
    }
    print(render(machine, figures))
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"observations-{stamp}.json"
    path.write_text(json.dumps({"machine": machine, "figures": figures}, indent=1))
    print(f"\nfigures written to {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
