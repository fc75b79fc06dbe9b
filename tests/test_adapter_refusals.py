"""What the adapters refuse: each refusal names the argument and what is allowed, and changes
nothing, one table per surface."""

import os

import numpy as np
import pytest
from gymnasium.error import ClosedEnvironmentError

from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.maps import save
from scoutgrid.parallel_env import ExploreParallelEnv

SCOUTS = [f"scout_{k}" for k in range(4)]
STILL = np.zeros((8, 2), np.float32)

# (call on a reset env of two worlds, exception, message pattern)
VECTOR_CALLS = {
    "options not a dict": (lambda e: e.reset(options=5), TypeError, "options must be a dict"),
    "complex actions": (lambda e: e.step(STILL + 1j), TypeError, "real numbers.*complex"),
    "text actions": (lambda e: e.step([["n", "e"]] * 8), TypeError, "real numbers"),
    "object actions": (lambda e: e.step(np.full((8, 2), None)), TypeError, "real numbers"),
    "actions of another shape": (lambda e: e.step(STILL[:4]), ValueError, r"shape \(8, 2\)"),
    "a NaN action": (lambda e: e.step(STILL + np.nan), ValueError, "finite: entry 0"),
}

PARALLEL_CALLS = {
    "options not a dict": (lambda e: e.reset(options=5), TypeError, "options must be a dict"),
    "actions a list": (lambda e: e.step([np.zeros(2)] * 4), TypeError, "actions must be a dict"),
    "actions None": (lambda e: e.step(None), TypeError, "actions must be a dict"),
    "a complex action": (
        lambda e: e.step({**dict.fromkeys(SCOUTS, np.zeros(2)), "scout_1": np.zeros(2) + 1j}),
        TypeError,
        "action of scout_1 must be real numbers",
    ),
    "an unknown agent": (
        lambda e: e.step({**dict.fromkeys(SCOUTS, np.zeros(2)), 7: np.zeros(2)}),
        ValueError,
        "not in the episode",
    ),
}


def vector_env():
    env = ExploreVectorEnv(2)
    env.reset(seed=0)
    return env


def parallel_env():
    env = ExploreParallelEnv()
    env.reset(seed=0)
    return env


CALLS = [
    pytest.param(vector_env, *case, id=f"vector: {name}") for name, case in VECTOR_CALLS.items()
] + [
    pytest.param(parallel_env, *case, id=f"parallel: {name}")
    for name, case in PARALLEL_CALLS.items()
]


@pytest.mark.parametrize("make, call, error, message", CALLS)
def test_refused_calls_change_nothing(make, call, error, message):
    env = make()
    before = env.core.get_state().copy()
    with pytest.raises(error, match=message):
        call(env)
    assert env.core.get_state().tobytes() == before.tobytes()


# (keyword arguments of either adapter, exception, message pattern)
SETTINGS = {
    "steps as text": (
        {"max_episode_steps": "10"},
        TypeError,
        "max_episode_steps must be an integer",
    ),
    "steps a float": (
        {"max_episode_steps": 2.5},
        TypeError,
        "max_episode_steps must be an integer",
    ),
    "steps a bool": (
        {"max_episode_steps": True},
        TypeError,
        "max_episode_steps must be an integer",
    ),
    "no steps": ({"max_episode_steps": 0}, ValueError, "max_episode_steps must be at least 1"),
    "format": ({"observation_format": "image"}, ValueError, "observation_format must be one of"),
    "maps a list": ({"maps": ["open"]}, TypeError, "maps must be a str or a path"),
    "map_params a list": ({"map_params": [1]}, TypeError, "map_params must be a dict"),
}


@pytest.mark.parametrize("kwargs, error, message", SETTINGS.values(), ids=SETTINGS)
@pytest.mark.parametrize("adapter", [ExploreVectorEnv, ExploreParallelEnv])
def test_refused_settings(adapter, kwargs, error, message):
    with pytest.raises(error, match=message):
        adapter(**kwargs)


def test_the_parallel_env_refuses_an_unknown_destroyed_agents_mode():
    with pytest.raises(ValueError, match=r"destroyed_agents must be one of \('leave', 'stay'\)"):
        ExploreParallelEnv(destroyed_agents="vanish")


def test_the_vector_env_refuses_a_single_path_as_expected_maps(tmp_path):
    with pytest.raises(TypeError, match="expected_map_paths must be a sequence of paths"):
        ExploreVectorEnv(1, expected_map_paths=str(tmp_path / "a.map"))


def short_file(path):
    path.write_bytes(bytes(400))


def long_file(path):
    path.write_bytes(bytes(4100))


def a_directory(path):
    path.mkdir()


def dangling_link(path):
    os.symlink(path.with_name("gone.map"), path)


def non_finite(path):
    save(path, np.full(1024, np.nan))


BAD_FILES = {
    "400 bytes": (short_file, "holds 400 bytes; a map file holds exactly 4096"),
    "4100 bytes": (long_file, "holds 4100 bytes"),
    "a directory": (a_directory, "is not a regular file"),
    "a dangling link": (dangling_link, "is a dangling link"),
    "NaN values": (non_finite, "holds a value that is not finite"),
}


@pytest.mark.parametrize("make_file, message", BAD_FILES.values(), ids=BAD_FILES)
@pytest.mark.parametrize("option", ["maps", "expected_map_paths"])
def test_bad_map_files_are_refused_by_name(tmp_path, option, make_file, message):
    save(tmp_path / "000.map", np.zeros(1024))
    bad = tmp_path / "001.map"
    make_file(bad)
    kwargs = {"maps": tmp_path} if option == "maps" else {"expected_map_paths": [str(bad)]}
    with pytest.raises(ValueError, match=f"^{option}: {bad} {message}"):
        ExploreVectorEnv(2, **kwargs)


def test_map_files_widen_the_observed_map_bounds(tmp_path):
    save(tmp_path / "000.map", np.linspace(-3.0, 2.0, 1024))
    grid = ExploreVectorEnv(1, maps=tmp_path).single_observation_space["grid"]
    assert (grid.low[0].min(), grid.high[0].max()) == (-3.0, 2.0)
    assert repr(grid) == "Box(-3.0..0.0, 1.0..2.0, (3, 11, 11), float32)"


@pytest.mark.parametrize(
    "make, call",
    [
        (vector_env, lambda e: e.step(STILL)),
        (vector_env, lambda e: e.reset()),
        (parallel_env, lambda e: e.step(dict.fromkeys(SCOUTS, np.zeros(2)))),
        (parallel_env, lambda e: e.reset()),
        (parallel_env, lambda e: e.state()),
    ],
)
def test_calls_after_close_raise(make, call):
    env = make()
    env.close()
    with pytest.raises(ClosedEnvironmentError, match=r"called after close\(\)"):
        call(env)


@pytest.mark.parametrize("make", ["ShardedEnvironment", "ShardedExploreVectorEnv"])
def test_a_cluster_address_that_is_not_text_is_refused(make):
    from scoutgrid import cluster, sharded_vector_env

    build = getattr(cluster, make, None) or getattr(sharded_vector_env, make)
    with pytest.raises(TypeError, match="address must be a str"):
        build(4, address=6379)
