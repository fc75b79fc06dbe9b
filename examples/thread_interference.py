"""Whether the environment's OpenMP workers and XLA's threads slow each other in the PPO loop.

For each thread setting a fresh process (the settings are read when the OpenMP runtime and XLA
start) times the pieces of examples/ppo.py's loop: the env step of one half of the worlds with
its observation, policy inference for one half, and a whole update. Each is timed alone (back
to back) and interleaved as in training (inference then env step, and updates right after an
env step), alternating the two, repeated; it prints the medians and interleaved / alone.

    .venv-train/bin/python examples/thread_interference.py
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

SETTINGS = {
    "OpenMP default": {},
    "OMP_WAIT_POLICY=PASSIVE": {"OMP_WAIT_POLICY": "PASSIVE"},
    "OMP_WAIT_POLICY=ACTIVE": {"OMP_WAIT_POLICY": "ACTIVE"},
    "PASSIVE, env 4 threads": {"OMP_WAIT_POLICY": "PASSIVE", "OMP_NUM_THREADS": "4"},
    "PASSIVE, XLA 1 thread": {
        "OMP_WAIT_POLICY": "PASSIVE",
        "XLA_FLAGS": "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1",
    },
}
VARIABLES = ("OMP_WAIT_POLICY", "OMP_NUM_THREADS", "XLA_FLAGS")
REPEATS = 7
CALLS = 20


def measure() -> dict:
    # The OpenMP runtime starts here, with this process's settings (before ppo sets its own).
    import scoutgrid  # noqa: F401

    sys.path.insert(0, str(Path(__file__).parent))
    import jax
    import numpy as np

    import ppo

    args = ppo.Args(episode_steps=10**6)
    envs = ppo.make_envs(args.num_worlds // 2, args)
    obs, _ = envs.reset(seed=0)
    view = ppo.StateView(envs.unwrapped.core)
    params = ppo.init_params(jax.random.PRNGKey(0), ppo.input_size(envs), args.hidden)
    optimizer = ppo.make_optimizer(args)
    opt_state = optimizer.init(params)
    update = ppo.make_update(args, optimizer)
    rng = np.random.default_rng(0)
    lead = (2, args.rollout_steps, envs.num_envs)
    rollout = ppo.empty_rollout(envs, args, envs.num_envs) | {
        "reward": rng.standard_normal(lead, dtype=np.float32),
        "done": np.zeros(lead, dtype=np.float32),
        "valid": np.ones(lead, dtype=np.float32),
    }
    next_value = np.zeros(lead[::2], dtype=np.float32)
    key = jax.random.PRNGKey(0)
    actions = ppo.HEADINGS[rng.integers(0, 8, envs.num_envs)]

    def env_step() -> None:
        envs.step(actions)

    def infer() -> None:
        jax.block_until_ready(ppo.sample_headings(params, ppo.policy_input(obs, view), key))

    def train_step() -> None:
        nonlocal params, opt_state
        params, opt_state, _ = update(params, opt_state, rollout, next_value, key)
        jax.block_until_ready(params)

    def timed(function, calls: int = CALLS) -> float:
        start = time.perf_counter()
        for _ in range(calls):
            function()
        return (time.perf_counter() - start) / calls

    for function in (env_step, infer, train_step):
        function()  # compile and warm up
    samples: dict[str, list[float]] = {}
    for _ in range(REPEATS):
        for name, function in (("env", env_step), ("infer", infer), ("update", train_step)):
            samples.setdefault(f"{name} alone", []).append(
                timed(function, CALLS // 4 if name == "update" else CALLS)
            )
        env_seconds = infer_seconds = update_seconds = 0.0
        for _ in range(CALLS):
            tick = time.perf_counter()
            infer()
            tock = time.perf_counter()
            env_step()
            env_seconds += time.perf_counter() - tock
            infer_seconds += tock - tick
        for _ in range(CALLS // 4):
            env_step()
            tick = time.perf_counter()
            train_step()
            update_seconds += time.perf_counter() - tick
        samples.setdefault("env interleaved", []).append(env_seconds / CALLS)
        samples.setdefault("infer interleaved", []).append(infer_seconds / CALLS)
        samples.setdefault("update interleaved", []).append(update_seconds / (CALLS // 4))
    return {name: sorted(values) for name, values in samples.items()}


def main() -> None:
    print(
        f"{'setting':<26} {'piece':<7} {'alone ms':>9} {'interleaved ms':>15} {'ratio (range)':>20}"
    )
    for setting, variables in SETTINGS.items():
        environment = {k: v for k, v in os.environ.items() if k not in VARIABLES}
        child = subprocess.run(
            [sys.executable, __file__, "--child"],
            env=environment | variables,
            capture_output=True,
            text=True,
            check=True,
        )
        samples = json.loads(child.stdout.splitlines()[-1])
        for piece in ("env", "infer", "update"):
            alone, interleaved = samples[f"{piece} alone"], samples[f"{piece} interleaved"]
            median = interleaved[REPEATS // 2] / alone[REPEATS // 2]
            low, high = interleaved[0] / alone[-1], interleaved[-1] / alone[0]
            print(
                f"{setting:<26} {piece:<7} {1e3 * alone[REPEATS // 2]:9.2f} "
                f"{1e3 * interleaved[REPEATS // 2]:15.2f} {median:8.2f} ({low:.2f}-{high:.2f})"
            )


if __name__ == "__main__":
    if "--child" in sys.argv:
        print(json.dumps(measure()))
    else:
        main()
