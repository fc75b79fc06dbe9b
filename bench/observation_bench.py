"""`make bench`, observations: what the Gymnasium vector env's step costs beyond the core's.

At 1024 and 4096 worlds, on one thread and on all cores (a subprocess each, so that
OMP_NUM_THREADS fixes the thread count), times side by side in the same process: the core step,
the two feature calls the observation makes, the crop kernel alone, its floor (a parallel copy
that writes the same bytes in the same loop over worlds), the same copy into newly allocated
arrays (the floor of ``copy=True``, whose observations are new pages every step), the same loop
copying one float per world (what forking and joining the team over the worlds costs), the same
loop loading every cache line the crops read (``crop_read_floor``), the core step, feature calls
and crop kernel called one after the other on worlds of their own (what a step without the
fused loop costs: each call timed alone finds the caches holding only its own data, which no
step can keep), the memory work a step that observes every world cannot avoid
(``step_traffic_floor``: every cache line of each world's explored mask loaded, which the
frontier pull reads whole, its trace planes rewritten, as their decay does, and its observation
rows written; the windows the step also reads are left out), the native step that steps and
observes every world in one loop (``scoutgrid._observe.step_and_observe``) and the step of
``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point")``,
with copied observations (the default), with ``copy=False``, and with ``copy=False`` and
300-step episodes whose ends are spread evenly over the steps (1/300 of the worlds reset at each
step, each on a new map of the default family). Each
repetition runs every case for the same number of calls, the order rotating, and keeps the median
call; ratios are taken within a repetition. Before every timed call every agent is brought back
to life, so that each step moves, draws and reveals for all four. The parallel capacity of the
machine (/work/shared/tools/parallel-capacity, where it exists) is measured before and after and
printed beside the all-cores figures. Unless OMP_WAIT_POLICY is set, all cores are measured
once more with OMP_WAIT_POLICY=passive: threads that sleep while they wait, which on a busy
machine leave the cores to the threads the team waits for. Prints a table and the targets and
writes the figures to bench/results/observations-<timestamp>.json.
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
SIZES = [1024, 4096]
REPETITIONS = 7
ACTION_SETS = 16
ENV_ID = "scoutgrid/Explore-v0"
EPISODE_STEPS = 300
STEPS_PER_SECOND_GOAL = 1.0e7


def cases_for(n_worlds, rng):
    """name -> (call(i), revive()) for every case timed at n_worlds."""
    import gymnasium

    from scoutgrid import BatchedEnvironment, StateView
    from scoutgrid._observe import (
        build_observations,
        copy_floor,
        crop_read_floor,
        step_and_observe,
        step_traffic_floor,
    )
    from scoutgrid.feature_types import FeatureType
    from scoutgrid.observations import CROP_SIDE, FEATURE_COUNT, GRID_CHANNELS, empty_observations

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
    crop_reads = np.empty(4 * n_worlds, np.float32)
    # One float per world: the loop's own cost, forking and joining the team over the worlds.
    nothing, nowhere = np.zeros((n_worlds, 1), np.float32), np.empty((n_worlds, 1), np.float32)

    def revive_core():
        core_alive[:] = 1.0

    def feature_calls(i):
        core.get_gravity_attractions(feature_type=FeatureType.FRONTIER, normalize=True)
        core.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True)

    # The three calls one after the other on worlds of their own, as a step without the fused
    # loop makes them: each call then finds in the caches only what the one before left there.
    row = BatchedEnvironment(n_worlds, seed=12345, reset_automatically=False)
    row_views = StateView(row)
    row_grid, row_features = np.empty_like(grid), np.empty_like(features)

    def calls_in_a_row(i):
        row.step(world_actions[i % ACTION_SETS])
        pulls = [
            row.get_gravity_attractions(feature_type=kind, normalize=True)
            for kind in (FeatureType.FRONTIER, FeatureType.AGENTS)
        ]
        build_observations(row_views.state, *pulls, row_grid, row_features)

    traffic_state = core.get_state().copy()
    traffic_out = np.empty((4 * n_worlds, FEATURE_COUNT + grid[0].size), np.float32)

    fused = BatchedEnvironment(n_worlds, seed=12345, reset_automatically=False)
    fused_alive = StateView(fused).agent_alive
    fused_steps, fused_draws = np.zeros(n_worlds, np.int64), np.zeros(n_worlds, np.int64)
    fused_out = empty_observations(4 * n_worlds)

    def fused_step(i):
        actions = entry_actions[i % ACTION_SETS]
        step_and_observe(fused, actions, fused_steps, fused_draws, 2**62, fused_out)

    cases = {
        "core step": (lambda i: core.step(world_actions[i % ACTION_SETS]), revive_core),
        "feature calls": (feature_calls, revive_core),
        "crop kernel": (
            lambda i: build_observations(state, frontier, agents, grid, features),
            revive_core,
        ),
        "floor": (lambda i: copy_floor(source, destination), revive_core),
        "fresh floor": (lambda i: copy_floor(source, np.empty_like(source)), revive_core),
        "empty loop": (lambda i: copy_floor(nothing, nowhere), revive_core),
        "crop reads": (lambda i: crop_read_floor(state, crop_reads), revive_core),
        "calls in a row": (
            calls_in_a_row,
            lambda: row_views.agent_alive.__setitem__(slice(None), 1.0),
        ),
        "step traffic floor": (
            lambda i: step_traffic_floor(traffic_state, traffic_out),
            revive_core,
        ),
        "native step": (fused_step, lambda: fused_alive.__setitem__(slice(None), 1.0)),
    }
    variants = [
        ("gym step", {}),
        ("gym step, copy=False", {"copy": False}),
        ("gym step, copy=False, resets", {"copy": False, "max_episode_steps": EPISODE_STEPS}),
    ]
    for name, options in variants:
        env = gymnasium.make_vec(
            ENV_ID, num_envs=n_worlds, vectorization_mode="vector_entry_point", **options
        )
        env.reset(seed=12345)
        if "max_episode_steps" in options:
            # Episode ends spread evenly: world e starts e mod 300 steps into its episode.
            backend = env.unwrapped._backend
            backend.worlds.episode_steps[:] = np.arange(n_worlds) % EPISODE_STEPS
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
        "crop / reads and floor": summary(list(s["crop kernel"] / (s["crop reads"] + s["floor"]))),
    }
    calls = s["core step"] + s["feature calls"] + s["crop kernel"]
    out["in a row / sum of calls"] = summary(list(s["calls in a row"] / calls))
    out["native / in a row"] = summary(list(s["native step"] / s["calls in a row"]))
    out["native / traffic floor"] = summary(list(s["native step"] / s["step traffic floor"]))
    out["resets / no resets"] = summary(
        list(s["gym step, copy=False, resets"] / s["gym step, copy=False"])
    )
    out["python adds ms"] = summary(list((s["gym step, copy=False"] - s["native step"]) * 1e3))
    out["copy=True adds ms"] = summary(list((s["gym step"] - s["gym step, copy=False"]) * 1e3))
    out["fresh floor adds ms"] = summary(list((s["fresh floor"] - s["floor"]) * 1e3))
    for name in [n for n in s if n.startswith("gym step") or n == "native step"]:
        out[name] = {
            "added ms": summary(list((s[name] - core_calls) * 1e3)),
            "added / core step": summary(list((s[name] - core_calls) / s["core step"])),
            "gym / core step": summary(list(s[name] / s["core step"])),
            "agent-steps/s": summary(list(4 * run["n_worlds"] / s[name])),
        }
    return out


def setting(figures):
    """Where a run's figures were measured: worlds, threads and how the threads waited."""
    wait = f", OMP_WAIT_POLICY={figures['wait']}" if figures.get("wait") else ""
    return f"{figures['n_worlds']} worlds, {figures['threads']} thr{wait}"


def render(machine, figures):
    capacity = f"capacity {machine['capacity before']} / {machine['capacity after']}"
    lines = [
        f"scoutgrid observation benchmark: {machine['cpu']}, {machine['cores']} cores, "
        f"{machine['date']}",
        f"parallel capacity before: {machine['capacity before']}, "
        f"after: {machine['capacity after']}",
        "",
        "ms per call, median of the repetitions' medians (range across repetitions)",
    ]
    for f in figures:
        lines.append(f"{setting(f)}:")
        for name, m in f["ms"].items():
            lines.append(f"  {name:<30} {m['median']:9.3f} ({m['min']:.3f}-{m['max']:.3f})")
    lines += [
        "",
        "Targets (median of the per-repetition ratios, range in brackets); below a target not "
        "met, what bounds it, measured in the same run",
    ]
    for f in figures:
        where = setting(f)
        beside = f"  ({capacity})" if f["threads"] > 1 else ""

        def line(what, ratio, limit, where=where, beside=beside, at_least=False):
            passed = ratio["median"] >= limit if at_least else ratio["median"] <= limit
            met = "met    " if passed else "NOT MET"
            lines.append(
                f"  {met}  {what + ', ' + where:<66} {ratio['median']:>9.4g} "
                f"[{ratio['min']:.4g}, {ratio['max']:.4g}]  {'>=' if at_least else '<='} "
                f"{limit:g}{beside}"
            )
            return passed

        def bound(text):
            lines.append(f"           bound: {text}")

        ms = f["ms"]
        if not line("crop kernel / floor", f["crop / floor"], 1.3):
            both = f["crop / reads and floor"]
            bound(
                f"loading the cache lines the crops read {ms['crop reads']['median']:.3f} ms, "
                f"and the floor's copy {ms['floor']['median']:.3f} ms: the crop is "
                f"{both['median']:.3g} [{both['min']:.3g}, {both['max']:.3g}] x their sum; an "
                f"empty loop over the worlds {ms['empty loop']['median']:.3f} ms"
            )
        native = f["native step"]
        row, floor = f["in a row / sum of calls"], f["native / traffic floor"]
        lines.append(
            f"           native step / the three calls in a row "
            f"{f['native / in a row']['median']:.3g} [{f['native / in a row']['min']:.3g}, "
            f"{f['native / in a row']['max']:.3g}]; the calls in a row / each timed on its own "
            f"{row['median']:.3g} [{row['min']:.3g}, {row['max']:.3g}]; native step / its "
            f"memory floor {floor['median']:.3g} [{floor['min']:.3g}, {floor['max']:.3g}] "
            f"({ms['step traffic floor']['median']:.3f} ms), {where}"
        )
        for name in ["gym step", "gym step, copy=False"]:
            if not line(
                f"{name}: added beyond core calls / core step", f[name]["added / core step"], 0.5
            ):
                bound(
                    "the native step alone adds "
                    f"{native['added / core step']['median']:.3g} "
                    f"[{native['added / core step']['min']:.3g}, "
                    f"{native['added / core step']['max']:.3g}] x the core step beyond the "
                    "core calls (its crop and flags)"
                )
            rate = f[name]["agent-steps/s"]
            if not line(f"{name}: agent-steps/s", rate, STEPS_PER_SECOND_GOAL, at_least=True):
                bound(
                    f"the native step alone {native['agent-steps/s']['median']:.3g} "
                    f"[{native['agent-steps/s']['min']:.3g}, "
                    f"{native['agent-steps/s']['max']:.3g}] agent-steps/s; the core step "
                    f"{ms['core step']['median']:.3f} ms + features "
                    f"{ms['feature calls']['median']:.3f} ms; an empty loop over the worlds "
                    f"{ms['empty loop']['median']:.3f} ms; the step's memory floor "
                    f"{4 * f['n_worlds'] / (ms['step traffic floor']['median'] / 1e3):.3g} "
                    "agent-steps/s"
                )
        if not line(
            f"{EPISODE_STEPS}-step episodes / no resets, copy=False", f["resets / no resets"], 1.1
        ):
            bound(
                f"an empty loop over the worlds {ms['empty loop']['median']:.3f} ms "
                f"[{ms['empty loop']['min']:.3f}, {ms['empty loop']['max']:.3f}]"
            )
        added = f["copy=True adds ms"]["median"]
        fresh = f["fresh floor adds ms"]["median"]
        lines.append(
            f"           copy=True adds {added:.3f} ms over copy=False; writing the same bytes to "
            f"new pages adds {fresh:.3f} ms to the floor's copy, {where}"
        )
        python = f["python adds ms"]
        lines.append(
            f"           native step alone: {native['agent-steps/s']['median']:.3g} agent-steps/s, "
            f"{native['added ms']['median']:.3f} ms beyond the core calls; the Gymnasium step "
            f"(copy=False) adds {python['median']:.3f} [{python['min']:.3f}, {python['max']:.3f}] "
            f"ms to it, {where}"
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
    capacity_before = parallel_capacity()
    figures = []
    # All cores once more with threads that sleep as soon as they wait, unless the caller chose
    # how they wait: on a busy machine a team that spins while it waits keeps the cores from the
    # threads it waits for.
    settings = [(threads, None) for threads in sorted({1, cores()})]
    if cores() > 1 and "OMP_WAIT_POLICY" not in os.environ:
        settings.append((cores(), "passive"))
    for threads, wait in settings:
        env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
        if wait is not None:
            env["OMP_WAIT_POLICY"] = wait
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
        figures += [{**figures_of(run, threads), "wait": wait} for run in runs]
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
    path = RESULTS / f"observations-{stamp}.json"
    path.write_text(json.dumps({"machine": machine, "figures": figures}, indent=1))
    print(f"\nfigures written to {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
