"""Calls from several Python threads: each call runs whole, holding the interpreter lock."""

import sys
import threading

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from conftest import AGENT_ALIVE, AGENT_POSITIONS, AGENT_TRACES, EXPLORED_MASK

N_ENVS = 6
THREADS = 4


@pytest.fixture(autouse=True)
def frequent_thread_switches():
    # Switch threads as often as the interpreter allows, so calls interleave at every chance.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_threads(targets):
    """Runs the callables at once; re-raises the first exception any of them raised."""
    errors = []
    start = threading.Barrier(len(targets))

    def wrap(target):
        def run():
            start.wait()
            try:
                target()
            except BaseException as error:
                errors.append(error)

        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def step_results(env, actions, count):
    return [tuple(a.tobytes() for a in env.step(actions)) for _ in range(count)]


def is_increasing_subsequence(part, whole):
    """Whether part is whole with some elements left out, in whole's order."""
    remaining = iter(whole)
    return all(any(item == candidate for candidate in remaining) for item in part)


def test_steps_from_many_threads_are_each_whole():
    # Identical steps commute, so N steps from any threads must give the N results of N serial
    # steps, each thread seeing its share in order; a step torn by another would match none.
    actions = np.random.default_rng(3).uniform(-1, 1, (N_ENVS, 8)).astype(np.float32)
    per_thread = 40
    env = BatchedEnvironment(N_ENVS, seed=11)
    seen = [[] for _ in range(THREADS)]
    readers_stop = threading.Event()

    def stepper(index):
        def run():
            seen[index] = step_results(env, actions, per_thread)

        return run

    def reader():
        while not readers_stop.is_set():
            env.get_gravity_attractions(feature_type=15)
            env.get_state()[N_ENVS - 1, AGENT_POSITIONS.start]
            env.get_memory_view()
            env.death_penalty = -20.0
            env.reset_automatically = True

    def steppers_then_stop():
        run_threads([stepper(i) for i in range(THREADS)])
        readers_stop.set()

    run_threads([steppers_then_stop, reader, reader])

    serial_env = BatchedEnvironment(N_ENVS, seed=11)
    serial = step_results(serial_env, actions, per_thread * THREADS)
    for results in seen:
        assert is_increasing_subsequence(results, serial)
    assert sorted(r for results in seen for r in results) == sorted(serial)
    assert env.get_state().tobytes() == serial_env.get_state().tobytes()


def check_state_invariants(state):
    assert np.all((state[:, EXPLORED_MASK] == 0.0) | (state[:, EXPLORED_MASK] == 1.0))
    positions = state[:, AGENT_POSITIONS]
    assert np.all((positions >= 0.0) & (positions <= np.float32(31.99)))
    assert np.all((state[:, AGENT_ALIVE] == 0.0) | (state[:, AGENT_ALIVE] == 1.0))
    traces = state[:, AGENT_TRACES]
    assert np.all((traces >= 0.0) & (traces <= 1.0))


def test_mixed_calls_from_many_threads():
    env = BatchedEnvironment(N_ENVS, seed=5, reset_automatically=False)

    def worker(seed):
        rng = np.random.default_rng(seed)

        def run():
            for _ in range(150):
                choice = rng.integers(0, 6)
                if choice == 0:
                    rewards, dones = env.step(rng.uniform(-1, 1, (N_ENVS, 8)))
                    assert rewards.shape == (N_ENVS, 4) and dones.shape == (N_ENVS,)
                    assert np.all(np.isfinite(rewards))
                elif choice == 1:
                    features = env.get_gravity_attractions(
                        rng.integers(0, 2, 4), int(rng.integers(0, 17)), local=bool(rng.integers(2))
                    )
                    assert features.shape == (N_ENVS, 4, 2)
                elif choice == 2:
                    env.reset_single(int(rng.integers(0, N_ENVS)))
                elif choice == 3:
                    env.reset_automatically = bool(rng.integers(2))
                    env.death_penalty = float(rng.uniform(-30, 0))
                elif choice == 4:
                    assert env.get_state().shape == (N_ENVS, 8204)
                else:
                    with pytest.raises(IndexError):
                        env.reset_single(N_ENVS)

        return run

    run_threads([worker(seed) for seed in range(THREADS)])
    check_state_invariants(env.get_state())


def test_two_objects_in_two_threads_match_each_stepped_alone():
    rng = np.random.default_rng(8)
    plans = [rng.uniform(-1, 1, (60, N_ENVS, 8)).astype(np.float32) for _ in range(2)]

    def play(env, plan):
        return [tuple(a.tobytes() for a in env.step(actions)) for actions in plan] + [
            env.get_gravity_attractions(feature_type=16, pow=1).tobytes(),
            env.get_state().tobytes(),
        ]

    envs = [BatchedEnvironment(N_ENVS, seed=s) for s in (1, 2)]
    threaded = [None, None]

    def player(i):
        def run():
            threaded[i] = play(envs[i], plans[i])

        return run

    run_threads([player(0), player(1)])
    for i, seed in enumerate((1, 2)):
        assert threaded[i] == play(BatchedEnvironment(N_ENVS, seed=seed), plans[i])
