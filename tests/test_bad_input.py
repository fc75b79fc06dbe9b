"""Bad input: every refusal raises its exception and message and changes nothing, hidden state
included; input that is not refused gets its documented treatment."""

import os
import re
import struct
import subprocess
import warnings

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from conftest import EXPECTED_MAP, TRUE_MAP

N_ENVS = 3
MISMATCH = r"^{}\(\): incompatible function arguments"
DIMENSIONS = "array has incorrect number of dimensions: {}; expected 2"


def set_attribute(name, value):
    return lambda env: setattr(env, name, value)


# (call, exception, message pattern)
REFUSALS = {
    "reset_single below 0": (
        lambda e: e.reset_single(-1),
        IndexError,
        r"^reset_single: env_idx out of range$",
    ),
    "reset_single at n_envs": (
        lambda e: e.reset_single(N_ENVS),
        IndexError,
        r"^reset_single: env_idx out of range$",
    ),
    "reset_single float": (
        lambda e: e.reset_single(0.0),
        TypeError,
        MISMATCH.format("reset_single"),
    ),
    "reset_single beyond int32": (
        lambda e: e.reset_single(2**31),
        TypeError,
        MISMATCH.format("reset_single"),
    ),
    "step text": (lambda e: e.step("north"), TypeError, MISMATCH.format("step")),
    "step ragged": (lambda e: e.step([[0.0] * 8, [0.0]]), TypeError, MISMATCH.format("step")),
    "step missing": (lambda e: e.step(), TypeError, MISMATCH.format("step")),
    "step number": (lambda e: e.step(1.0), ValueError, f"^{re.escape(DIMENSIONS.format(0))}$"),
    "step None": (lambda e: e.step(None), ValueError, f"^{re.escape(DIMENSIONS.format(0))}$"),
    "step 1-d": (
        lambda e: e.step(np.zeros(8 * N_ENVS)),
        ValueError,
        f"^{re.escape(DIMENSIONS.format(1))}$",
    ),
    "step 3-d": (
        lambda e: e.step(np.zeros((N_ENVS, 8, 1))),
        ValueError,
        f"^{re.escape(DIMENSIONS.format(3))}$",
    ),
    "step too few rows": (
        lambda e: e.step(np.zeros((N_ENVS - 1, 8), np.float32)),
        ValueError,
        r"^actions must have at least 3 rows and 8 columns, got \(2, 8\)$",
    ),
    "step too few columns": (
        lambda e: e.step(np.zeros((N_ENVS, 7))),
        ValueError,
        r"^actions must have at least 3 rows and 8 columns, got \(3, 7\)$",
    ),
    "mask too short": (
        lambda e: e.get_gravity_attractions([1, 0], 1),
        ValueError,
        r"^agent_mask needs four agent flags, one per agent; got 2$",
    ),
    "mask scalar": (
        lambda e: e.get_gravity_attractions(True, 1),
        ValueError,
        r"^agent_mask needs four agent flags, one per agent; got 1$",
    ),
    "mask ragged": (
        lambda e: e.get_gravity_attractions([[1, 0], [1]], 1),
        ValueError,
        r"inhomogeneous",
    ),
    "gravity without feature_type": (
        lambda e: e.get_gravity_attractions(None),
        TypeError,
        MISMATCH.format("get_gravity_attractions"),
    ),
    "gravity float pow": (
        lambda e: e.get_gravity_attractions(None, 1, 2.0),
        TypeError,
        MISMATCH.format("get_gravity_attractions"),
    ),
    "gravity text local": (
        lambda e: e.get_gravity_attractions(None, 1, local="yes"),
        TypeError,
        MISMATCH.format("get_gravity_attractions"),
    ),
    "death_penalty text": (set_attribute("death_penalty", "-1"), TypeError, r"incompatible"),
    "death_penalty None": (set_attribute("death_penalty", None), TypeError, r"incompatible"),
    "reset_automatically text": (
        set_attribute("reset_automatically", "no"),
        TypeError,
        r"incompatible",
    ),
    "num_envs": (set_attribute("num_envs", 5), AttributeError, None),
    "unknown attribute": (set_attribute("n_envs", 5), AttributeError, None),
    "delete property": (lambda e: delattr(e, "death_penalty"), AttributeError, None),
}


def play(env):
    """Steps through finished episodes, so that flags, counts and generators all show."""
    state = env.get_state()
    results = []
    for i in range(30):
        state[:, 3072:4096] = 0.0  # every step reveals its windows anew and counts down
        results += env.step(np.full((N_ENVS, 8), 0.6, np.float32))
        results.append(env.get_gravity_attractions(feature_type=15))
        env.reset_automatically = i < 20
    return [r.tobytes() for r in results]


def settings_of(env):
    return env.reset_automatically, struct.pack("<f", env.death_penalty)


@pytest.mark.parametrize("name", list(REFUSALS))
def test_refusal_changes_nothing(name):
    call, exception, pattern = REFUSALS[name]
    refused, untouched = (BatchedEnvironment(N_ENVS, seed=4, death_penalty=-2.0) for _ in "ab")
    for env in (refused, untouched):
        env.step(np.full((N_ENVS, 8), -0.3))  # hazards advance the generators
    before = refused.get_state().tobytes()
    with pytest.raises(exception, match=pattern):
        call(refused)
    assert refused.get_state().tobytes() == before
    assert settings_of(refused) == settings_of(untouched)
    assert play(refused) == play(untouched)


def test_refused_construction_leaves_no_object():
    for arguments in [(-1,), (2, 0, "maps.bin"), (2, 0, [], [None])]:
        with pytest.raises((ValueError, TypeError)):
            BatchedEnvironment(*arguments)


def test_path_strings_must_encode_and_bytes_are_taken_as_they_are(tmp_path):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        BatchedEnvironment(1, map_paths=["\ud800.bin"])
    path = os.fsencode(tmp_path) + b"/\xff\xfe.bin"  # not UTF-8
    with open(path, "wb") as file:
        file.write(np.array([1.5, 2.5], "<f4").tobytes())
    state = BatchedEnvironment(1, map_paths=[path]).get_state()
    assert state[0, TRUE_MAP][:3].tolist() == [1.5, 2.5, 0.0]


def test_a_fifo_is_read_like_a_file(tmp_path):
    source, fifo = tmp_path / "map.bin", tmp_path / "fifo"
    source.write_bytes(np.arange(1024, dtype="<f4").tobytes())
    os.mkfifo(fifo)
    # Another process feeds it: this thread holds the interpreter lock while the reset reads.
    writer = subprocess.Popen(["sh", "-c", f"cat '{source}' > '{fifo}'"])
    state = BatchedEnvironment(1, map_paths=[str(fifo)]).get_state()
    assert writer.wait(timeout=30) == 0
    assert state[0, TRUE_MAP].tobytes() == source.read_bytes()


def test_a_directory_as_map_file_reads_as_an_empty_file(tmp_path):
    state = BatchedEnvironment(1, map_paths=[str(tmp_path)], expected_map_paths=[str(tmp_path)])
    assert np.all(state.get_state()[0, TRUE_MAP] == 0.0)
    assert np.all(state.get_state()[0, EXPECTED_MAP] == 0.0)


@pytest.mark.parametrize(
    "penalty, paid", [(float("nan"), np.nan), (float("-inf"), -np.inf), (-1e39, -np.inf)]
)
def test_non_finite_death_penalty_is_paid_as_it_is(penalty, paid):
    env = BatchedEnvironment(1, death_penalty=penalty)
    state = env.get_state()
    state[0, TRUE_MAP] = 1.0  # every agent dies in the first step
    rewards, _ = env.step(np.zeros((1, 8)))
    assert np.array_equal(rewards[0], np.float32([paid] * 4), equal_nan=True)


@pytest.mark.parametrize("terrain", [np.inf, -np.inf])
def test_infinite_terrain_moves_to_an_edge_or_to_nan(terrain):
    env = BatchedEnvironment(1)
    state = env.get_state()
    state[0, TRUE_MAP] = terrain
    actions = np.zeros((1, 8), np.float32)
    actions[0, 0] = 1.0  # agent 0 moves along x only: 0 times an infinite speed is NaN along y
    env.step(actions)
    x, y = state[0, 4096:4098]
    assert x == (0.0 if terrain > 0 else np.float32(31.99)) and np.isnan(y)


def test_complex_actions_lose_their_imaginary_part():
    first, second = BatchedEnvironment(1), BatchedEnvironment(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = first.step(np.full((1, 8), 0.5 + 3j))
    b = second.step(np.full((1, 8), 0.5))
    assert a[0].tobytes() == b[0].tobytes()
    assert first.get_state().tobytes() == second.get_state().tobytes()


@pytest.mark.parametrize("pow", [2**31 - 1, -(2**31)])
def test_extreme_pow_ends(pow):
    env = BatchedEnvironment(2)
    for feature in (1, 6, 14, 15):
        assert env.get_gravity_attractions(feature_type=feature, pow=pow).shape == (2, 4, 2)
