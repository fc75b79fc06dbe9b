"""Which thread settings give 3 shards on one machine the best weak scaling.

Starts a loopback cluster (3 nodes of 5 CPUs on 127.0.0.1) and, in rounds whose order changes
every round, times the step of ShardedEnvironment of 1 and of 3 shards of 4096 environments
under each setting of the shards' OpenMP threads:
- passive: they sleep at once between steps (the shards' setting);
- spinning: they spin about 100,000 rounds before they sleep (GOMP_SPINCOUNT);
- pinned: passive, and shard i's threads bound one to each of cores 5 i to 5 i + 4.
Prints the efficiency (1 shard's step over 3 shards') of each as a range over rounds, with the
machine's parallel capacity before and after.

    .venv/bin/python bench/shard_thread_probe.py [--rounds 4]
"""

import argparse
import itertools
import os
import statistics
import time

# Ray reads this when it is imported: with it off, the driver and the nodes stay on loopback.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import ray

from loopback_cluster import start_loopback_cluster
from machine import parallel_capacity
from scoutgrid._sharding import group
from scoutgrid.cluster import ShardedEnvironment

NODES = 3
CPUS_PER_NODE = 5
ENVS_PER_SHARD = 4096
STEPS = 60
WARM_UP_STEPS = 5


def passive(cpus, shard):
    return {"OMP_NUM_THREADS": str(cpus), "OMP_WAIT_POLICY": "passive"}


def spinning(cpus, shard):
    return {"OMP_NUM_THREADS": str(cpus), "GOMP_SPINCOUNT": "100000"}


def pinned(cpus, shard):
    places = ",".join(f"{{{shard * cpus + thread}}}" for thread in range(cpus))
    return passive(cpus, shard) | {"OMP_PROC_BIND": "true", "OMP_PLACES": places}


SETTINGS = {"passive": passive, "spinning": spinning, "pinned": pinned}


def with_settings(settings):
    """The group's thread settings replaced by ``settings``, which also gets the shard's index
    (the group asks once per shard, in shard order)."""
    shards = itertools.count()
    group._thread_settings = lambda cpus: settings(cpus, next(shards))


def step_ms(num_shards, action_sets):
    with ShardedEnvironment(ENVS_PER_SHARD * num_shards, num_shards=num_shards) as env:
        env.reset()
        for actions in action_sets[:WARM_UP_STEPS]:
            env.step(actions)
        times = []
        for i in range(STEPS):
            start = time.perf_counter()
            env.step(action_sets[i % len(action_sets)])
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()
    print(f"before: parallel capacity: {parallel_capacity()}")
    cluster = start_loopback_cluster(NODES, CPUS_PER_NODE)
    rng = np.random.default_rng(0)
    action_sets = {
        k: [rng.uniform(-1, 1, (ENVS_PER_SHARD * k, 8)).astype(np.float32) for _ in range(8)]
        for k in (1, NODES)
    }
    efficiency = {name: [] for name in SETTINGS}
    try:
        for round_index in range(args.rounds):
            names = list(SETTINGS)
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                ms = {}
                for k in (1, NODES) if round_index % 2 == 0 else (NODES, 1):
                    with_settings(SETTINGS[name])
                    ms[k] = step_ms(k, action_sets[k])
                efficiency[name].append(ms[1] / ms[NODES])
                print(
                    f"  round {round_index}, {name}: 1 shard {ms[1]:.2f} ms, {NODES} shards "
                    f"{ms[NODES]:.2f} ms",
                    flush=True,
                )
    finally:
        ray.shutdown()
        cluster.shutdown()
    for name, values in efficiency.items():
        print(
            f"{name:>9}: efficiency 1 -> {NODES} shards {statistics.median(values):.2f} "
            f"({min(values):.2f}-{max(values):.2f})"
        )
    print(f"after: parallel capacity: {parallel_capacity()}")


if __name__ == "__main__":
    main()
