"""Training throughput of the PPO example through rollout workers: 3 workers against 1.

Starts a loopback cluster on this machine (3 nodes of 5 CPUs, every node and the driver on
127.0.0.1, which is checked) and runs ``examples/ppo.py --num-workers K --address <cluster>``
for a budget of wall time, K = 1, 3, 1, 3, ... (its defaults otherwise: 512 worlds, 32 steps a
rollout), with the machine's parallel capacity measured before every run. The figure of a run
is the example's own: agent-steps per second of the whole loop (rollouts and updates, the
first rollout and the evaluations left out). Beside each run's rate it prints how the loop's
time splits between waiting for the workers' batch and the update: the workers play the next
batch during the update, so no number of workers makes a rollout take less than the update, and
3 workers can be at most (1 worker's seconds per rollout) / (3 workers' update seconds) times as
fast, a bound the same runs measure. Needs the train venv (JAX): `make bench-cluster` runs it
there.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from loopback_cluster import LOOPBACK, start_loopback_cluster
from machine import cpu_name, parallel_capacity

NODES = 3
CPUS_PER_NODE = 5
WORKER_COUNTS = [1, 3]
SPEEDUP_TARGET = 2.5
TRAINER = Path(__file__).resolve().parent.parent / "examples" / "ppo.py"


def run(workers, address, minutes, out):
    """The results of one training run through ``workers`` rollout workers."""
    command = [sys.executable, str(TRAINER), "--num-workers", str(workers)]
    command += ["--address", address, "--minutes", str(minutes), "--out", str(out)]
    command += ["--eval-every", str(minutes * 120)]  # one evaluation at each end, untimed
    env = os.environ | {"RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0"}
    finished = subprocess.run(command, capture_output=True, text=True, env=env)
    if finished.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{finished.stderr[-3000:]}")
    return json.loads((out / "results.json").read_text())


def span(values, digits=2):
    return f"{min(values):.{digits}f}-{max(values):.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=2, help="runs of 1 and of 3 workers each")
    parser.add_argument("--minutes", type=float, default=1.0, help="wall-time budget of a run")
    args = parser.parse_args()

    cluster = start_loopback_cluster(NODES, CPUS_PER_NODE)
    import ray

    ray.shutdown()  # the runs connect on their own; the cluster stays up
    print(
        f"CPU: {cpu_name()}, {os.cpu_count()} logical cores; loopback Ray cluster of {NODES} "
        f"nodes x {CPUS_PER_NODE} CPUs on {LOOPBACK}; examples/ppo.py --num-workers K, "
        f"{args.minutes:g}-minute runs alternated K = "
        + ", ".join(str(k) for _ in range(args.pairs) for k in WORKER_COUNTS)
    )
    rates = {k: [] for k in WORKER_COUNTS}
    seconds = {k: [] for k in WORKER_COUNTS}  # per rollout: the loop's, waiting, the driver's
    capacities = []
    try:
        with tempfile.TemporaryDirectory(prefix="scoutgrid-training-bench-") as directory:
            for pair in range(args.pairs):
                for k in WORKER_COUNTS:
                    capacities.append(parallel_capacity())
                    result = run(k, cluster.address, args.minutes, Path(directory) / f"{pair}-{k}")
                    config = result["args"]
                    per_rollout = 4 * config["num_worlds"] * config["rollout_steps"]
                    loop = per_rollout / result["rate"]
                    waiting = loop * result["shares"]["env step"]
                    updating = loop * result["shares"]["update"]
                    rates[k].append(result["rate"])
                    seconds[k].append((loop, waiting, updating))
                    print(
                        f"  K={k}: {result['rate']:,.0f} agent-steps/s; a rollout of "
                        f"{per_rollout:,} agent-steps every {loop:.3f} s: {waiting:.3f} s "
                        f"waiting for the workers' batch, {updating:.3f} s updating; capacity "
                        f"before: {capacities[-1]}",
                        flush=True,
                    )
    finally:
        cluster.shutdown()
    capacities.append(parallel_capacity())
    one, three = WORKER_COUNTS
    speedups = [a / b for a, b in zip(rates[three], rates[one])]
    bound = [a[0] / b[2] for a, b in zip(seconds[one], seconds[three])]
    updates = [update for k in WORKER_COUNTS for _, _, update in seconds[k]]
    median = statistics.median(speedups)
    print(
        f"\nTarget: training throughput, {three} workers vs {one} >= {SPEEDUP_TARGET}: "
        f"{median:.2f} ({span(speedups)}), {'met' if median >= SPEEDUP_TARGET else 'not met'}"
    )
    print(
        f"  {one} worker: {span(rates[one], 0)} agent-steps/s; {three} workers: "
        f"{span(rates[three], 0)}"
    )
    ceilings = [per_rollout / update for update in updates]
    print(
        f"  bound: the driver's update, {span(updates, 3)} s a rollout: whatever the number of "
        f"workers, at most {span(ceilings, 0)} agent-steps/s; {three} workers vs {one} at most "
        f"({one} worker's seconds per rollout over {three} workers' update) {span(bound)}"
    )
    print(f"parallel capacity, before each run and after the last: {', '.join(capacities)}")


if __name__ == "__main__":
    main()
