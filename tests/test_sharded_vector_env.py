"""The vector env with its worlds sharded over a real Ray cluster of three nodes on this machine
is bit for bit the local one: spaces, observations, rewards, flags and infos, in both autoreset
modes, across episode ends, partial and seeded resets; a lost shard is named; bad arguments are
refused before anything starts."""

import os
import time

import gymnasium
import numpy as np
import pytest
from gymnasium.error import AlreadyPendingCallError, NoAsyncCallError
from gymnasium.vector import AutoresetMode

if os.environ.get("SCOUTGRID_SANITIZED"):
    pytest.skip(
        "Ray's worker processes do not start with the sanitizer runtime preloaded; the sanitized "
        "suite checks the vector env that each shard runs",
        allow_module_level=True,
    )

import ray

from scoutgrid.cluster import ShardLostError
from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.sharded_vector_env import ShardedExploreVectorEnv


def make_vec(num_worlds, **kwargs):
    return gymnasium.make_vec(
        "scoutgrid/Explore-v0",
        num_envs=num_worlds,
        vectorization_mode="vector_entry_point",
        **kwargs,
    )


def assert_same(got, expected, where):
    """Equal down to the bytes: arrays by dtype, shape and bytes, dicts key by key in order,
    object arrays element by element."""
    if isinstance(expected, dict):
        assert isinstance(got, dict) and list(got) == list(expected), where
        for key in expected:
            assert_same(got[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, tuple):
        assert isinstance(got, tuple) and len(got) == len(expected), where
        for index, (a, b) in enumerate(zip(got, expected)):
            assert_same(a, b, f"{where}[{index}]")
    elif isinstance(expected, np.ndarray) and expected.dtype == object:
        assert got.dtype == object and got.shape == expected.shape, where
        for entry, (a, b) in enumerate(zip(got, expected)):
            assert_same(a, b, f"{where}[{entry}]")
    elif isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray), where
        assert (got.dtype, got.shape) == (expected.dtype, expected.shape), where
        assert got.tobytes() == expected.tobytes(), where
        assert got.flags.writeable, where
    else:
        assert got == expected, where


@pytest.fixture
def map_directory(tmp_path):
    rng = np.random.default_rng(3)
    for index in range(3):  # fewer files than worlds: world i takes file i mod 3
        np.where(rng.random(1024) < 0.5, 0.9, 0.0).astype("<f4").tofile(tmp_path / f"{index}.map")
    return tmp_path


@pytest.mark.parametrize(
    "num_worlds, num_shards, mode, maps, copy, observation_format",
    [
        (5, 2, AutoresetMode.NEXT_STEP, "open", True, "dict"),  # 2 and 3 worlds
        (7, 3, AutoresetMode.SAME_STEP, "generated", True, "dict"),  # 2, 2 and 3 worlds
        (4, 3, AutoresetMode.NEXT_STEP, "generated", False, "dict"),  # 1, 1 and 2 worlds
        (5, 2, AutoresetMode.SAME_STEP, "directory", True, "dict"),
        (5, 2, AutoresetMode.SAME_STEP, "open", False, "flat"),
        (4, 3, AutoresetMode.NEXT_STEP, "generated", True, "flat"),
    ],
)
def test_the_sharded_vector_env_is_bit_for_bit_the_local_one(
    cluster, map_directory, num_worlds, num_shards, mode, maps, copy, observation_format
):
    kwargs = {
        "observation_format": observation_format,
        "autoreset_mode": mode,
        "max_episode_steps": 9,
        "copy": copy,
        "render_mode": "rgb_array",
        "maps": map_directory if maps == "directory" else maps,
    }
    local = make_vec(num_worlds, **kwargs)
    sharded = make_vec(num_worlds, num_shards=num_shards, **kwargs)
    try:
        assert type(local) is ExploreVectorEnv and type(sharded) is ShardedExploreVectorEnv
        assert sharded.num_shards == num_shards
        for name in (
            "observation_space",
            "action_space",
            "single_observation_space",
            "single_action_space",
            "num_envs",
            "metadata",
        ):
            assert getattr(sharded, name) == getattr(local, name), name

        def same(call, where):
            expected = call(local)
            got = call(sharded)
            assert_same(got, expected, where)
            return got

        same(lambda env: env.reset(seed=12), "reset")
        rng = np.random.default_rng(1)
        ended = deaths = 0
        buffers = None
        for step in range(30):
            actions = rng.uniform(-1, 1, (4 * num_worlds, 2)).astype(np.float32)
            obs, _, terminated, truncated, infos = same(
                lambda env, actions=actions: env.step(actions), step
            )
            ended += int((terminated | truncated).sum())
            deaths += int((~infos["alive"]).sum())
            if not copy:  # the reused buffers, as on one machine
                arrays = list(obs.values()) if isinstance(obs, dict) else [obs]
                assert buffers is None or all(a is b for a, b in zip(arrays, buffers))
                buffers = arrays
            if step == 10:  # the middle world alone, then every world of the first shard
                for worlds in ([num_worlds // 2], range(num_worlds // num_shards)):
                    mask = np.repeat(np.isin(np.arange(num_worlds), worlds), 4)
                    same(
                        lambda env, mask=mask: env.reset(options={"reset_mask": mask}),
                        f"mask {worlds}",
                    )
            if step == 20:
                same(lambda env: env.reset(), "unseeded reset")
                same(lambda env: env.render(), "render")
        assert ended > 0, "no episode ended"
        assert deaths > 0 or maps == "open", "no agent died"
        same(lambda env: env.reset(seed=5), "reseeded")
        same(lambda env: env.step(actions), "step after reseeding")
    finally:
        local.close()
        sharded.close()


def test_a_lost_shard_is_named_within_bounded_time_and_close_frees_the_rest(cluster):
    env = ShardedExploreVectorEnv(6, num_shards=3)
    actors = list(env._group.actors)
    ray.kill(actors[1])
    start = time.monotonic()
    lost = r"^shard 1 \(worlds 2 to 3\) is lost: "
    with pytest.raises(ShardLostError, match=lost):
        env.step(np.zeros((24, 2), np.float32))
    assert time.monotonic() - start < 30
    with pytest.raises(ShardLostError, match=lost):
        env.reset()
    env.close()
    for actor in actors:
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(actor.observe.remote(), timeout=30)


def test_a_map_file_that_a_node_cannot_open_stops_the_construction(cluster, write_map):
    # The driver's own descriptor table holds this path; no shard's process has it.
    fd = os.open(write_map(np.zeros(1024)), os.O_RDONLY)
    path = "/proc/self/fd/900"
    os.dup2(fd, 900, inheritable=False)
    try:
        with pytest.raises(FileNotFoundError, match=rf"'{path}'.*shard 0 \(worlds 0 to 1\)"):
            ShardedExploreVectorEnv(4, num_shards=2, expected_map_paths=[path])
    finally:
        os.close(900)
        os.close(fd)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_shards": 0}, ValueError, r"num_shards must be from 1 to num_envs \(4\), got 0"),
        ({"num_shards": 5}, ValueError, "num_shards must be from 1 to num_envs"),
        ({"num_shards": 2.0}, TypeError, "num_shards must be an integer or None"),
        ({"num_shards": 2, "maps": "lava"}, ValueError, "maps must be one of the families"),
        ({"num_shards": 2, "autoreset_mode": "Disabled"}, ValueError, "autoreset_mode must be"),
    ],
)
def test_bad_arguments_are_refused_before_anything_starts(
    nothing_may_start, kwargs, error, message
):
    with pytest.raises(error, match=message):
        make_vec(4, **kwargs)


def test_pipelined_steps_are_the_steps_and_misuse_is_refused(cluster):
    kwargs = {"autoreset_mode": AutoresetMode.SAME_STEP, "max_episode_steps": 4}
    local = ExploreVectorEnv(5, **kwargs)
    sharded = ShardedExploreVectorEnv(5, num_shards=2, **kwargs)
    try:
        assert_same(sharded.reset(seed=3), local.reset(seed=3), "reset")
        with pytest.raises(NoAsyncCallError):
            sharded.step_wait()
        rng = np.random.default_rng(2)
        for step in range(6):  # episodes end at step 4
            actions = rng.uniform(-1, 1, (20, 2)).astype(np.float32)
            sharded.step_async(actions)
            with pytest.raises(AlreadyPendingCallError):
                sharded.step_async(actions)
            with pytest.raises(RuntimeError, match=r"step pending: call step_wait\(\)"):
                sharded.reset()
            assert_same(sharded.step_wait(), local.step(actions), step)
        with pytest.raises(ValueError, match="actions must be finite"):
            sharded.step_async(np.full((20, 2), np.nan, np.float32))
        assert_same(sharded.step(actions), local.step(actions), "after a refusal")
    finally:
        local.close()
        sharded.close()
