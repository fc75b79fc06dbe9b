"""Training throughput of the PPO example in one process, the whole loop: against the target
of 2.0e5 agent-steps/s, and what bounds it.

Runs ``examples/ppo.py`` alone for a step budget on every core this process may use, one run
per side and the sides alternated (A B A B): by default the loop as it ships and the loop with
``--overlap 1`` (each batch's update runs while the next batch plays). The machine's parallel
capacity is measured before every run and after the last. The figure of a run is the example's
own: agent-steps per second of the whole loop (rollouts and updates; the first rollout, which
compiles, and the evaluations left out), with its time shares and the update's FLOP rate. The
bound comes from the same runs: a batch of the loop as it ships takes the update's seconds and
the rollout's, so the loop reaches at most one batch over the rollout's seconds if the update
took none, and one batch over the longer of the two if they overlapped perfectly. Needs the
train venv: `make bench-train` (BENCH_TRAIN_ARGS are its options).
"""

import argparse
import json
import shlex
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from machine import cores, cpu_name, parallel_capacity

TARGET = 2.0e5
TRAINER = Path(__file__).resolve().parent.parent / "examples" / "ppo.py"
SIDES = ["", "--overlap 1"]


def run(side, total_steps, out):
    """The results of one training run with the trainer's options ``side``."""
    command = [sys.executable, str(TRAINER), *shlex.split(side), "--out", str(out)]
    command += ["--total-steps", str(total_steps), "--eval-worlds", "64"]
    command += ["--eval-every", str(10 * total_steps)]  # one evaluation at each end, untimed
    finished = subprocess.run(command, capture_output=True, text=True)
    if finished.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{finished.stderr[-3000:]}")
    return json.loads((out / "results.json").read_text())


def span(values, digits=0):
    return f"{min(values):,.{digits}f}-{max(values):,.{digits}f}"


def describe(side):
    return f"ppo.py {side}".strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=2, help="runs of each side")
    parser.add_argument("--total-steps", type=int, default=8_000_000, help="steps of a run")
    parser.add_argument("--sides", nargs="+", default=SIDES, help="the trainer's options")
    args = parser.parse_args()
    print(
        f"CPU: {cpu_name()}, {cores()} cores for this process; examples/ppo.py alone, "
        f"{args.total_steps:,} agent-steps a run, sides alternated: "
        + " | ".join(describe(side) for side in args.sides)
    )
    found = {side: [] for side in args.sides}
    capacities = []
    with tempfile.TemporaryDirectory(prefix="scoutgrid-trainer-bench-") as directory:
        for pair in range(args.pairs):
            for index, side in enumerate(args.sides if pair % 2 == 0 else args.sides[::-1]):
                capacities.append(parallel_capacity())
                result = run(side, args.total_steps, Path(directory) / f"{pair}-{index}")
                found[side].append(result)
                flops = result["update_flop_rate"]
                print(
                    f"  {describe(side)}: {result['rate']:,.0f} agent-steps/s ("
                    + ", ".join(f"{name} {share:.0%}" for name, share in result["shares"].items())
                    + (f"; the update at {flops / 1e9:.0f} GFLOP/s" if flops else "")
                    + f"); capacity before: {capacities[-1]}",
                    flush=True,
                )
    capacities.append(parallel_capacity())

    print()
    for side, results in found.items():
        rates = [result["rate"] for result in results]
        median = statistics.median(rates)
        print(
            f"Target: the whole loop ({describe(side)}) >= {TARGET:,.0f} agent-steps/s: "
            f"{median:,.0f} ({span(rates)}), {'met' if median >= TARGET else 'not met'}"
        )
    plain = found[args.sides[0]]
    config = plain[0]["args"]
    per_batch = 4 * config["num_worlds"] * config["rollout_steps"]
    update = [per_batch / r["rate"] * r["shares"]["update"] for r in plain]
    rollout = [per_batch / r["rate"] * (1 - r["shares"]["update"]) for r in plain]
    print(
        f"  bound, from the runs of {describe(args.sides[0])}: a batch of {per_batch:,} "
        f"agent-steps takes {span(update, 3)} s of update and {span(rollout, 3)} s of rollout "
        f"(env step, inference, the rest); without the update at most "
        f"{span([per_batch / s for s in rollout])} agent-steps/s, with the two overlapped "
        f"perfectly at most {span([per_batch / max(u, r) for u, r in zip(update, rollout)])}"
    )
    if plain[0]["update_flop_rate"]:
        flops = [r["update_flop_rate"] / 1e9 for r in plain]
        print(f"  the update at {span(flops)} GFLOP/s (the MLP's multiply-adds, 2 FLOPs each)")
    print(f"parallel capacity, before each run and after the last: {', '.join(capacities)}")


if __name__ == "__main__":
    main()
