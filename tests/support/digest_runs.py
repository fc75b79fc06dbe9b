"""Seeded runs whose every result is hashed: states, rewards, dones and the features of every
type. tests/test_digests.py runs this script under several thread counts and compares the hashes
with the ones recorded from the straightforward implementation, so that every fast path (serial
small batches, vectorised decay and kernels, the row/column generated map, the 32-bit generator)
is shown to give the same bits.

Inputs come from an integer hash in NumPy's wrapping uint64 arithmetic, so they do not depend on
the version of NumPy's random generators. NaN values are hashed as one canonical NaN: their
payload depends on the operand order the compiler picks, which nothing here specifies.

Prints one JSON object: scenario name -> {"state", "rewards", "dones", "features"} -> sha256.
"""

import hashlib
import json
import sys
import tempfile
from pathlib import Path

import numpy as np

from _core_global import BatchedEnvironment

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # for conftest
from conftest import (
    AGENT_ALIVE,
    AGENT_POSITIONS,
    AGENT_TRACES,
    EXPLORED_MASK,
    OBSERVED_MAP,
    TRUE_MAP,
)

ALL_POWS = (-(2**31), -1, 0, 1, 2, 3, 5, 200)
LARGE_POWS = (2, 3)
PARTIAL_MASK = np.array([1, 0, 1, 1])


def uniform(key, shape, low=-1.0, high=1.0):
    """Reproducible float32 values in [low, high) from an integer hash of key and the index."""
    count = int(np.prod(shape))
    with np.errstate(over="ignore"):
        h = np.arange(count, dtype=np.uint64) + np.uint64(key) * np.uint64(0x9E3779B97F4A7C15)
        for shift, factor in ((31, 0xBF58476D1CE4E5B9), (27, 0x94D049BB133111EB)):
            h = (h ^ (h >> np.uint64(shift))) * np.uint64(factor)
        h ^= h >> np.uint64(33)
    unit = (h >> np.uint64(40)).astype(np.float64) * 2.0**-24
    return (low + (high - low) * unit).astype(np.float32).reshape(shape)


class Digest:
    def __init__(self):
        self.parts = {k: hashlib.sha256() for k in ("state", "rewards", "dones", "features")}

    def add(self, part, array):
        a = np.ascontiguousarray(array)
        if a.dtype == np.float32 and np.isnan(a).any():
            a = np.where(np.isnan(a), np.float32(np.nan), a)
        self.parts[part].update(a.tobytes())

    def hexdigests(self):
        return {k: h.hexdigest() for k, h in self.parts.items()}


def add_features(digest, env, pows, variants):
    with np.errstate(all="ignore"):
        for feature in range(-1, 18):
            for local in (False, True):
                for pow_ in pows:
                    for normalize, mask in variants:
                        digest.add(
                            "features",
                            env.get_gravity_attractions(
                                mask, feature, pow=pow_, normalize=normalize, local=local
                            ),
                        )


def run_steps(digest, env, key, steps, before_step=None):
    n = env.num_envs
    for t in range(steps):
        if before_step is not None:
            before_step(t)
        rewards, dones = env.step(uniform(key + t, (n, 8)))
        digest.add("rewards", rewards)
        digest.add("dones", dones)


def clear_explored(state, envs):
    """Cleared cells count as unexplored again, so the episode can complete within a few steps."""
    state[envs, EXPLORED_MASK] = 0.0


def generated_small():
    """Generated maps, a few environments, completions with automatic resets."""
    d = Digest()
    env = BatchedEnvironment(5, seed=7)
    state = env.get_state()
    d.add("state", state)
    run_steps(d, env, 100, 60, lambda t: clear_explored(state, [0, 3]))
    d.add("state", state)
    add_features(d, env, ALL_POWS, [(False, None), (True, None), (False, PARTIAL_MASK)])
    return d


def held_and_suspended():
    """Finished environments held, then sync_termination, reset_single and reset."""
    d = Digest()
    env = BatchedEnvironment(4, seed=-1, reset_automatically=False, death_penalty=-2.5)
    state = env.get_state()
    run_steps(d, env, 200, 30, lambda t: clear_explored(state, [1, 2]))
    d.add("state", state)
    env.sync_termination()
    run_steps(d, env, 300, 10, lambda t: clear_explored(state, [1]))
    env.reset_single(2)
    run_steps(d, env, 400, 5)
    d.add("state", state)
    env.reset()
    env.reset_automatically = True
    run_steps(d, env, 500, 5)
    d.add("state", state)
    add_features(d, env, (2,), [(False, None), (True, PARTIAL_MASK)])
    return d


def files_large(directory):
    """Map files (some missing or short) over many environments: every thread gets a share."""
    d = Digest()
    true_maps = []
    for i in range(3):
        path = directory / f"true{i}.bin"
        path.write_bytes(uniform(600 + i, (1024,), -1.0, 1.4).astype("<f4").tobytes())
        true_maps.append(str(path))
    true_maps.append(str(directory / "missing.bin"))
    expected = directory / "expected.bin"
    expected.write_bytes(uniform(700, (1024,), 0.0, 1.0).astype("<f4").tobytes())
    short = directory / "short.bin"
    short.write_bytes(uniform(701, (300,), 0.0, 1.0).astype("<f4").tobytes()[:1198])
    env = BatchedEnvironment(
        700,
        seed=2**31 - 3,
        map_paths=true_maps,
        expected_map_paths=[str(expected), str(short)],
        death_penalty=-3.5,
    )
    state = env.get_state()
    d.add("state", state)
    run_steps(d, env, 800, 30, lambda t: clear_explored(state, slice(t, None, 7)))
    d.add("state", state)
    add_features(d, env, LARGE_POWS, [(False, None)])
    return d


def hostile_state():
    """Every region written with values no step produces: NaN and infinite positions, positions
    far outside, coincident agents, odd alive and explored values, subnormal and negative traces."""
    d = Digest()
    n = 6
    env = BatchedEnvironment(n, seed=3)
    state = env.get_state()
    state[:] = uniform(900, state.shape, -0.5, 1.5)
    state[:, TRUE_MAP] = uniform(901, (n, 1024), -1.5, 2.0)
    state[:, AGENT_TRACES] = uniform(902, (n, 4096), -1.0, 1.0) * np.float32(1e-38)
    state[0, TRUE_MAP][:7] = [np.nan, np.inf, -np.inf, 1.25, 1.0, 0.0, -0.0]
    state[:, AGENT_POSITIONS] = uniform(903, (n, 8), -2.0, 34.0)
    odd = [np.nan, np.inf, -np.inf, 1e30, -1e30, -0.0, 31.99, 16.0]
    state[0, AGENT_POSITIONS] = odd
    state[1, AGENT_POSITIONS] = odd[::-1]
    state[2, AGENT_POSITIONS] = [16.0, 16.0, 16.0, 16.0, 16.0, 16.0, 16.5, 15.5]
    state[3, AGENT_POSITIONS] = [0.0, 0.0, 31.99, 31.99, 0.0, 31.99, 2.999, 28.0]
    state[:, AGENT_ALIVE] = [[1.0, 0.3, 0.5, np.nan], [0.0, 1.0, 0.7, 1.0]] * 3
    state[4, EXPLORED_MASK] = 0.5
    state[5, OBSERVED_MAP] = np.nan
    d.add("state", state)
    add_features(d, env, ALL_POWS, [(False, None), (True, None), (False, PARTIAL_MASK)])
    actions = uniform(904, (n, 8), -3.0, 3.0)
    actions[0] = [np.nan, 1.0, np.inf, 0.0, -np.inf, 1e30, 1e-30, 5e-5]
    for _ in range(10):
        rewards, dones = env.step(actions)
        d.add("rewards", rewards)
        d.add("dones", dones)
    d.add("state", state)
    add_features(d, env, (1, 2, 3), [(False, None), (True, None)])
    return d


def hostile_batch():
    """Hostile values over a batch large enough that every thread reads environments ahead."""
    d = Digest()
    n = 120
    env = BatchedEnvironment(n, seed=5)
    state = env.get_state()
    state[:] = uniform(950, state.shape, -0.5, 1.5)
    state[:, AGENT_POSITIONS] = uniform(951, (n, 8), -3.0, 35.0)
    odd = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, -0.0, 31.99, 5e9], np.float32)
    state[::3, AGENT_POSITIONS.start + 1] = np.resize(odd, len(range(0, n, 3)))
    state[1::5, AGENT_POSITIONS.start + 4] = np.resize(odd[::-1], len(range(1, n, 5)))
    state[:, AGENT_ALIVE] = uniform(952, (n, 4), 0.0, 1.0) < 0.7
    d.add("state", state)
    add_features(d, env, (2, 3), [(False, None)])
    run_steps(d, env, 960, 8)
    d.add("state", state)
    add_features(d, env, (2,), [(True, PARTIAL_MASK)])
    return d


def long_decay():
    """Enough steps for untouched trace cells to decay through the subnormal range to zero."""
    d = Digest()
    env = BatchedEnvironment(2, seed=11)
    state = env.get_state()
    actions = uniform(1000, (2, 8))
    rewards, dones = [], []
    for _ in range(9000):
        r, done = env.step(actions)
        rewards.append(r)
        dones.append(done)
    d.add("rewards", np.stack(rewards))
    d.add("dones", np.stack(dones))
    d.add("state", state)
    add_features(d, env, (2,), [(False, None)])
    return d


def main():
    with tempfile.TemporaryDirectory() as directory:
        runs = {
            "generated_small": generated_small(),
            "held_and_suspended": held_and_suspended(),
            "files_large": files_large(Path(directory)),
            "hostile_state": hostile_state(),
            "hostile_batch": hostile_batch(),
            "long_decay": long_decay(),
        }
    print(json.dumps({name: d.hexdigests() for name, d in runs.items()}, indent=1))


if __name__ == "__main__":
    main()
