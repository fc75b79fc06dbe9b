"""Times `env.step(actions)` from Python with a float32 (n_envs, 8) array, in the regime of the
core benchmark (every agent brought back to life before each timed step), and the same call on an
object without environments, which is the cost of the call alone. Run in a subprocess so that
OMP_NUM_THREADS fixes the thread count; prints JSON."""

import argparse
import json
import statistics
import time

import numpy as np

from _core_global import BatchedEnvironment
from scoutgrid.layout import AGENT_ALIVE_OFFSET, NUM_AGENTS

REPETITIONS = 7
ACTION_SETS = 16
WARM_UP_STEPS = 16


def time_empty_calls(env, actions, seconds):
    """Microseconds per call on an object without environments, in runs of back-to-back calls
    (there are no agents to bring back), so the clock is read once a run."""
    calls = 1000
    reps = []
    deadline = time.perf_counter() + seconds
    while len(reps) < REPETITIONS or time.perf_counter() < deadline:
        start = time.perf_counter()
        for _ in range(calls):
            env.step(actions)
        reps.append((time.perf_counter() - start) * 1e6 / calls)
    return reps


def time_steps(env, action_sets, seconds):
    """Microseconds per call, the median of each repetition's calls, for every repetition."""
    if env.num_envs == 0:
        return time_empty_calls(env, action_sets[0], seconds)
    alive = env.get_state()[:, AGENT_ALIVE_OFFSET : AGENT_ALIVE_OFFSET + NUM_AGENTS]
    for i in range(WARM_UP_STEPS):
        alive[:] = 1.0
        env.step(action_sets[i % ACTION_SETS])
    start = time.perf_counter()
    env.step(action_sets[0])
    one = max(time.perf_counter() - start, 1e-7)
    calls = max(1, int(seconds / (REPETITIONS * one)))
    reps = []
    for _ in range(REPETITIONS):
        times = []
        for i in range(calls):
            alive[:] = 1.0
            actions = action_sets[i % ACTION_SETS]
            start = time.perf_counter()
            env.step(actions)
            times.append(time.perf_counter() - start)
        reps.append(statistics.median(times) * 1e6)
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
        cases.append(
            {
                "n_envs": n,
                "call_us": {
                    "median": statistics.median(reps),
                    "min": min(reps),
                    "max": max(reps),
                    "reps": reps,
                },
            }
        )
    print(json.dumps({"cases": cases}))


if __name__ == "__main__":
    main()
