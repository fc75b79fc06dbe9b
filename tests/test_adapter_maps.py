"""Maps and episode ends in both adapters: a new map every episode from the seed, map files,
blocks of a batch that replay the whole batch's worlds, and worlds whose scouts are all lost."""

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from scoutgrid import BatchedEnvironment, StateView
from scoutgrid._episodes.worlds import Worlds
from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.maps import FAMILIES, generate_each
from scoutgrid.maps.option import parse_maps
from scoutgrid.parallel_env import ExploreParallelEnv
from support.helpers import START_WINDOW

STILL = np.zeros((8, 2), np.float32)


def vector_episode_maps(seed, episodes=3, **kwargs):
    """The true maps of two worlds in each of their first episodes, two steps long each."""
    env = ExploreVectorEnv(2, max_episode_steps=2, **kwargs)
    env.reset(seed=seed)
    views = StateView(env.core)
    maps = [views.true_map.copy()]
    for _ in range(episodes - 1):
        env.step(STILL)
        env.step(STILL)  # truncated
        env.step(STILL)  # ignored; the worlds start their next episode
        maps.append(views.true_map.copy())
    return np.stack(maps, axis=1)  # [world, episode]


def parallel_episode_maps(seed, episodes=3):
    env = ExploreParallelEnv(max_episode_steps=1)
    maps = []
    for episode in range(episodes):
        env.reset(seed=seed if episode == 0 else None)
        maps.append(StateView(env.core).true_map[0].copy())
        env.step({agent: np.zeros(2, np.float32) for agent in env.agents})
    return np.stack(maps)


def assert_all_different(maps):
    flat = maps.reshape(-1, 1024)
    assert len({plane.tobytes() for plane in flat}) == len(flat)


def test_every_episode_of_every_vector_world_has_its_own_map_and_a_seed_replays_them():
    maps = vector_episode_maps(seed=4)
    assert_all_different(maps)
    np.testing.assert_array_equal(vector_episode_maps(seed=4), maps)
    assert not np.array_equal(vector_episode_maps(seed=5)[0, 0], maps[0, 0])


def test_every_parallel_episode_has_its_own_map_and_a_seed_replays_them():
    maps = parallel_episode_maps(seed=4)
    assert_all_different(maps)
    np.testing.assert_array_equal(parallel_episode_maps(seed=4), maps)
    assert not np.array_equal(parallel_episode_maps(seed=5)[0], maps[0])


@pytest.mark.parametrize("maps", ["open", "generated", "directory"])
def test_a_world_of_the_whole_batch_and_of_a_block_of_it_run_alike(maps, tmp_path):
    if maps == "directory":
        maps = tmp_path
        for index in range(4):  # worlds 3 and 4 take files 3 and 0
            np.full(1024, index / 4 - 0.5, "<f4").tofile(tmp_path / f"{index}.map")
    source = parse_maps(maps)
    whole, block = Worlds(5, maps=source), Worlds(2, first_world=3, maps=source)
    whole.build(11)
    block.build(11)
    rng = np.random.default_rng(0)
    for step in range(30):
        actions = rng.uniform(-1, 1, (5 * 4, 2)).astype(np.float32)
        whole.step_and_observe(actions, 1000, copy=False)
        block.step_and_observe(actions[12:], 1000, copy=False)
        if step == 9:  # new episodes, new maps
            whole.reset()
            block.reset()
        if step == 19:  # world 3 of the batch alone, world 0 of the block
            whole.reset(np.arange(5) == 3)
            block.reset(np.arange(2) == 0)
        assert whole.core.get_state()[3:].tobytes() == block.core.get_state().tobytes()
        assert np.array_equal(whole.draws[3:], block.draws)


def test_a_family_map_is_set_up_as_if_the_core_had_read_it_from_a_file(write_map):
    env = ExploreVectorEnv(3, maps="open", map_params={"hazards": 3})
    env.reset(seed=2)
    views = StateView(env.core)
    for world in range(3):
        drawn = generate_each("open", [env._backend.worlds.map_seed(world)], hazards=3)[0]
        np.testing.assert_array_equal(views.true_map[world], drawn)
        twin = BatchedEnvironment(1, map_paths=[write_map(drawn)])
        assert env.core.get_state()[world].tobytes() == twin.get_state()[0].tobytes()
    assert np.all(views.observed_map[:, ~START_WINDOW] == 0.0)


def test_a_map_directory_gives_world_e_its_file_e_modulo_their_count(tmp_path):
    planes = np.arange(2 * 1024, dtype="<f4").reshape(2, 32, 32) / 2048
    for index, plane in enumerate(planes):
        plane.tofile(tmp_path / f"{index:03d}.map")
    (tmp_path / "notes.txt").write_text("not a map")
    env = ExploreVectorEnv(3, maps=tmp_path, max_episode_steps=1)
    env.reset(seed=0)
    for _ in range(2):  # the same files in the next episode
        np.testing.assert_array_equal(StateView(env.core).true_map, planes[[0, 1, 0]])
        env.step(np.zeros((12, 2), np.float32))
        env.step(np.zeros((12, 2), np.float32))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"maps": "lava"}, ValueError, "maps must be one of the families"),
        ({"maps": "generated", "map_params": {"hazards": 3}}, ValueError, "map_params"),
        ({"maps": FAMILIES[0], "map_params": {"no_such_parameter": 3}}, TypeError, "parameter"),
        ({"maps": "EMPTY"}, ValueError, "holds no .map files"),
    ],
)
@pytest.mark.parametrize("adapter", [ExploreVectorEnv, ExploreParallelEnv])
def test_refused_maps(adapter, kwargs, error, message, tmp_path):
    if kwargs["maps"] == "EMPTY":
        kwargs = {"maps": str(tmp_path)}
    with pytest.raises(error, match=message):
        adapter(**kwargs)


@pytest.mark.parametrize("family", FAMILIES)
def test_observations_on_every_family_lie_in_the_space(family):
    env = ExploreVectorEnv(4, maps=family, max_episode_steps=15)
    obs, _ = env.reset(seed=1)
    env.action_space.seed(1)
    for _ in range(40):  # through resets
        assert obs in env.observation_space
        obs = env.step(env.action_space.sample())[0]


def lose_world_one(env):
    StateView(env.core).agent_alive[1] = 0.0


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_a_world_whose_scouts_are_all_lost_terminates(mode):
    env = ExploreVectorEnv(3, autoreset_mode=mode)
    env.reset(seed=0)
    StateView(env.core).agent_alive[0, 2] = 0.0  # one lost scout ends nothing
    lose_world_one(env)
    obs, _, terminated, truncated, infos = env.step(np.zeros((12, 2), np.float32))
    assert terminated.tolist() == [False] * 4 + [True] * 4 + [False] * 4
    assert not truncated.any()
    expected_alive = [True, True, False, True] + [False] * 4 + [True] * 4
    if mode == AutoresetMode.SAME_STEP:
        assert infos["final_info"]["alive"].tolist() == [False] * 12
        assert infos["final_info"]["_alive"].tolist() == terminated.tolist()
        expected_alive[4:8] = [True] * 4  # the observation is the new episode's
    assert infos["alive"].tolist() == expected_alive
    np.testing.assert_array_equal(infos["alive"], obs["features"][:, 2] == 1.0)
    assert infos["_alive"].all()

    obs, _rewards, terminated, _, infos = env.step(np.zeros((12, 2), np.float32))
    assert not terminated.any()
    assert infos["alive"].tolist() == [True, True, False, True] + [True] * 8  # world 1 reset
