"""Times `env.step(actions)` from Python with a float32 (n_envs, 8) array, in the regime the core
benchmark uses (every repetition starts from a reset), and the call on an object without
environments. Run in a subprocess so OMP_NUM_THREADS fixes the thread count; prints JSON."""

import argparse
import json
import statistics
import time

import numpy as np

from _core_global import BatchedEnvironment

REPETITIONS = 7
ACTION_SETS = 16


def time_steps(env, action_sets, seconds):
    """Microseconds per call of every repetition."""
    env.step(action_sets[0])
    start = time.perf_counter()
    env.step(action_sets[1])
    one = max(time.perf_counter() - start, 1e-7)
    calls = max(1, int(seconds / (REPETITIONS * one)))
    reps = []
    for _ in range(REPETITIONS):
        env.reset()
        start = time.perf_counter()
        for i in range(calls):
            env.step(action_sets[i % ACTION_SETS])
        reps.append((time.perf_counter() - start) * 1e6 / calls)
    return reps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="16,256,4096")
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    rng = np.random.default_rng(12345)
    cases = []
    for n in [0] + [int(s) for s in args.sizes.split(",")]:
        env = BatchedEnvironment(n, seed=12345)
        action_sets = [rng.uniform(-1, 1, (n, 8)).astype(np.float32) for _ in range(ACTION_SETS)]
        reps = time_steps(env, action_sets, args.seconds)
        cases.append({"n_envs": n, "call_us": {"median": statistics.median(reps),
                                               "min": min(reps), "max": max(reps), "reps": reps}})
    print(json.dumps({"cases": cases}))


if __name__ == "__main__":
    main()
