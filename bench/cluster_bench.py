"""`make bench-cluster`: what sharding a batch over Ray actors costs and gains per step.

Starts a loopback cluster on this machine (ray.cluster_utils.Cluster, 3 nodes of 5 logical CPUs,
every node and the driver on 127.0.0.1, which is checked), prints the machine's parallel
capacity, then times side by side, in rounds whose order changes every round:
- Ray's own latency: a no-op actor call, to one actor and to one actor on each node at once;
- one local BatchedEnvironment(4096) on 5 threads (what one shard runs);
- ShardedEnvironment of 1, 2 and 3 shards of 4096 environments each (weak scaling);
- pipelined: 3 shards' step_async, a stand-in for the driver's policy work, step_wait, against
  the local step followed by the same work;
- the machine's own weak scaling: a compute-only OpenMP loop in 1 process of 5 threads alone
  and in 3 processes at once, which bounds what 3 shards on this machine can give;
- RolloutWorkers of 1 and 3 workers of 256 worlds each, a NumPy policy of the PPO example's
  size (two hidden layers of 128), 16 steps a rollout: agent-steps per second, and how long a
  played batch takes to reach the driver.
A sharded object of k shards takes k nodes' CPUs, so each lives for one phase of a round beside
the local object and the no-op calls; every side steps from freshly reset environments with the
same actions. Figures are medians of a side's steps, reported as ranges over rounds and phases.
The nodes share this machine's cores and memory bandwidth (and the machine may be shared with
other work), so scaling here is a lower bound of what separate machines give.
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

NODES = 3
CPUS_PER_NODE = 5
# One shard's thread count for the local object too; set before the core loads OpenMP.
os.environ["OMP_NUM_THREADS"] = str(CPUS_PER_NODE)
# Ray reads this when it is imported: with it off, the driver and the nodes stay on loopback.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from loopback_cluster import LOOPBACK, start_loopback_cluster
from machine import cpu_name, parallel_capacity
from scoutgrid import BatchedEnvironment
from scoutgrid._sharding.rollout_worker import RolloutWorker
from scoutgrid.cluster import Rollout, RolloutWorkers, ShardedEnvironment, uniforms

ENVS_PER_SHARD = 4096
SHARD_COUNTS = [1, 2, 3]
ACTION_COLUMNS = 8
ACTION_SETS = 8
WARM_UP_STEPS = 5

# Targets, each printed with "met" or "not met".
WEAK_EFFICIENCY_TARGET = 0.9
OVERHEAD_OVER_NOP_MS = 0.5  # one shard's step beyond the local one, beyond Ray's no-op call
PIPELINED_VS_LOCAL_TARGET = 1.15
ROLLOUT_SPEEDUP_TARGET = 2.5

# The driver's work between steps in the pipelined sides: a policy layer over 2048 rows.
WORK_ROWS = 2048
WORK_WEIGHTS = np.random.default_rng(1).standard_normal((ACTION_COLUMNS, 512)).astype(np.float32)

WORLDS_PER_WORKER = 256
ROLLOUT_STEPS = 16
WORKER_COUNTS = [1, 3]
OBSERVATION_INPUTS = 3 * 11 * 11 + 11
HIDDEN = 128
HEADINGS = np.stack(
    [np.cos(2 * np.pi * np.arange(8) / 8), np.sin(2 * np.pi * np.arange(8) / 8)], axis=1
).astype(np.float32)
NETWORK_BYTES_PER_SECOND = 10e9 / 8


class Nop:
    def nop(self):
        return None


def nop_actors():
    """One no-op actor on each node, taking no CPUs from the shards."""
    remote = ray.remote(Nop)
    nodes = [node["NodeID"] for node in ray.nodes() if node["Alive"]]
    actors = [
        remote.options(
            num_cpus=0, scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)
        ).remote()
        for node in nodes
    ]
    ray.get([actor.nop.remote() for actor in actors])
    return actors


class Stepper:
    """A side that steps a batch: its step is what is timed."""

    def __init__(self, env, action_sets):
        self.env, self.action_sets = env, action_sets

    def run(self, steps):
        self.env.reset()
        for actions in self.action_sets[:WARM_UP_STEPS]:
            self.env.step(actions)
        return timed(lambda i: self.env.step(self.action_sets[i % len(self.action_sets)]), steps)


class Pipelined:
    """A side that sends a step, does the driver's work while the shards step, then waits; or,
    for a local object, steps and then works."""

    def __init__(self, env, action_sets):
        self.env, self.action_sets = env, action_sets

    def run(self, steps):
        self.env.reset()

        def call(i):
            actions = self.action_sets[i % len(self.action_sets)]
            if isinstance(self.env, ShardedEnvironment):
                self.env.step_async(actions)
                driver_work(actions)
                self.env.step_wait()
            else:
                self.env.step(actions)
                driver_work(actions)

        for i in range(WARM_UP_STEPS):
            call(i)
        return timed(call, steps)


def driver_work(actions):
    np.tanh(actions[:WORK_ROWS] @ WORK_WEIGHTS).sum()


def policy_params(seed=0):
    rng = np.random.default_rng(seed)

    def dense(n_in, n_out):
        return rng.normal(0, 1 / np.sqrt(n_in), (n_in, n_out)).astype(np.float32)

    return {
        "torso": [dense(OBSERVATION_INPUTS, HIDDEN), dense(HIDDEN, HIDDEN)],
        "policy": dense(HIDDEN, len(HEADINGS)),
        "value": dense(HIDDEN, 1),
    }


def mlp_policy(params, observation, keys):
    """The PPO example's network in NumPy: a categorical choice among eight headings."""
    grid = observation["grid"]
    x = np.concatenate([grid.reshape(len(grid), -1), observation["features"]], axis=1)
    for layer in params["torso"]:
        x = np.maximum(x @ layer, 0)
    logits = x @ params["policy"]
    shifted = logits - logits.max(axis=1, keepdims=True)
    log_probs = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    drawn = uniforms(keys, 1)
    actions = (np.exp(log_probs).cumsum(axis=1) < drawn).sum(axis=1).clip(0, len(HEADINGS) - 1)
    chosen = np.take_along_axis(log_probs, actions[:, None], axis=1)[:, 0]
    return actions, chosen, (x @ params["value"])[:, 0]


def headings(actions):
    return HEADINGS[actions]


class Roller:
    """A side that runs a rollout of the rollout workers: its time is what is timed."""

    def __init__(self, workers, params):
        self.workers, self.params = workers, params

    def run(self, steps):
        self.workers.rollout(self.params, ROLLOUT_STEPS)
        return timed(lambda _: self.workers.rollout(self.params, ROLLOUT_STEPS), steps)


def rollout_bytes(workers, params):
    """Bytes of the parameters sent to each worker and of the batch returned, per rollout."""
    batch = workers.rollout(params, ROLLOUT_STEPS)
    got = sum(
        sum(v.nbytes for v in value.values()) if isinstance(value, dict) else value.nbytes
        for value in vars(batch).values()
    )
    sent = sum(layer.nbytes for layer in params["torso"]) + params["policy"].nbytes
    return (sent + params["value"].nbytes) * workers.num_workers, got


COMPUTE_LOOP_SOURCE = os.path.join(os.path.dirname(__file__), "compute_only_loop.cpp")
COMPUTE_LOOP_REPEATS = 300


def compiled_compute_loop(directory):
    """The compute-only OpenMP loop, built in ``directory``: the machine's own floor."""
    binary = os.path.join(directory, "compute_only_loop")
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-O2", "-fopenmp", COMPUTE_LOOP_SOURCE, "-o", binary], check=True)
    return binary


class ComputeLoops:
    """A side that runs the compute-only loop in ``processes`` processes of a shard's threads
    (and its OpenMP settings) at once: what the machine gives that many shards when nothing of
    ours is involved. Its figure is the processes' mean of their median milliseconds a loop."""

    def __init__(self, binary, processes):
        self.binary, self.processes = binary, processes

    def run(self, steps):
        env = os.environ | {"OMP_NUM_THREADS": str(CPUS_PER_NODE), "OMP_WAIT_POLICY": "passive"}
        command = [self.binary, str(COMPUTE_LOOP_REPEATS)]
        running = [
            subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
            for _ in range(self.processes)
        ]
        return statistics.mean(float(process.communicate()[0]) for process in running)


def receiving_ms(workers, params):
    """Milliseconds the driver spends on a batch that the workers have played already: crossing
    from their object stores to the driver's and joined when gathered at once (what
    ``rollout_wait`` costs without its receiving thread), and what ``rollout_wait`` leaves once
    that thread received it while the driver worked on."""
    group = workers._group  # the calls themselves, to wait for them without fetching
    sent = group.send(RolloutWorker.collect, [(ray.put(params), ROLLOUT_STEPS)] * len(group.blocks))
    ray.wait(sent.calls, num_returns=len(sent.calls), fetch_local=False)
    start = time.perf_counter()
    Rollout.joined([parts[0] for parts in group.receive(sent)])
    gathered = time.perf_counter() - start
    start = time.perf_counter()
    workers.rollout(params, ROLLOUT_STEPS)
    played = time.perf_counter() - start
    workers.rollout_async(params, ROLLOUT_STEPS)
    time.sleep(2 * played + 0.05)
    start = time.perf_counter()
    workers.rollout_wait()
    return gathered * 1e3, (time.perf_counter() - start) * 1e3


class Caller:
    """A side that calls ``nop`` on actors at once and waits for all."""

    def __init__(self, actors):
        self.actors = actors

    def run(self, steps):
        def call(_):
            ray.get([actor.nop.remote() for actor in self.actors])

        for i in range(WARM_UP_STEPS):
            call(i)
        return timed(call, steps)


def timed(call, steps):
    """The median milliseconds of ``steps`` calls of ``call(i)``."""
    times = []
    for i in range(steps):
        start = time.perf_counter()
        call(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def alternate(sides, times, repeats, steps, turn):
    """Runs every side ``repeats`` times, in an order rotated by ``turn``; appends to ``times``."""
    names = list(sides)
    for repeat in range(repeats):
        shift = (turn + repeat) % len(names)
        for name in names[shift:] + names[:shift]:
            times.setdefault(name, []).append(sides[name].run(steps))


def crossing_bytes(env, actions):
    """Bytes of arguments and of results that cross between the driver and the shards per step."""
    rewards, dones = env.step(actions)
    sent = env.num_envs * ACTION_COLUMNS * np.dtype(np.float32).itemsize
    return sent, rewards.nbytes + dones.nbytes


def span(values, digits=2):
    return f"{min(values):.{digits}f}-{max(values):.{digits}f}"


def ratios(numerators, denominators):
    return [n / d for n, d in zip(numerators, denominators)]


def verdict(met):
    return "met" if met else "not met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=2, help="turns of each side per phase")
    parser.add_argument("--steps", type=int, default=30, help="timed steps per turn")
    args = parser.parse_args()

    capacity_before = parallel_capacity()
    print(f"before: parallel capacity: {capacity_before}")
    cluster = start_loopback_cluster(NODES, CPUS_PER_NODE)
    rng = np.random.default_rng(0)
    action_sets = {
        k: [
            rng.uniform(-1, 1, (ENVS_PER_SHARD * k, ACTION_COLUMNS)).astype(np.float32)
            for _ in range(ACTION_SETS)
        ]
        for k in SHARD_COUNTS
    }
    times = {}
    crossing = {}
    build = tempfile.TemporaryDirectory(prefix="scoutgrid-cluster-bench-")
    compute_loop = compiled_compute_loop(build.name)
    try:
        print(
            f"CPU: {cpu_name()}, {os.cpu_count()} logical cores; loopback Ray cluster of "
            f"{NODES} nodes x {CPUS_PER_NODE} CPUs on {LOOPBACK}; {args.rounds} rounds x "
            f"{args.repeats} turns x {args.steps} steps per side"
        )
        actors = nop_actors()
        nops = {"Ray no-op x1": Caller(actors[:1]), "Ray no-op x3": Caller(actors)}
        local = Stepper(BatchedEnvironment(ENVS_PER_SHARD), action_sets[1])
        for round_index in range(args.rounds):
            shift = round_index % len(SHARD_COUNTS)
            for k in SHARD_COUNTS[shift:] + SHARD_COUNTS[:shift]:
                with ShardedEnvironment(ENVS_PER_SHARD * k, num_shards=k) as sharded:
                    crossing[k] = crossing_bytes(sharded, action_sets[k][0])
                    sides = nops | {
                        f"local@{k}": local,
                        f"{k} shards": Stepper(sharded, action_sets[k]),
                    }
                    if k == SHARD_COUNTS[-1]:
                        sides[f"local + work@{k}"] = Pipelined(local.env, action_sets[1])
                        sides["loop x1"] = ComputeLoops(compute_loop, 1)
                        sides[f"loop x{k}"] = ComputeLoops(compute_loop, k)
                        sides[f"{k} shards pipelined + work"] = Pipelined(sharded, action_sets[k])
                    alternate(sides, times, args.repeats, args.steps, round_index)
        for actor in actors:
            ray.kill(actor)
        params = policy_params()
        for round_index in range(args.rounds):
            for count in WORKER_COUNTS[round_index % 2 :] + WORKER_COUNTS[: round_index % 2]:
                with RolloutWorkers(
                    WORLDS_PER_WORKER * count,
                    mlp_policy,
                    seed=round_index,
                    env_actions=headings,
                    num_workers=count,
                    max_episode_steps=300,
                ) as workers:
                    crossing[f"{count} workers"] = rollout_bytes(workers, params)
                    gathered, left = receiving_ms(workers, params)
                    times.setdefault(f"gathered {count}", []).append(gathered)
                    times.setdefault(f"left {count}", []).append(left)
                    side = {f"{count} workers": Roller(workers, params)}
                    alternate(side, times, 1, max(args.steps // 6, 3), round_index)
    finally:
        ray.shutdown()
        cluster.shutdown()
        build.cleanup()
    capacity_after = parallel_capacity()
    report(times, crossing)
    print(f"\nparallel capacity before: {capacity_before}\nafter: {capacity_after}")


def report(times, crossing):
    local = [ms for k in SHARD_COUNTS for ms in times[f"local@{k}"]]
    one = times["1 shards"]
    nop_one, nop_three = times["Ray no-op x1"], times["Ray no-op x3"]
    print(f"\nRay's no-op actor call: {span(nop_one)} ms to one actor, {span(nop_three)} ms to 3")
    print(f"\nWeak scaling: {ENVS_PER_SHARD} environments per shard, {CPUS_PER_NODE} threads each")
    print(
        f"{'side':>10} {'envs':>6} {'ms/step':>13} {'vs local':>12} {'efficiency':>12} "
        f"{'KiB sent/got':>14}"
    )
    print(f"{'local':>10} {ENVS_PER_SHARD:>6} {span(local):>13}")
    # A sharded turn pairs with the local turn of the same phase and repeat, and, for the
    # efficiency, with the one-shard turn of the same round and repeat.
    for k in SHARD_COUNTS:
        ms = times[f"{k} shards"]
        sent, got = crossing[k]
        print(
            f"{f'{k} shards':>10} {ENVS_PER_SHARD * k:>6} {span(ms):>13} "
            f"{span(ratios(ms, times[f'local@{k}'])):>12} {span(ratios(one, ms)):>12} "
            f"{f'{sent / 1024:.0f}/{got / 1024:.0f}':>14}"
        )
    overhead = [s - base for s, base in zip(one, times["local@1"])]
    efficiency = ratios(one, times[f"{SHARD_COUNTS[-1]} shards"])
    median_efficiency = statistics.median(efficiency)
    median_overhead = statistics.median(overhead)
    allowed = statistics.median(nop_one) + OVERHEAD_OVER_NOP_MS
    print("\nTargets (medians over turns, ranges in brackets):")
    print(
        f"  one shard's step beyond the local one <= Ray's no-op + {OVERHEAD_OVER_NOP_MS} ms "
        f"({allowed:.2f} ms): {median_overhead:.2f} ms ({span(overhead)}), "
        f"{verdict(median_overhead <= allowed)}"
    )
    print(
        f"  weak-scaling efficiency 1 -> {SHARD_COUNTS[-1]} shards >= "
        f"{WEAK_EFFICIENCY_TARGET}: {median_efficiency:.2f} ({span(efficiency)}), "
        f"{verdict(median_efficiency >= WEAK_EFFICIENCY_TARGET)}"
    )
    k = SHARD_COUNTS[-1]
    machine = ratios(times["loop x1"], times[f"loop x{k}"])
    print(
        f"    the machine's own: a compute-only OpenMP loop in 1 process of {CPUS_PER_NODE} "
        f"threads alone ({span(times['loop x1'])} ms) against {k} at once "
        f"({span(times[f'loop x{k}'])} ms): efficiency {statistics.median(machine):.2f} "
        f"({span(machine)}); ours over the machine's: "
        f"{median_efficiency / statistics.median(machine):.2f}"
    )
    pipelined = ratios(times[f"{k} shards pipelined + work"], times[f"local + work@{k}"])
    print(
        f"  pipelined {k}-shard step + driver work <= {PIPELINED_VS_LOCAL_TARGET} x local step + "
        f"work: {statistics.median(pipelined):.2f} ({span(pipelined)}), "
        f"{verdict(statistics.median(pipelined) <= PIPELINED_VS_LOCAL_TARGET)}"
    )
    rates = {
        count: [
            WORLDS_PER_WORKER * count * 4 * ROLLOUT_STEPS / ms * 1e3
            for ms in times[f"{count} workers"]
        ]
        for count in WORKER_COUNTS
    }
    speedup = ratios(rates[WORKER_COUNTS[-1]], rates[WORKER_COUNTS[0]])
    print(
        f"  rollout throughput, {WORKER_COUNTS[-1]} workers vs 1 (NumPy policy of the PPO "
        f"example's size) >= {ROLLOUT_SPEEDUP_TARGET}: {statistics.median(speedup):.2f} "
        f"({span(speedup)}), {verdict(statistics.median(speedup) >= ROLLOUT_SPEEDUP_TARGET)}"
    )
    print(f"\nRollouts: {WORLDS_PER_WORKER} worlds per worker, {ROLLOUT_STEPS} steps")
    for count in WORKER_COUNTS:
        sent, got = crossing[f"{count} workers"]
        per_agent_step = (sent + got) / (WORLDS_PER_WORKER * count * 4 * ROLLOUT_STEPS)
        print(
            f"  {count} workers: {span(rates[count], 0)} agent-steps/s; per rollout "
            f"{sent / 2**20:.2f} MiB sent, {got / 2**20:.1f} MiB returned "
            f"({per_agent_step:.0f} B per agent-step); a played batch crosses to the driver and "
            f"is joined in {span(times[f'gathered {count}'], 0)} ms, of which rollout_wait "
            f"leaves {span(times[f'left {count}'], 1)} ms once its thread received it"
        )
    print(f"\nOn paper, a {NETWORK_BYTES_PER_SECOND * 8 / 1e9:.0f} Gb/s link into the driver:")
    sent, got = crossing[SHARD_COUNTS[0]]
    per_shard = sent + got
    print(
        f"  ShardedEnvironment: {per_shard / 1024:.0f} KiB per step of {ENVS_PER_SHARD} "
        f"environments, so N shards step at most "
        f"{NETWORK_BYTES_PER_SECOND / per_shard:.0f} / N times a second"
    )
    sent, got = crossing[f"{WORKER_COUNTS[0]} workers"]
    per_agent_step = (sent + got) / (WORLDS_PER_WORKER * 4 * ROLLOUT_STEPS)
    print(
        f"  RolloutWorkers: {per_agent_step:.0f} B per agent-step, so N workers together "
        f"deliver at most {NETWORK_BYTES_PER_SECOND / per_agent_step:,.0f} agent-steps a second"
    )


if __name__ == "__main__":
    main()
