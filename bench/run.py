"""`make bench`: how close the step and the features come to the machine's limit.

Builds the core benchmark (bench/core_bench.cpp, in a build directory inside the virtual
environment), runs it and the Python probes, prints a table and writes every figure to
bench/results/<timestamp>.json. The floor is a kernel that does only the memory work every step
must do (decay four trace planes, stamp and reveal four 7 x 7 windows) on a buffer of the same
layout and size; it runs interleaved with the real step, so each ratio is measured side by side.
Before every timed step the calling thread writes new random actions, as a training loop would,
and brings every destroyed agent back, so that each step moves, draws and reveals for all four.
The step is compared with the floor in a plain parallel loop (every thread, whatever the batch)
and in the step's own loop (for_each_env, with its policy for small batches).

The features run once per vector path the CPU supports (SCOUTGRID_ISA), each beside two compute
floors: the exact whole-map kernel of that path's width and of the widest path (one square root
and one division per cell and agent, lanes = agents). The widest path also runs on all cores, for
the speed-up of a feature call.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pybind11

from machine import cores

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
RESULTS = BENCH / "results"
BUILD = Path(sys.prefix) / "bench-build"
EXECUTABLE = BUILD / "scoutgrid_core_bench"

STEP_SIZES = [16, 256, 1024, 4096, 16384]
RATIO_SIZES = [256, 4096, 16384]
SMALL_RATIO_SIZES = [16]
FEATURE_ENVS = 4096
SPEED_UP_SIZES = [1024, 4096]
MEMORY_ENVS = 16384
SUBNORMAL_SIZES = [256, 4096]
RESET_SIZES = [256, 4096]
FEW_MIB = 8 * 2**20
FEATURE_NAMES = {
    0: "expected map",
    1: "true map",
    2: "observed map",
    3: "explored",
    4: "explored",
    5: "explored",
    6: "agents",
    7: "agents",
    8: "unexplored",
    9: "unexplored",
    10: "unexplored",
    11: "own trace",
    12: "own trace, inverted",
    13: "walls, repulsion",
    14: "walls",
    15: "frontier",
    16: "frontier",
}
# The features' targets: a whole-map feature within this factor of the widest compute floor, a
# local one within this many ns per agent, both on one thread at FEATURE_ENVS environments.
WHOLE_MAP_TARGET = 1.3
LOCAL_TARGET_NS = 100.0
# Shares of the time budget; the rest goes to building, construction and warm-up.
SHARES = {"step": 0.45, "features": 0.22, "reset": 0.05, "subnormal": 0.12, "python": 0.12}


def build_core_bench():
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("make bench: cmake is needed to build the core benchmark")
    if not (BUILD / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            [
                cmake,
                "-S",
                str(ROOT),
                "-B",
                str(BUILD),
                *generator,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DSCOUTGRID_BENCH=ON",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        [cmake, "--build", str(BUILD), "--target", "scoutgrid_core_bench", "-j", str(cores())],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def core(mode, sizes, threads, seconds, isa=None):
    command = [
        str(EXECUTABLE),
        mode,
        "--sizes",
        ",".join(map(str, sizes)),
        "--threads",
        ",".join(map(str, threads)),
        "--seconds",
        f"{seconds:.4f}",
    ]
    env = dict(os.environ)
    env.pop("SCOUTGRID_ISA", None)
    if isa is not None:
        env["SCOUTGRID_ISA"] = isa
    return json.loads(
        subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    )


def supported_paths():
    """The vector paths this CPU runs, narrowest first, as the module reports them."""
    from scoutgrid import _platform

    return _platform.supported_instruction_sets()


def python_probe(script, args, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    command = [sys.executable, str(BENCH / script), *args]
    return json.loads(
        subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    )


def machine():
    model = platform.processor() or platform.machine()
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        model = next(
            line.split(":", 1)[1].strip()
            for line in lscpu.splitlines()
            if line.startswith("Model name")
        )
    except (OSError, StopIteration):
        pass
    return {
        "cpu": model,
        "cores": cores(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
    }


def case(cases, **keys):
    return next(c for c in cases if all(c[k] == v for k, v in keys.items()))


def spread(series):
    """The range of the repetitions as a share of the median."""
    return (series["max"] - series["min"]) / series["median"] if series["median"] else 0.0


def measure(budget):
    procs = cores()
    threads = sorted({1, min(2, procs), procs})
    edge_threads = sorted({1, procs})
    n_step_cases = len(STEP_SIZES) * len(threads)
    figures = {"machine": machine(), "threads": threads, "budget_s": budget}
    figures["step"] = core("step", STEP_SIZES, threads, budget * SHARES["step"] / n_step_cases)
    figures["reset"] = core(
        "reset",
        RESET_SIZES,
        edge_threads,
        budget * SHARES["reset"] / (len(RESET_SIZES) * len(edge_threads)),
    )
    # 17 feature types x fresh/played x whole map/local (plus two floors beside the whole-map
    # ones) per path, size and thread count; the widest path also at the speed-up sizes on all
    # cores.
    paths = supported_paths()
    runs = len(paths) - 1 + len(SPEED_UP_SIZES) * len(edge_threads)
    per_kernel = budget * SHARES["features"] / (38 * runs)
    figures["features"] = {
        isa: core("features", [FEATURE_ENVS], [1], per_kernel, isa) for isa in paths[:-1]
    }
    figures["features"][paths[-1]] = core(
        "features", SPEED_UP_SIZES, edge_threads, per_kernel, paths[-1]
    )
    figures["paths"] = paths
    figures["subnormal"] = core(
        "subnormal", SUBNORMAL_SIZES, [1], budget * SHARES["subnormal"] / len(SUBNORMAL_SIZES)
    )
    python_sizes = [16, 256, 4096]
    figures["python_step"] = {
        str(t): python_probe(
            "python_step_probe.py",
            [
                "--sizes",
                ",".join(map(str, python_sizes)),
                "--seconds",
                str(budget * SHARES["python"] / (len(edge_threads) * (len(python_sizes) + 1))),
            ],
            threads=t,
        )
        for t in edge_threads
    }
    figures["memory"] = python_probe("memory_probe.py", ["--n-envs", str(MEMORY_ENVS)])
    return figures


def targets(f):
    """Every target of the benchmark as (what, measured, limit, met)."""
    procs = f["threads"][-1]
    out = []
    steps = f["step"]["cases"]
    for t in sorted({1, procs}):
        for sizes, limit in ((SMALL_RATIO_SIZES, 1.3), (RATIO_SIZES, 1.15)):
            for n in sizes:
                c = case(steps, n_envs=n, threads=t)
                for key, floor in (("ratio", "plain loop"), ("env_ratio", "for_each_env")):
                    r = c[key]["median"]
                    out.append(
                        (
                            f"step / floor ({floor}), {n} envs, {t} thr",
                            f"{r:.3f}",
                            f"<= {limit}",
                            r <= limit,
                        )
                    )
    small = (
        case(steps, n_envs=16, threads=procs)["step_ns"]["median"]
        / case(steps, n_envs=16, threads=1)["step_ns"]["median"]
    )
    out.append(
        (f"16 envs: step {procs} thr / 1 thr", f"{small:.3f}", "<= 1 (+5% noise)", small <= 1.05)
    )
    for t, probe in f["python_step"].items():
        call = case(probe["cases"], n_envs=0)["call_us"]["median"]
        out.append(
            (
                f"env.step() on 0 envs (the call's own cost), {t} thr",
                f"{call:.2f} us",
                "<= 2 us",
                call <= 2.0,
            )
        )
    for t in sorted({1, procs}):
        for n in (256, FEATURE_ENVS):
            reset = case(f["reset"]["cases"], n_envs=n, threads=t)["reset_ns"]["median"] / 1000
            out.append(
                (
                    f"reset per env (generated maps), {n} envs, {t} thr",
                    f"{reset:.2f} us",
                    "<= 2 us",
                    reset <= 2,
                )
            )
    widest = f["paths"][-1]
    feats = [
        c
        for c in f["features"][widest]["cases"]
        if c["threads"] == 1 and c["n_envs"] == FEATURE_ENVS
    ]
    whole_map = [c for c in feats if c["local"] == 0]
    ratio, worst_case = max((c["ratio_to_widest_floor"]["median"], c) for c in whole_map)
    out.append(
        (
            f"whole-map feature / compute floor, {widest}, {FEATURE_ENVS} envs, 1 thr "
            f"(worst: {worst_case['feature_type']} {worst_case['state']})",
            f"{ratio:.2f}",
            f"<= {WHOLE_MAP_TARGET}",
            ratio <= WHOLE_MAP_TARGET,
        )
    )
    worst_local = max(
        (c for c in feats if c["local"] == 1), key=lambda c: c["ns_per_agent"]["median"]
    )
    local = worst_local["ns_per_agent"]["median"] / 1000
    window = worst_local["window_floor_ns_per_agent"]
    out.append(
        (
            f"every local feature, per agent, {widest}, {FEATURE_ENVS} envs, 1 thr (worst: "
            f"{FEATURE_NAMES[worst_local['feature_type']]} {worst_local['state']})",
            f"{local:.3f} us",
            f"<= {LOCAL_TARGET_NS / 1000} us",
            local <= LOCAL_TARGET_NS / 1000,
            f"reading each agent's 7 x 7 window of its own trace, in the same loop: "
            f"{window['median']:.0f} ns per agent [{window['min']:.0f}, {window['max']:.0f}]",
        )
    )
    for n in SPEED_UP_SIZES:
        cases = [c for c in f["features"][widest]["cases"] if c["n_envs"] == n]
        gains = []
        for c in (c for c in cases if c["threads"] == procs):
            one = case(
                cases, threads=1, state=c["state"], local=c["local"], feature_type=c["feature_type"]
            )
            gains.append((one["ns_per_agent"]["median"] / c["ns_per_agent"]["median"], c))
        gain, c = min(gains, key=lambda g: g[0])
        out.append(
            (
                f"feature call speed-up, {n} envs, {procs} thr (worst: {c['feature_type']} "
                f"{'local' if c['local'] else 'map'} {c['state']})",
                f"{gain:.1f} x",
                f">= {0.75 * procs:.1f} x",
                gain >= 0.75 * procs,
            )
        )
    m = f["memory"]
    allowed = 1.1 * m["state_bytes"] + FEW_MIB
    out.append(
        (
            f"resident size at {m['n_envs']} envs",
            f"{m['object_bytes'] / 2**20:.1f} MiB ({m['object_bytes'] / m['state_bytes']:.3f}"
            " x state)",
            f"<= {allowed / 2**20:.1f} MiB",
            m["object_bytes"] <= allowed,
        )
    )
    return out


def feature_rows(isa, run):
    """Per feature type on one vector path, at FEATURE_ENVS environments on one thread: ns per
    agent, ratios to the floors and whether the targets are met, with all cores where the path
    ran there."""
    cases = run["cases"]
    one = [c for c in cases if c["n_envs"] == FEATURE_ENVS and c["threads"] == 1]
    all_threads = max(c["threads"] for c in cases)
    rows = []
    for ft in range(17):
        row = {"feature_type": ft, "name": FEATURE_NAMES[ft]}
        for state in ("fresh", "played"):
            whole = case(one, feature_type=ft, state=state, local=0)
            local = case(one, feature_type=ft, state=state, local=1)
            row[f"{state}_map_ns"] = whole["ns_per_agent"]["median"]
            row[f"{state}_x_widest"] = whole["ratio_to_widest_floor"]["median"]
            row[f"{state}_x_path"] = whole["ratio_to_path_floor"]["median"]
            row[f"{state}_local_ns"] = local["ns_per_agent"]["median"]
        row["x_widest"] = max(row["fresh_x_widest"], row["played_x_widest"])
        row["x_path"] = max(row["fresh_x_path"], row["played_x_path"])
        row["map_met"] = row["x_widest"] <= WHOLE_MAP_TARGET
        row["local_ns"] = max(row["fresh_local_ns"], row["played_local_ns"])
        row["local_met"] = row["local_ns"] <= LOCAL_TARGET_NS
        if all_threads > 1:
            many = [c for c in cases if c["n_envs"] == FEATURE_ENVS and c["threads"] == all_threads]
            for local, key in ((0, "all_cores_map_ns"), (1, "all_cores_local_ns")):
                row[key] = case(many, feature_type=ft, state="played", local=local)["ns_per_agent"][
                    "median"
                ]
        rows.append(row)
    return rows


def render_features(isa, run):
    """The features of one vector path at FEATURE_ENVS environments on one thread, against
    their targets, and on all cores where the path ran there."""
    cases = run["cases"]
    one = [c for c in cases if c["n_envs"] == FEATURE_ENVS and c["threads"] == 1]
    floors = {
        state: case(one, state=state, local=0, feature_type=0) for state in ("fresh", "played")
    }
    windows = {
        state: case(one, state=state, local=1, feature_type=0) for state in ("fresh", "played")
    }
    all_threads = max(c["threads"] for c in cases)
    met = {True: "met", False: "NOT MET"}
    lines = [
        f"Features on the {isa} path, {FEATURE_ENVS} envs, pow 2, ns per agent on 1 thread "
        "(median of the repetitions; fresh = just reset, played = after 32 random steps)",
        "  compute floor, timed beside every whole-map feature (fresh, played): "
        + ", ".join(
            f"{floors[s]['floor_path_ns_per_agent']['median']:.0f}" for s in ("fresh", "played")
        )
        + " ns on this path, "
        + ", ".join(
            f"{floors[s]['floor_widest_ns_per_agent']['median']:.0f}" for s in ("fresh", "played")
        )
        + f" ns on the widest ({run['widest_isa']}); reading each agent's window of its own "
        "trace, timed beside every local feature (fresh, played): "
        + ", ".join(
            f"{windows[s]['window_floor_ns_per_agent']['median']:.0f}" for s in ("fresh", "played")
        )
        + " ns;",
        "  x = feature / widest floor, x path = feature / this path's floor, each the worse of "
        "fresh and played;",
        f"  targets (the worse of fresh and played): whole map <= {WHOLE_MAP_TARGET} x the "
        f"widest floor, local <= {LOCAL_TARGET_NS:.0f} ns",
    ]
    header = (
        f"{'type':>4} {'':<20}{'map fresh':>10}{'played':>8}{'x':>6}{'x path':>7}  "
        f"{'<= 1.3 x':<9}{'loc fresh':>10}{'played':>8}  {'<= 100 ns':<9}"
    )
    if all_threads > 1:
        header += f"{f'{all_threads} thr: map':>14}{'local':>7}"
    lines.append(header)
    for row in feature_rows(isa, run):
        line = (
            f"{row['feature_type']:>4} {row['name']:<20}{row['fresh_map_ns']:>10.0f}"
            f"{row['played_map_ns']:>8.0f}{row['x_widest']:>6.2f}{row['x_path']:>7.2f}  "
            f"{met[row['map_met']]:<9}{row['fresh_local_ns']:>10.0f}{row['played_local_ns']:>8.0f}"
            f"  {met[row['local_met']]:<9}"
        )
        if all_threads > 1:
            line += f"{row['all_cores_map_ns']:>14.0f}{row['all_cores_local_ns']:>7.0f}"
        lines.append(line)
    if all_threads > 1:
        lines.append(
            f"  ({all_threads} thr: the played state at {FEATURE_ENVS} envs on every thread, "
            "ns per agent of the whole call)"
        )
        for n in sorted({c["n_envs"] for c in cases}):
            gains = []
            for c in (c for c in cases if c["n_envs"] == n and c["threads"] == all_threads):
                base = case(
                    cases,
                    n_envs=n,
                    threads=1,
                    state=c["state"],
                    local=c["local"],
                    feature_type=c["feature_type"],
                )
                gains.append(base["ns_per_agent"]["median"] / c["ns_per_agent"]["median"])
            lines.append(
                f"  speed-up of a feature call on {all_threads} threads, {n} envs: "
                f"{min(gains):.1f} x to {max(gains):.1f} x (median "
                f"{sorted(gains)[len(gains) // 2]:.1f} x)"
            )
    lines.append("")
    return lines


def render(f):
    lines = []
    m = f["machine"]
    lines.append(
        f"scoutgrid benchmark: {m['cpu']}, {m['cores']} cores, {m['date']}, "
        f"Python {m['python']}, NumPy {m['numpy']}"
    )
    lines.append("")
    lines.append(
        "Step against the floor (ns per env-step, median of the repetitions; ratio "
        "measured side by side; spread = range / median)"
    )
    lines.append(
        "(floor: plain parallel loop on every thread; env floor: the step's own loop, "
        "which ran on 'step thr' threads)"
    )
    lines.append(
        f"{'n_envs':>7} {'thr':>4} {'step thr':>8} {'floor ns':>10} {'env floor':>10} "
        f"{'step ns':>10} {'ratio':>6} {'spread':>7} {'env ratio':>9} "
        f"{'env-steps/s':>12} {'agent-steps/s':>14}"
    )
    for c in f["step"]["cases"]:
        step = c["step_ns"]["median"]
        lines.append(
            f"{c['n_envs']:>7} {c['threads']:>4} {c['step_threads']:>8} "
            f"{c['floor_ns']['median']:>10.0f} {c['env_floor_ns']['median']:>10.0f} "
            f"{step:>10.0f} {c['ratio']['median']:>6.3f} {spread(c['ratio']):>7.1%} "
            f"{c['env_ratio']['median']:>9.3f} {1e9 / step:>12.3g} {4e9 / step:>14.3g}"
        )
    lines.append("")
    lines.append(
        "Python call env.step(actions), float32 (n_envs, 8), us per call (median of the"
        ' calls; "over core" subtracts the core step measured in another process)'
    )
    for t, probe in f["python_step"].items():
        parts = []
        for c in probe["cases"]:
            n = c["n_envs"]
            call = c["call_us"]["median"]
            if n == 0:
                parts.append(f"0 envs {call:.2f}")
            else:
                core_us = case(f["step"]["cases"], n_envs=n, threads=int(t))["step_ns"]["median"]
                parts.append(f"{n} envs {call:.1f} ({call - core_us * n / 1000:+.1f} over core)")
        lines.append(f"  {t:>2} thr: " + "; ".join(parts))
    lines.append("")
    lines.append(
        "Reset without map files, us per environment: "
        + ", ".join(
            f"{c['n_envs']} envs {c['threads']} thr {c['reset_ns']['median'] / 1000:.2f}"
            for c in f["reset"]["cases"]
        )
    )
    lines.append("")
    for isa, run in f["features"].items():
        lines.extend(render_features(isa, run))
    lines.append(
        "Subnormal traces (every trace cell 1e-39 instead of 0.5), 1 thread, ns per env-step"
    )
    for c in f["subnormal"]["cases"]:
        lines.append(
            f"  {c['n_envs']:>5} envs: step {c['step_normal_ns']['median']:.0f} -> "
            f"{c['step_subnormal_ns']['median']:.0f} (x{c['step_ratio']['median']:.2f}),"
            f" floor {c['floor_normal_ns']['median']:.0f} -> "
            f"{c['floor_subnormal_ns']['median']:.0f} "
            f"(x{c['floor_ratio']['median']:.2f})"
        )
    lines.append("")
    lines.append("Targets (below a target not met, what bounds it, measured in the same run)")
    for what, value, limit, met, *bound in targets(f):
        lines.append(f"  {'met    ' if met else 'NOT MET'}  {what:<62} {value:>28}  {limit}")
        if bound and not met:
            lines.append(f"           bound: {bound[0]}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--budget", type=float, default=90.0, help="seconds of measurement in all (default 90)"
    )
    args = parser.parse_args()
    build_core_bench()
    figures = measure(args.budget)
    figures["feature_table"] = {
        isa: feature_rows(isa, run) for isa, run in figures["features"].items()
    }
    figures["targets"] = [
        {"what": w, "value": v, "limit": lim, "met": met, "bound": bound[0] if bound else None}
        for w, v, lim, met, *bound in targets(figures)
    ]
    print(render(figures))
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"{stamp}.json"
    path.write_text(json.dumps(figures, indent=1))
    print(f"\nfigures written to {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
