"""`make bench`: how close the step and the features come to the machine's limit.

Builds the core benchmark (bench/core_bench.cpp, in a build directory inside the virtual
environment), runs it and the Python probes, prints a table and writes every figure to
bench/results/<timestamp>.json. The floor is a kernel that does only the memory work every step
must do (decay four trace planes, stamp and reveal four 7 x 7 windows) on a buffer of the same
layout and size; it runs interleaved with the real step, so each ratio is measured side by side.
Before every timed step the calling thread writes new random actions, as a training loop would,
and brings every destroyed agent back, so that each step moves, draws and reveals for all four.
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

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
RESULTS = BENCH / "results"
BUILD = Path(sys.prefix) / "bench-build"
EXECUTABLE = BUILD / "scoutgrid_core_bench"

STEP_SIZES = [16, 256, 1024, 4096, 16384]
RATIO_SIZES = [256, 4096, 16384]
FEATURE_ENVS = 4096
MEMORY_ENVS = 16384
SUBNORMAL_SIZES = [256, 4096]
RESET_SIZES = [256, 4096]
STATE_BLOCK_BYTES = 32816
FEW_MIB = 8 * 2**20
PLANE_FEATURES = [0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12]
FEATURE_NAMES = {
    0: "expected map", 1: "true map", 2: "observed map", 3: "explored", 4: "explored",
    5: "explored", 6: "agents", 7: "agents", 8: "unexplored", 9: "unexplored",
    10: "unexplored", 11: "own trace", 12: "own trace, inverted", 13: "walls, repulsion",
    14: "walls", 15: "frontier", 16: "frontier",
}
# Shares of the time budget; the rest goes to building, construction and warm-up.
SHARES = {"step": 0.45, "features": 0.22, "reset": 0.05, "subnormal": 0.12, "python": 0.12}


def build_core_bench():
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("make bench: cmake is needed to build the core benchmark")
    if not (BUILD / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DSCOUTGRID_BENCH=ON",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "scoutgrid_core_bench",
                    "-j", str(cores())], check=True, stdout=subprocess.DEVNULL)


def core(mode, sizes, threads, seconds):
    command = [str(EXECUTABLE), mode, "--sizes", ",".join(map(str, sizes)),
               "--threads", ",".join(map(str, threads)), "--seconds", f"{seconds:.4f}"]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def python_probe(script, args, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    command = [sys.executable, str(BENCH / script), *args]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True,
                                     env=env).stdout)


def machine():
    model = platform.processor() or platform.machine()
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        model = next(line.split(":", 1)[1].strip() for line in lscpu.splitlines()
                     if line.startswith("Model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": model, "cores": cores(), "python": platform.python_version(),
            "numpy": np.__version__, "date": datetime.datetime.now().isoformat(timespec="seconds")}


def case(cases, **keys):
    return next(c for c in cases if all(c[k] == v for k, v in keys.items()))


def spread(series):
    """The range of the repetitions as a share of the median."""
    return (series["max"] - series["min"]) / series["median"] if series["median"] else 0.0


def cores():
    """The cores this process may run on (what OpenMP uses by default)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def measure(budget):
    procs = cores()
    threads = sorted({1, min(2, procs), procs})
    edge_threads = sorted({1, procs})
    n_step_cases = len(STEP_SIZES) * len(threads)
    figures = {"machine": machine(), "threads": threads, "budget_s": budget}
    figures["step"] = core("step", STEP_SIZES, threads, budget * SHARES["step"] / n_step_cases)
    figures["reset"] = core("reset", RESET_SIZES, edge_threads,
                            budget * SHARES["reset"] / (len(RESET_SIZES) * len(edge_threads)))
    # 17 feature types x fresh/played x whole map/local per thread count.
    figures["features"] = core("features", [FEATURE_ENVS], edge_threads,
                               budget * SHARES["features"] / (17 * 4 * len(edge_threads)))
    figures["subnormal"] = core("subnormal", SUBNORMAL_SIZES, [1],
                                budget * SHARES["subnormal"] / len(SUBNORMAL_SIZES))
    python_sizes = [16, 256, 4096]
    figures["python_step"] = {
        str(t): python_probe("python_step_probe.py",
                             ["--sizes", ",".join(map(str, python_sizes)), "--seconds",
                              str(budget * SHARES["python"] / (len(edge_threads) *
                                                              (len(python_sizes) + 1)))],
                             threads=t)
        for t in edge_threads}
    figures["memory"] = python_probe("memory_probe.py", ["--n-envs", str(MEMORY_ENVS)])
    return figures


def targets(f):
    """Every target of the benchmark as (what, measured, limit, met)."""
    procs = f["threads"][-1]
    out = []
    steps = f["step"]["cases"]
    for t in sorted({1, procs}):
        for n in RATIO_SIZES:
            r = case(steps, n_envs=n, threads=t)["ratio"]["median"]
            out.append((f"core step / floor, {n} envs, {t} thr", f"{r:.3f}", "<= 1.15", r <= 1.15))
    small = (case(steps, n_envs=16, threads=procs)["step_ns"]["median"]
             / case(steps, n_envs=16, threads=1)["step_ns"]["median"])
    out.append((f"16 envs: step {procs} thr / 1 thr", f"{small:.3f}",
                "<= 1 (+5% noise)", small <= 1.05))
    for t, probe in f["python_step"].items():
        call = case(probe["cases"], n_envs=0)["call_us"]["median"]
        out.append((f"env.step() on 0 envs (the call's own cost), {t} thr", f"{call:.2f} us",
                    "<= 2 us", call <= 2.0))
    for t in sorted({1, procs}):
        for n in (256, FEATURE_ENVS):
            reset = case(f["reset"]["cases"], n_envs=n, threads=t)["reset_ns"]["median"] / 1000
            out.append((f"reset per env (generated maps), {n} envs, {t} thr", f"{reset:.2f} us",
                        "<= 2 us", reset <= 2))
    feats = [c for c in f["features"]["cases"] if c["threads"] == 1]

    def worst(types, local, states=("fresh", "played")):
        return max(c["ns_per_agent"]["median"] for c in feats if c["feature_type"] in types
                   and c["local"] == local and c["state"] in states) / 1000

    for label, types, local, states, limit in [
        ("plane features 0-5, 8-12, whole map", PLANE_FEATURES, 0, ("fresh", "played"), 0.6),
        ("frontier 15, 16, whole map, fresh state", [15, 16], 0, ("fresh",), 1.5),
        ("walls 13, 14, whole map", [13, 14], 0, ("fresh", "played"), 0.3),
        ("every feature, local", range(17), 1, ("fresh", "played"), 0.1),
    ]:
        w = worst(types, local, states)
        out.append((f"{label}, per agent, 1 thr (worst)", f"{w:.3f} us", f"<= {limit} us",
                    w <= limit))
    m = f["memory"]
    allowed = 1.1 * m["state_bytes"] + FEW_MIB
    out.append((f"resident size at {m['n_envs']} envs",
                f"{m['object_bytes'] / 2**20:.1f} MiB ({m['object_bytes'] / m['state_bytes']:.3f}"
                " x state)", f"<= {allowed / 2**20:.1f} MiB", m["object_bytes"] <= allowed))
    return out


def render(f):
    lines = []
    m = f["machine"]
    lines.append(f"scoutgrid benchmark: {m['cpu']}, {m['cores']} cores, {m['date']}, "
                 f"Python {m['python']}, NumPy {m['numpy']}")
    lines.append("")
    lines.append("Step against the floor (ns per env-step, median of the repetitions; ratio "
                 "measured side by side; spread = range / median)")
    lines.append(f"{'n_envs':>7} {'thr':>4} {'floor ns':>10} {'step ns':>10} {'ratio':>6} "
                 f"{'spread':>7} {'env-steps/s':>12} {'agent-steps/s':>14}")
    for c in f["step"]["cases"]:
        step = c["step_ns"]["median"]
        lines.append(f"{c['n_envs']:>7} {c['threads']:>4} {c['floor_ns']['median']:>10.0f} "
                     f"{step:>10.0f} {c['ratio']['median']:>6.3f} {spread(c['ratio']):>7.1%} "
                     f"{1e9 / step:>12.3g} {4e9 / step:>14.3g}")
    lines.append("")
    lines.append("Python call env.step(actions), float32 (n_envs, 8), us per call (median of the"
                 " calls; \"over core\" subtracts the core step measured in another process)")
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
    lines.append("Reset without map files, us per environment: " + ", ".join(
        f"{c['n_envs']} envs {c['threads']} thr {c['reset_ns']['median'] / 1000:.2f}"
        for c in f["reset"]["cases"]))
    lines.append("")
    thr = sorted({c["threads"] for c in f["features"]["cases"]})
    lines.append(f"Features at {FEATURE_ENVS} envs, pow 2, us per agent (fresh = just reset, "
                 f"played = after 32 random steps)")
    cols = [(s, loc, t) for t in thr for loc in (0, 1) for s in ("fresh", "played")]
    lines.append(f"{'type':>4} {'':<20}" + "".join(
        f"{f'{t}t {s[:5]} {'loc' if loc else 'map'}':>17}" for s, loc, t in cols))
    for ft in range(17):
        row = [case(f["features"]["cases"], feature_type=ft, state=s, local=loc, threads=t)
               ["ns_per_agent"]["median"] / 1000 for s, loc, t in cols]
        lines.append(f"{ft:>4} {FEATURE_NAMES[ft]:<20}" + "".join(f"{v:>17.3f}" for v in row))
    lines.append("")
    lines.append("Subnormal traces (every trace cell 1e-39 instead of 0.5), 1 thread, ns per "
                 "env-step")
    for c in f["subnormal"]["cases"]:
        lines.append(f"  {c['n_envs']:>5} envs: step {c['step_normal_ns']['median']:.0f} -> "
                     f"{c['step_subnormal_ns']['median']:.0f} (x{c['step_ratio']['median']:.2f}),"
                     f" floor {c['floor_normal_ns']['median']:.0f} -> "
                     f"{c['floor_subnormal_ns']['median']:.0f} "
                     f"(x{c['floor_ratio']['median']:.2f})")
    lines.append("")
    lines.append("Targets")
    for what, value, limit, met in targets(f):
        lines.append(f"  {'met    ' if met else 'NOT MET'}  {what:<62} {value:>28}  {limit}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=90.0,
                        help="seconds of measurement in all (default 90)")
    args = parser.parse_args()
    build_core_bench()
    figures = measure(args.budget)
    figures["targets"] = [{"what": w, "value": v, "limit": lim, "met": met}
                          for w, v, lim, met in targets(figures)]
    print(render(figures))
    RESULTS.mkdir(exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"{stamp}.json"
    path.write_text(json.dumps(figures, indent=1))
    print(f"\nfigures written to {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
