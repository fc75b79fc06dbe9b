"""Pickled and deep-copied adapters continue exactly as the originals, hidden core state
(generators, unexplored counts, done flags) included."""

import copy
import pickle

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from scoutgrid import StateView
from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.parallel_env import ExploreParallelEnv

COPIES = {"pickle": lambda env: pickle.loads(pickle.dumps(env)), "deepcopy": copy.deepcopy}


def hazards_everywhere_but_few_cells_left(env):
    """Every step draws for every live scout, and world 0 is two reveals from its end."""
    views = StateView(env.core)
    views.true_map[...] = 0.02
    views.explored_mask[0] = 1.0
    views.explored_mask[0, 0, :2] = 0.0


def vector_run(mode):
    env = ExploreVectorEnv(3, autoreset_mode=mode, max_episode_steps=25)
    env.reset(seed=5)
    rng = np.random.default_rng(1)
    actions = lambda: rng.uniform(-1, 1, (12, 2)).astype(np.float32)
    return env, actions


def parallel_run(destroyed_agents):
    env = ExploreParallelEnv(max_episode_steps=25, destroyed_agents=destroyed_agents)
    env.reset(seed=5)
    rng = np.random.default_rng(1)
    actions = lambda: {agent: rng.uniform(-1, 1, 2).astype(np.float32) for agent in env.agents}
    return env, actions


RUNS = {
    "vector NEXT_STEP": lambda: vector_run(AutoresetMode.NEXT_STEP),
    "vector SAME_STEP": lambda: vector_run(AutoresetMode.SAME_STEP),
    "parallel leave": lambda: parallel_run("leave"),
    "parallel stay": lambda: parallel_run("stay"),
}


def assert_same(first, second):
    if isinstance(first, dict):
        assert first.keys() == second.keys()
        for key in first:
            assert_same(first[key], second[key])
    elif isinstance(first, tuple | list):
        assert len(first) == len(second)
        for a, b in zip(first, second):
            assert_same(a, b)
    elif isinstance(first, np.ndarray) and first.dtype != object:
        np.testing.assert_array_equal(first, second, strict=True)
    elif isinstance(first, np.ndarray):
        assert_same(list(first), list(second))
    else:
        assert first == second


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES)
@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS)
def test_a_copy_of_a_stepped_env_continues_bit_for_bit(run, make_copy):
    env, actions = run()
    for _ in range(3):
        env.step(actions())
    hazards_everywhere_but_few_cells_left(env)
    for _ in range(4):
        env.step(actions())
    copied = make_copy(env)
    assert copied.core is not env.core
    vector = isinstance(env, ExploreVectorEnv)
    for _ in range(30):
        if not vector and not env.agents:
            assert_same(env.reset(), copied.reset())
        chosen = actions()
        assert_same(env.step(chosen), copied.step(chosen))
    np.testing.assert_array_equal(env.core.get_state(), copied.core.get_state())


def test_a_fresh_env_pickles_by_its_arguments():
    env = ExploreVectorEnv(2, maps="caves", max_episode_steps=7)
    copied = pickle.loads(pickle.dumps(env))
    assert (copied.num_worlds, copied.max_episode_steps) == (2, 7)
    assert_same(env.reset(seed=3), copied.reset(seed=3))
