"""`make bench-cluster`: what sharding a batch over Ray actors costs and gains per step.

Starts a cluster of simulated nodes on this machine (ray.cluster_utils.Cluster, 4 logical CPUs
each), then times `step` of
- weak scaling: 1, 2 and 4 shards of 4096 environments each, against one local
  BatchedEnvironment(4096) on 4 threads (what one shard runs);
- strong scaling: 16384 environments over 1, 2 and 4 shards, against a local
  BatchedEnvironment(16384) on 4 threads;
- Ray's own latency: a call of an actor method that does nothing, alone and 4 at once.
All objects of a phase live side by side and take turns, in an order that changes every round,
each round from freshly reset environments and with the same actions, so that every side does the
same work; figures are medians of a round's steps, reported as ranges over the rounds. The nodes
share this machine's cores and memory bandwidth (and the machine may be shared with other work),
so scaling here is a lower bound of what separate machines give.
"""

import argparse
import os
import platform
import statistics
import time

# One shard's thread count for the local objects too; set before the core loads OpenMP.
THREADS_PER_SHARD = 4
os.environ["OMP_NUM_THREADS"] = str(THREADS_PER_SHARD)

import numpy as np
import ray
from ray.cluster_utils import Cluster

from scoutgrid import BatchedEnvironment
from scoutgrid.cluster import ShardedEnvironment

ENVS_PER_SHARD = 4096
STRONG_ENVS = 16384
SHARD_COUNTS = [1, 2, 4]
NODES = sum(SHARD_COUNTS)  # every sharded object of a phase has its shards on nodes of their own
ACTION_SETS = 8
WARM_UP_STEPS = 5


def cpu_name():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def median_step_ms(env, action_sets, steps):
    for actions in action_sets[:WARM_UP_STEPS]:
        env.step(actions)
    times = []
    for i in range(steps):
        actions = action_sets[i % len(action_sets)]
        start = time.perf_counter()
        env.step(actions)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def alternate(sides, n_envs_of, rounds, steps):
    """{name: [median ms per step of each round]}; every round resets all and changes order."""
    rng = np.random.default_rng(0)
    actions = {
        n: [rng.uniform(-1, 1, (n, 8)).astype(np.float32) for _ in range(ACTION_SETS)]
        for n in set(n_envs_of.values())
    }
    times = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            sides[name].reset()
            times[name].append(median_step_ms(sides[name], actions[n_envs_of[name]], steps))
    return times


def nop_latency_us(rounds, calls):
    @ray.remote(num_cpus=0)
    class Nop:
        def nop(self):
            return None

    actors = [Nop.remote() for _ in range(4)]
    ray.get([actor.nop.remote() for actor in actors])
    alone, together = [], []
    for _ in range(rounds):
        for group, sink in (([actors[0]], alone), (actors, together)):
            samples = []
            for _ in range(calls):
                start = time.perf_counter()
                ray.get([actor.nop.remote() for actor in group])
                samples.append(time.perf_counter() - start)
            sink.append(statistics.median(samples) * 1e6)
    for actor in actors:
        ray.kill(actor)
    return alone, together


def span(values, digits=2):
    return f"{min(values):.{digits}f}-{max(values):.{digits}f}"


def ratios(numerators, denominators):
    return [n / d for n, d in zip(numerators, denominators)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--steps", type=int, default=30, help="timed steps per side and round")
    args = parser.parse_args()

    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": THREADS_PER_SHARD})
    for _ in range(NODES - 1):
        cluster.add_node(num_cpus=THREADS_PER_SHARD)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address, log_to_driver=False)
    try:
        print(
            f"CPU: {cpu_name()}, {os.cpu_count()} logical cores; {NODES} simulated nodes of "
            f"{THREADS_PER_SHARD} CPUs; {args.rounds} rounds of {args.steps} steps per side"
        )
        alone, together = nop_latency_us(args.rounds, 200)

        weak = {"local": BatchedEnvironment(ENVS_PER_SHARD)}
        weak_envs = {"local": ENVS_PER_SHARD}
        for k in SHARD_COUNTS:
            weak[f"{k} shards"] = ShardedEnvironment(ENVS_PER_SHARD * k, num_shards=k)
            weak_envs[f"{k} shards"] = ENVS_PER_SHARD * k
        weak_ms = alternate(weak, weak_envs, args.rounds, args.steps)
        for side in weak.values():
            if isinstance(side, ShardedEnvironment):
                side.close()

        strong = {"local": BatchedEnvironment(STRONG_ENVS)}
        strong |= {
            f"{k} shards": ShardedEnvironment(STRONG_ENVS, num_shards=k) for k in SHARD_COUNTS
        }
        strong_ms = alternate(strong, dict.fromkeys(strong, STRONG_ENVS), args.rounds, args.steps)
        for side in strong.values():
            if isinstance(side, ShardedEnvironment):
                side.close()
    finally:
        ray.shutdown()
        cluster.shutdown()

    print(
        f"\nRay's latency, a no-op actor call: {span(alone, 0)} us alone, "
        f"{span(together, 0)} us for 4 actors at once"
    )
    print(
        f"\nWeak scaling: {ENVS_PER_SHARD} environments per shard, {THREADS_PER_SHARD} threads "
        "each (ranges over rounds)"
    )
    print(
        f"{'side':>10} {'envs':>6} {'ms/step':>13} {'Magent-steps/s':>15} {'vs local':>12} "
        f"{'efficiency':>12}"
    )
    local = weak_ms["local"]
    one = weak_ms["1 shards"]
    for name, ms in weak_ms.items():
        rate = [weak_envs[name] * 4 / t / 1e3 for t in ms]
        efficiency = span(ratios(one, ms)) if name != "local" else ""
        print(
            f"{name:>10} {weak_envs[name]:>6} {span(ms):>13} {span(rate):>15} "
            f"{span(ratios(ms, local)):>12} {efficiency:>12}"
        )
    overhead = [s - base for s, base in zip(one, local)]
    print(
        f"per-step overhead of one shard over the local object: {span(overhead)} ms, of "
        f"which Ray's no-op call is {statistics.median(alone) / 1e3:.2f} ms (median)"
    )

    print(f"\nStrong scaling: {STRONG_ENVS} environments")
    print(f"{'side':>10} {'ms/step':>13} {'speed-up':>12} {'efficiency':>12} {'vs local':>12}")
    local, one = strong_ms["local"], strong_ms["1 shards"]
    for name, ms in strong_ms.items():
        k = int(name.split()[0]) if name != "local" else 1
        speedup = ratios(one, ms)
        print(
            f"{name:>10} {span(ms):>13} {span(speedup):>12} "
            f"{span([s / k for s in speedup]):>12} {span(ratios(ms, local)):>12}"
        )

    efficiency = ratios(weak_ms["1 shards"], weak_ms["4 shards"])
    sharded_vs_local = ratios(weak_ms["1 shards"], weak_ms["local"])
    print("\nTargets (median over rounds):")
    print(
        f"  weak-scaling efficiency 1 -> 4 shards >= 0.9: "
        f"{statistics.median(efficiency):.2f} ({span(efficiency)})"
    )
    print(
        f"  sharded step at {ENVS_PER_SHARD} environments <= 1.15 x local: "
        f"{statistics.median(sharded_vs_local):.2f} ({span(sharded_vs_local)})"
    )


if __name__ == "__main__":
    main()
