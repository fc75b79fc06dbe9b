"""The PettingZoo parallel environment: the library's own checks, and how scouts leave."""

import re

import numpy as np
import pytest
from pettingzoo.test import parallel_api_test, parallel_seed_test

from scoutgrid import StateView
from scoutgrid.parallel_env import ExploreParallelEnv
from support.helpers import START_COLUMNS, START_ROWS

SCOUTS = ["scout_0", "scout_1", "scout_2", "scout_3"]


def still(agents):
    return {agent: np.zeros(2, np.float32) for agent in agents}


@pytest.fixture
def env():
    """A reset world on flat ground, so that nothing dies by chance."""
    env = ExploreParallelEnv()
    env.reset(seed=0)
    StateView(env.core).true_map[...] = 0.0
    return env


MODES = [{"destroyed_agents": "leave"}, {"destroyed_agents": "stay"}]


@pytest.mark.parametrize("mode", MODES, ids=str)
def test_parallel_api(mode):
    # Hazardous ground, so that scouts are destroyed within the cycles.
    maps = {"maps": "hazard_field", "map_params": {"density": 0.8}}
    parallel_api_test(ExploreParallelEnv(max_episode_steps=60, **maps, **mode), num_cycles=100)


@pytest.mark.parametrize("mode", MODES, ids=str)
def test_parallel_seeding(mode):
    parallel_seed_test(lambda: ExploreParallelEnv(max_episode_steps=40, **mode))


def test_a_destroyed_scout_stays_until_the_world_ends_when_asked():
    env = ExploreParallelEnv(destroyed_agents="stay", max_episode_steps=3)
    env.reset(seed=0)
    views = StateView(env.core)
    views.true_map[...] = 0.0
    views.agent_alive[0, 2] = 0.0
    for step in range(3):
        obs, rewards, terminations, truncations, infos = env.step(still(SCOUTS))
        assert set(obs) == set(rewards) == set(SCOUTS)
        assert rewards["scout_2"] == 0.0 and obs["scout_2"]["features"][2] == 0.0
        assert not any(terminations.values())
        assert all(truncations.values()) == (step == 2)
    assert env.agents == []
    assert infos["scout_2"]["scoutgrid_episode"]["destroyed"]
    assert not infos["scout_0"]["scoutgrid_episode"]["destroyed"]


def test_the_global_state_lies_in_its_space_and_shows_the_world(env):
    views = StateView(env.core)
    views.agent_alive[0, 1] = 0.0
    state = env.state()
    assert state.dtype == np.float32 and state in env.state_space
    np.testing.assert_array_equal(state[:1024], views.true_map[0].ravel())
    np.testing.assert_array_equal(state[1024:2048], views.explored_mask[0].ravel())
    np.testing.assert_array_equal(state[2048:2056], views.agent_positions[0].ravel() / 32)
    assert state[2056:2060].tolist() == [1.0, 0.0, 1.0, 1.0] and state[2060] == 0.0


def test_episode_statistics_reach_each_scout_as_it_leaves():
    env = ExploreParallelEnv(max_episode_steps=4)
    env.reset(seed=0)
    StateView(env.core).true_map[...] = 0.0
    total = dict.fromkeys(SCOUTS, 0.0)
    for _ in range(4):
        _, rewards, _, _, infos = env.step({agent: np.ones(2, np.float32) for agent in SCOUTS})
        for agent in SCOUTS:
            total[agent] += rewards[agent]
    explored = float((StateView(env.core).explored_mask[0] > 0.5).mean())
    for agent in SCOUTS:
        statistics = infos[agent]["scoutgrid_episode"]
        assert statistics == {
            "return": pytest.approx(total[agent]),
            "length": 4,
            "explored": explored,
            "destroyed": False,
        }


def test_reset_gives_every_scout_an_observation(env):
    obs, infos = env.reset(seed=3)
    assert env.agents == env.possible_agents == SCOUTS
    assert set(obs) == set(infos) == set(SCOUTS)
    for agent in SCOUTS:
        assert obs[agent] in env.observation_space(agent)
        assert env.action_space(agent).shape == (2,)


def test_a_destroyed_scout_terminates_and_leaves(env):
    views = StateView(env.core)
    views.agent_positions[0, 2] = (5.5, 5.5)
    views.true_map[0, 5, 5] = 1.0  # certain destruction
    views.explored_mask[0, 2:9, 2:9] = 1.0  # nothing new to share out there
    obs, rewards, terminations, truncations, _ = env.step(still(SCOUTS))
    assert set(obs) == set(rewards) == set(terminations) == set(SCOUTS)
    assert terminations == {"scout_0": False, "scout_1": False, "scout_2": True, "scout_3": False}
    assert rewards["scout_2"] == -20.0 and obs["scout_2"]["features"][2] == 0.0
    assert not any(truncations.values())
    assert env.agents == ["scout_0", "scout_1", "scout_3"]

    with pytest.raises(ValueError, match="scout_2"):
        env.step(still(SCOUTS))
    obs, rewards, terminations, _, _ = env.step(still(env.agents))
    assert set(obs) == set(rewards) == set(terminations) == {"scout_0", "scout_1", "scout_3"}


def test_every_scout_present_terminates_when_the_world_is_explored(env):
    views = StateView(env.core)
    views.agent_alive[0, 3] = 0.0  # scout_3 is destroyed first
    env.step(still(SCOUTS))
    assert env.agents == SCOUTS[:3]
    # The scouts reveal their start window again at each step; 975 cells take 20 steps.
    for _ in range(20):
        views.explored_mask[0, START_ROWS, START_COLUMNS] = 0.0
        _, rewards, terminations, _, _ = env.step(still(env.agents))
    assert terminations == dict.fromkeys(SCOUTS[:3], True)
    assert all(reward >= 10.0 for reward in rewards.values())
    assert env.agents == []
    with pytest.raises(RuntimeError, match="reset"):
        env.step({})


def test_truncation_after_max_episode_steps():
    env = ExploreParallelEnv(max_episode_steps=2)
    env.reset(seed=0)
    assert not any(env.step(still(SCOUTS))[3].values())
    assert env.step(still(SCOUTS))[3] == dict.fromkeys(SCOUTS, True)
    assert env.agents == []
    env.reset()
    assert env.agents == SCOUTS and not any(env.step(still(SCOUTS))[3].values())


@pytest.mark.parametrize(
    "actions, message",
    [
        ({"scout_0": np.zeros(2)}, "missing"),
        ({**dict.fromkeys(SCOUTS, np.zeros(2)), "scout_9": np.zeros(2)}, "scout_9"),
        ({**dict.fromkeys(SCOUTS, np.zeros(2)), "scout_1": np.zeros(3)}, r"scout_1 .*shape \(2,\)"),
    ],
)
def test_refused_actions_change_nothing(env, actions, message):
    before = env.core.get_state().copy()
    with pytest.raises(ValueError, match=message):
        env.step(actions)
    assert env.core.get_state().tobytes() == before.tobytes()


@pytest.mark.parametrize("value", [(np.nan, 0.0), (0.0, -np.inf), (1e39, 0.0)])
def test_non_finite_actions_are_refused_before_the_world_steps(env, value):
    before = env.core.get_state().copy()
    actions = {**still(SCOUTS), "scout_1": np.array(value), "scout_3": np.array(value)}
    with np.errstate(over="ignore"):
        shown = np.float32(value).tolist()
    with pytest.raises(ValueError, match=re.escape(f"actions must be finite: scout_1 is {shown}")):
        env.step(actions)
    assert env.core.get_state().tobytes() == before.tobytes()


@pytest.mark.parametrize("seed", [-1, 2**32])
def test_seeds_outside_32_bits_are_refused(env, seed):
    with pytest.raises(ValueError, match=r"seed must be in \[0, 2\*\*32\)"):
        env.reset(seed=seed)


def test_observations_are_the_callers_to_keep(env):
    first, _ = env.reset(seed=1)
    kept = {
        agent: {key: value.copy() for key, value in obs.items()} for agent, obs in first.items()
    }
    env.step({agent: np.ones(2, np.float32) for agent in SCOUTS})
    for agent in SCOUTS:
        for key in kept[agent]:
            np.testing.assert_array_equal(first[agent][key], kept[agent][key])


def test_render():
    env = ExploreParallelEnv(render_mode="rgb_array")
    env.reset(seed=0)
    frame = env.render()
    assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3
    assert ExploreParallelEnv().render() is None
