"""How long the PPO example's update takes on one batch of its default size, on a few core
counts: whether more cores make the driver's side of a training loop faster.

A probe, not a target. Each side is a process of its own, held to the first N cores it may use
before JAX starts, that compiles the update and then times it ``--repeats`` times on a batch of
random observations, held in XLA's memory as the training loop's rollout is; the sides
alternate ``--rounds`` times, and the machine's parallel capacity is printed before and after.
Beside each time, the rate of the MLP's multiply-adds that the trainer prints. Needs the train
venv:

    .venv-train/bin/python bench/ppo_update_probe.py --cores 1 2 3
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

from machine import cores, cpu_name, parallel_capacity

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def time_update(repeats):
    """Seconds of each of ``repeats`` updates, after one that compiles, and the update's FLOPs
    as the trainer counts them."""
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
    obs = {
        name: rng.random((steps, entries, *space[name].shape), dtype=np.float32)
        for name in ("grid", "features")
    }
    batch = {
        "encoded": ppo.encode_rollout(obs),
        "action": rng.integers(0, len(ppo.HEADINGS), lead).astype(np.int32),
        "logprob": np.full(lead, -np.log(len(ppo.HEADINGS)), np.float32),
        "value": rng.random(lead, dtype=np.float32),
        "reward": rng.random(lead, dtype=np.float32),
        "done": np.zeros(lead, np.float32),
        "valid": np.ones(lead, np.float32),
    }
    batch, next_value = jax.device_put((batch, np.zeros((1, entries), np.float32)))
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
    return seconds, ppo.update_flops(params, args, steps * entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", type=int, nargs="+", default=[5, cores()])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--side", type=int, help=argparse.SUPPRESS)  # a side's own process
    args = parser.parse_args()
    if args.side:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.side])
        seconds, flops = time_update(args.repeats)
        print(flops, " ".join(f"{s:.4f}" for s in seconds))
        return
    print(f"CPU: {cpu_name()}; cores: {sorted(os.sched_getaffinity(0))}")
    print(f"before: parallel capacity: {parallel_capacity()}")
    found = {count: [] for count in args.cores}
    for round_index in range(args.rounds):
        sides = list(found) if round_index % 2 == 0 else list(found)[::-1]
        for count in sides:
            command = [sys.executable, __file__, "--side", str(count)]
            command += ["--repeats", str(args.repeats)]
            result = subprocess.run(command, capture_output=True, text=True, check=True)
            flops, *times = result.stdout.split()
            found[count] += [float(s) for s in times]
    for count, seconds in found.items():
        print(
            f"the update on {count:>2} cores: {min(seconds):.3f}-{max(seconds):.3f} s, "
            f"{float(flops) / max(seconds) / 1e9:.0f}-{float(flops) / min(seconds) / 1e9:.0f} "
            "GFLOP/s"
        )
    print(f"after: parallel capacity: {parallel_capacity()}")


if __name__ == "__main__":
    main()
