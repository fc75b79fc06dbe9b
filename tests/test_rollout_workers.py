"""Rollout workers on a real Ray cluster of three nodes on this machine play the same
trajectories, bit for bit, as the same worlds in one process, rollout after rollout."""

import os
import sys

import numpy as np
import pytest

if os.environ.get("SCOUTGRID_SANITIZED"):
    pytest.skip(
        "Ray's worker processes do not start with the sanitizer runtime preloaded",
        allow_module_level=True,
    )

import ray
from gymnasium.vector import AutoresetMode

from scoutgrid.cluster import Rollout, RolloutWorkers, ShardLostError, policy_keys, uniforms
from scoutgrid.gym_env import ExploreVectorEnv
from test_sharded_vector_env import assert_same

# The workers cannot import this module: its policy travels by value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])

HEADINGS = np.array([[1, 0], [0, 1], [-1, 0], [0, -1]], np.float32)


def policy(params, observation, keys):
    """A linear policy over four headings, each entry on its own; sums run in a fixed order."""
    features = observation["features"]
    logits = features[:, 0, None] * params[0]
    for column in range(1, features.shape[1]):
        logits = logits + features[:, column, None] * params[column]
    log_probs = logits - np.log(np.exp(logits).sum(axis=1, keepdims=True))
    drawn = uniforms(keys, 1)[:, 0]
    actions = (np.exp(log_probs).cumsum(axis=1) < drawn[:, None]).sum(axis=1).clip(0, 3)
    values = features.sum(axis=1)
    return actions, np.take_along_axis(log_probs, actions[:, None], axis=1)[:, 0], values


def to_headings(actions):
    return HEADINGS[actions]


def in_one_process(num_worlds, seed, params, rollouts, steps, **options):
    """The trajectories the plain way: one vector env, the policy keyed as the workers key it."""
    env = ExploreVectorEnv(num_worlds, **options)
    observation, infos = env.reset(seed=seed)
    found = []
    for rollout in range(rollouts):
        record = {name: [] for name in ("observations", "actions", "log_probs", "values")}
        record |= {name: [] for name in ("rewards", "terminated", "truncated", "alive")}
        for step in range(steps):
            keys = policy_keys(seed, 0, env.num_envs, rollout * steps + step)
            actions, log_probs, values = policy(params, observation, keys)
            record["observations"].append(observation)
            record["alive"].append(infos["alive"])
            observation, rewards, terminated, truncated, infos = env.step(to_headings(actions))
            for name, value in zip(
                ("actions", "log_probs", "values", "rewards", "terminated", "truncated"),
                (actions, log_probs, values, rewards, terminated, truncated),
            ):
                record[name].append(value)
        stacked = {
            name: {key: np.stack([v[key] for v in values]) for key in values[0]}
            if name == "observations"
            else np.stack(values)
            for name, values in record.items()
        }
        keys = policy_keys(seed, 0, env.num_envs, (rollout + 1) * steps)
        stacked["last_observation"], stacked["last_alive"] = observation, infos["alive"]
        stacked["last_values"] = policy(params, observation, keys)[2]
        found.append(stacked)
    env.close()
    return found


@pytest.mark.parametrize(
    "mode, maps", [(AutoresetMode.NEXT_STEP, "caves"), (AutoresetMode.SAME_STEP, "generated")]
)
def test_workers_play_the_trajectories_of_one_process_bit_for_bit(cluster, mode, maps):
    options = {"max_episode_steps": 7, "autoreset_mode": mode, "maps": maps}
    params = np.random.default_rng(4).normal(0, 1, (11, 4)).astype(np.float32)
    expected = in_one_process(7, 21, params, rollouts=2, steps=9, **options)
    batches = {}
    for workers in (3, 1):
        with RolloutWorkers(
            7, policy, seed=21, env_actions=to_headings, num_workers=workers, **options
        ) as rollouts:
            assert rollouts.num_workers == workers
            batches[workers] = [rollouts.rollout(params, 9)]
            # The second one pipelined, as a trainer runs it while it updates.
            rollouts.rollout_async(params, 9)
            with pytest.raises(RuntimeError, match=r"a rollout pending: call rollout_wait\(\)"):
                rollouts.rollout(params, 9)
            batches[workers].append(rollouts.rollout_wait())
            with pytest.raises(RuntimeError, match=r"needs a rollout started by rollout_async"):
                rollouts.rollout_wait()
    for index, (got, want) in enumerate(zip(batches[3], expected)):
        for name, value in want.items():
            assert_same(getattr(got, name), value, f"rollout {index}: {name}")
    for three, one in zip(batches[3], batches[1]):
        for name in Rollout.__dataclass_fields__:
            assert_same(getattr(three, name), getattr(one, name), name)


def test_episode_statistics_follow_the_episodes(cluster):
    params = np.zeros((11, 4), np.float32)
    with RolloutWorkers(
        4, policy, seed=3, env_actions=to_headings, num_workers=2, max_episode_steps=5
    ) as rollouts:
        batch = rollouts.rollout(params, 12)
    # Under NEXT_STEP, episodes of 5 steps, then a step that only resets: 6 steps a cycle.
    assert batch.truncated[4].all() and batch.truncated[10].all()
    assert (batch.episode_lengths[4] == 5).all() and (batch.episode_lengths[5] == 0).all()
    assert not batch.valid[5].any() and (batch.valid[6] == batch.alive[6]).all()
    ended = batch.terminated | batch.truncated
    returns = np.cumsum(np.where(batch.valid, batch.rewards, 0), axis=0)[4]
    np.testing.assert_allclose(batch.episode_returns[4], returns, rtol=1e-5)
    assert ended[:5].sum() == ended[4].sum()


def test_a_worker_lost_during_a_pipelined_rollout_fails_its_wait_and_later_calls(cluster):
    params = np.zeros((11, 4), np.float32)
    with RolloutWorkers(6, policy, seed=0, env_actions=to_headings, num_workers=2) as rollouts:
        actors = list(rollouts._group.actors)
        rollouts.rollout_async(params, 200)
        ray.kill(actors[1])
        lost = r"^shard 1 \(worlds 3 to 5\) is lost: .*(died|killed)"
        with pytest.raises(ShardLostError, match=lost):
            rollouts.rollout_wait()
        with pytest.raises(ShardLostError, match=lost):
            rollouts.rollout(params, 1)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_workers": 0}, ValueError, r"num_shards must be from 1 to num_worlds \(4\)"),
        ({"seed": -1}, ValueError, r"seed must be in \[0, 2\*\*32\)"),
        ({"maps": "lava"}, ValueError, "maps must be one of the families"),
        ({"max_episode_steps": 0}, ValueError, "max_episode_steps must be at least 1"),
    ],
)
def test_bad_arguments_are_refused_before_anything_starts(
    nothing_may_start, kwargs, error, message
):
    with pytest.raises(error, match=message):
        RolloutWorkers(4, policy, **{"seed": 0, **kwargs})
