import numpy as np
import pytest

from scoutgrid import BatchedEnvironment, StateView
from scoutgrid.policies import FrontierPolicy, RandomPolicy


@pytest.mark.parametrize("make_policy", [FrontierPolicy, lambda: RandomPolicy(seed=5)])
@pytest.mark.parametrize("n_envs", [0, 1, 7])
def test_actions_have_one_row_per_environment_and_two_floats_per_agent(make_policy, n_envs):
    env = BatchedEnvironment(n_envs, seed=2)
    policy = make_policy()
    for _ in range(3):
        actions = policy(env)
        assert actions.shape == (n_envs, 8) and actions.dtype == np.float32
        assert np.isfinite(actions).all()
        env.step(actions)


def test_random_actions_are_uniform_in_the_unit_box_and_repeat_with_the_seed():
    env = BatchedEnvironment(500)
    actions = RandomPolicy(seed=9)(env)
    assert np.array_equal(actions, RandomPolicy(seed=9)(env))
    assert actions.min() >= -1.0 and actions.max() <= 1.0
    assert abs(actions.mean()) < 0.02 and (actions < -0.9).mean() > 0.03


def explored_and_destroyed_after(policy, steps, n_envs, seed):
    env = BatchedEnvironment(n_envs, seed, reset_automatically=False)
    for _ in range(steps):
        env.step(policy(env))
    view = StateView(env)
    return (view.explored_mask > 0.5).mean(), (view.agent_alive < 0.5).mean()


@pytest.mark.parametrize("seed", [0, 1234])
def test_frontier_policy_explores_far_more_than_random_and_loses_fewer_agents(seed):
    frontier = explored_and_destroyed_after(FrontierPolicy(), 80, n_envs=24, seed=seed)
    random = explored_and_destroyed_after(RandomPolicy(seed), 80, n_envs=24, seed=seed)
    assert frontier[0] > random[0] + 0.25
    assert frontier[1] < random[1] - 0.25


def test_frontier_policy_splits_up_agents_that_start_on_one_spot(write_map):
    safe_ground = write_map(np.full(1024, -0.5))
    env = BatchedEnvironment(1, map_paths=[safe_ground])
    policy = FrontierPolicy()
    for _ in range(10):
        env.step(policy(env))
    positions = StateView(env).agent_positions[:, :, None]
    gaps = np.linalg.norm(positions - positions.transpose(0, 2, 1, 3), axis=-1)
    assert gaps[:, ~np.eye(4, dtype=bool)].min() > 1.0


def test_frontier_policy_completes_a_map_without_hazards(write_map):
    env = BatchedEnvironment(1, map_paths=[write_map(np.zeros(1024))], reset_automatically=False)
    policy = FrontierPolicy()
    done_within_200 = any(env.step(policy(env))[1][0] for _ in range(200))
    assert done_within_200
