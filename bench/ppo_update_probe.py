"""How long the PPO example's update takes on one batch of its default size, on 5 cores and on
all of them: whether more cores make the driver's side of a training loop faster.

A probe, not a target. Each side is a process of its own, held to its cores before JAX starts,
that compiles the update and then times it on a batch of random observations shaped as the
rollout workers' (``--repeats`` times); the sides alternate ``--rounds`` times, and the machine's
parallel capacity is printed before and after. Needs the train venv:

    .venv-train/bin/python bench/ppo_update_probe.py
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

from machine import cores, parallel_capacity

FEW_CORES = 5
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def time_update(repeats):
    """Seconds of each of ``repeats`` updates, after one that compiles."""
    sys.path.insert(0, str(EXAMPLES))
    import jax
    import numpy as np

    import ppo

    args = ppo.parse_args([])
    envs = ppo.make_envs(2, args)
    space = envs.single_observation_space
    steps, entries = args.rollout_steps, args.num_worlds * ppo.AGENTS
    rng = np.random.default_rng(0)
    lead = (1, steps, entries)
    batch = {
        "obs": {
            name: rng.random((*lead, *space[name].shape), dtype=np.float32)
            for name in ("grid", "features")
        },
        "action": rng.integers(0, len(ppo.HEADINGS), lead).astype(np.int32),
        "logprob": np.full(lead, -np.log(len(ppo.HEADINGS)), np.float32),
        "value": rng.random(lead, dtype=np.float32),
        "reward": rng.random(lead, dtype=np.float32),
        "done": np.zeros(lead, np.float32),
        "valid": np.ones(lead, np.float32),
    }
    next_value = np.zeros((1, entries), np.float32)
    params = ppo.init_params(jax.random.PRNGKey(0), ppo.input_size(envs), args.hidden)
    optimizer = ppo.make_optimizer(args)
    opt_state = optimizer.init(params)
    update = ppo.make_update(args, optimizer)
    key = jax.random.PRNGKey(1)
    jax.block_until_ready(update(params, opt_state, batch, next_value, key)[0])
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        jax.block_until_ready(update(params, opt_state, batch, next_value, key)[0])
        seconds.append(time.perf_counter() - start)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cores", type=int, help=argparse.SUPPRESS)  # a side's own process
    args = parser.parse_args()
    if args.cores:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
        print(" ".join(f"{s:.3f}" for s in time_update(args.repeats)))
        return
    print(f"before: parallel capacity: {parallel_capacity()}")
    found = {FEW_CORES: [], cores(): []}
    for round_index in range(args.rounds):
        sides = list(found) if round_index % 2 == 0 else list(found)[::-1]
        for count in sides:
            command = [sys.executable, __file__, "--cores", str(count)]
            command += ["--repeats", str(args.repeats)]
            result = subprocess.run(command, capture_output=True, text=True, check=True)
            found[count] += [float(s) for s in result.stdout.split()]
    for count, seconds in found.items():
        print(f"the update on {count:>2} cores: {min(seconds):.3f}-{max(seconds):.3f} s")
    print(f"after: parallel capacity: {parallel_capacity()}")


if __name__ == "__main__":
    main()
