"""The Gymnasium vector environment: registration, spaces, observations and their buffers,
autoreset, truncation, partial resets, seeding, refused input and rendering.

Episodes are driven to completion in 20 steps by clearing the explored cells around the agents
through the views: the agents, standing still at the start, reveal those 49 cells again at every
step, and the 975 cells left after the initial reveal are used up after 20 reveals of 49.
"""

import re
import subprocess
import sys

import gymnasium
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from scoutgrid import BatchedEnvironment, StateView
from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.observations import FEATURE_COUNT
from support.helpers import START_COLUMNS, START_ROWS, hazard_bits

STEPS_TO_COMPLETE = 20


def make(num_worlds=2, seed=0, **kwargs):
    """Worlds on flat ground (no hazards) in their first episode, reset with ``seed``; later
    episodes have the worlds' generated maps."""
    env = ExploreVectorEnv(num_worlds, **{"maps": "generated", **kwargs})
    env.reset(seed=seed)
    StateView(env.core).true_map[...] = 0.0
    return env


def world_one_heads_down(env):
    """Agents of world 0 stand still; those of world 1 head for +x."""
    actions = np.zeros((env.num_envs, 2), np.float32)
    actions[4:8, 0] = 1.0
    return actions


def step_clearing_world_zero(env, actions):
    StateView(env.core).explored_mask[0, START_ROWS, START_COLUMNS] = 0.0
    return env.step(actions)


def run_to_completion(env):
    """Steps until world 0 completes; returns the result of the completing step."""
    actions = world_one_heads_down(env)
    for _ in range(STEPS_TO_COMPLETE):
        result = step_clearing_world_zero(env, actions)
    return result


def entries(world):
    return slice(4 * world, 4 * world + 4)


def fresh_world_observation(world):
    obs, _ = ExploreVectorEnv(world + 1, maps="generated").reset(seed=0)
    return {key: value[entries(world)] for key, value in obs.items()}


def assert_observations_equal(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def assert_alive_infos(infos, obs):
    """infos["alive"] flags the entries whose observation shows a live agent."""
    np.testing.assert_array_equal(infos["alive"], obs["features"][:, 2] == 1.0)
    assert infos["_alive"].dtype == bool and infos["_alive"].all()


def world_observation(obs, world):
    return {key: value[entries(world)] for key, value in obs.items()}


@pytest.mark.parametrize(
    "imports",
    ["import scoutgrid; import gymnasium", "import gymnasium; import scoutgrid"],
)
def test_registered_on_import_of_scoutgrid_in_either_order(imports):
    code = (
        "import sys\n"
        "import scoutgrid\n"
        "assert 'gymnasium' not in sys.modules and 'pettingzoo' not in sys.modules\n"
        if imports.startswith("import scoutgrid")
        else ""
    ) + (
        f"{imports}\n"
        "env = gymnasium.make_vec('scoutgrid/Explore-v0', num_envs=3,"
        " vectorization_mode='vector_entry_point')\n"
        "assert env.num_envs == 12 and env.num_worlds == 3 and env.max_episode_steps == 2000\n"
        "assert isinstance(env, scoutgrid.ExploreVectorEnv)\n"
    )
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True)


def test_adapters_are_exported_lazily():
    import scoutgrid
    from scoutgrid.parallel_env import ExploreParallelEnv

    assert scoutgrid.ExploreVectorEnv is ExploreVectorEnv
    assert scoutgrid.ExploreParallelEnv is ExploreParallelEnv
    with pytest.raises(AttributeError, match="no attribute 'Explore'"):
        _ = scoutgrid.Explore


def test_make_vec_passes_options_through():
    env = gymnasium.make_vec(
        "scoutgrid/Explore-v0",
        num_envs=2,
        vectorization_mode="vector_entry_point",
        max_episode_steps=5,
        autoreset_mode=AutoresetMode.SAME_STEP,
        death_penalty=-3.0,
        copy=False,
    )
    assert env.max_episode_steps == 5 and not env.copy
    assert env.metadata["autoreset_mode"] is AutoresetMode.SAME_STEP
    assert env.core.death_penalty == -3.0 and not env.core.reset_automatically


def test_spaces_and_the_arrays_of_reset_and_step():
    env = ExploreVectorEnv(3)
    assert env.num_envs == 12
    assert env.metadata["autoreset_mode"] is AutoresetMode.NEXT_STEP
    assert env.single_action_space == gymnasium.spaces.Box(-1.0, 1.0, (2,), np.float32)
    assert env.action_space.shape == (12, 2)
    assert env.single_observation_space["grid"].shape == (3, 11, 11)
    assert env.single_observation_space["features"].shape == (FEATURE_COUNT,)

    obs, infos = env.reset(seed=5)
    assert obs in env.observation_space
    assert_alive_infos(infos, obs)
    env.action_space.seed(0)
    for _ in range(20):
        obs, rewards, terminations, truncations, infos = env.step(env.action_space.sample())
        assert obs in env.observation_space
        assert rewards.shape == terminations.shape == truncations.shape == (12,)
        assert rewards.dtype == np.float32 and terminations.dtype == truncations.dtype == bool
        assert_alive_infos(infos, obs)


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_copied_observations_stay_and_reused_buffers_follow_the_steps(mode):
    """copy=True hands out new arrays; copy=False its own buffers, rewritten by each call."""
    copied = make(max_episode_steps=3, autoreset_mode=mode)
    reused = make(max_episode_steps=3, autoreset_mode=mode, copy=False)
    first, _ = reused.reset()
    copied.reset()
    actions = np.random.default_rng(4).uniform(-1, 1, (8, 8, 2)).astype(np.float32)
    kept = []
    for step_actions in actions:  # across two truncations and their resets
        obs = copied.step(step_actions)[0]
        kept.append((obs, {key: value.copy() for key, value in obs.items()}))
        shown = reused.step(step_actions)[0]
        assert all(shown[key] is first[key] for key in first)
        assert_observations_equal(shown, obs)
    for obs, snapshot in kept:  # later steps left earlier arrays alone
        assert_observations_equal(obs, snapshot)


def test_rewards_are_the_worlds_rewards_agent_by_agent():
    env = ExploreVectorEnv(2, maps="generated")
    env.reset(seed=3)
    twin = BatchedEnvironment(2, seed=3, reset_automatically=False)
    actions = np.random.default_rng(1).uniform(-1, 1, (15, 8, 2)).astype(np.float32)
    for step_actions in actions:
        _, rewards, _, _, _ = env.step(step_actions)
        twin_rewards, _ = twin.step(step_actions.reshape(2, 8))
        np.testing.assert_array_equal(rewards, twin_rewards.reshape(8))
    assert env.core.get_state().tobytes() == twin.get_state().tobytes()


def test_next_step_autoreset_across_an_episode_end():
    env = make()
    obs, rewards, terminated, truncated, infos = run_to_completion(env)
    assert terminated.tolist() == [True] * 4 + [False] * 4 and not truncated.any()
    assert np.all(rewards[:4] >= 10.0)
    assert_alive_infos(infos, obs)
    # The completing step's observation is the final one: the last cells are explored.
    assert np.all(obs["grid"][:4, 1][:, 5 - 3 : 5 + 4, 5 - 3 : 5 + 4] == 1.0)

    actions = world_one_heads_down(env)
    actions[:4, 1] = 1.0
    obs, rewards, terminated, truncated, infos = env.step(actions)
    # World 0 ignored its actions and came back fresh; world 1 stepped as usual.
    assert_observations_equal(world_observation(obs, 0), fresh_world_observation(0))
    assert rewards[:4].tolist() == [0.0] * 4
    assert not terminated.any() and not truncated.any()
    assert np.all(StateView(env.core).agent_positions[0] == 16.0)
    assert np.all(StateView(env.core).agent_positions[1, :, 0] == 16.0 + 21 * 0.5)

    _, _, terminated, _, _ = env.step(actions)
    assert not terminated.any()
    assert np.all(StateView(env.core).agent_positions[0, :, 1] > 16.0)


def test_same_step_autoreset_matches_next_step_one_step_early():
    next_step, same_step = make(), make(autoreset_mode=AutoresetMode.SAME_STEP)
    late = run_to_completion(next_step)
    early = run_to_completion(same_step)
    obs, rewards, terminated, _, infos = early
    np.testing.assert_array_equal(rewards, late[1])
    np.testing.assert_array_equal(terminated, late[2])
    assert infos["_final_obs"].tolist() == [True] * 4 + [False] * 4
    assert infos["_final_info"].tolist() == [True] * 4 + [False] * 4
    assert infos["final_info"]["_alive"].tolist() == [True] * 4 + [False] * 4
    assert infos["final_info"]["alive"].tolist() == [True] * 4 + [False] * 4
    assert_alive_infos(infos, obs)
    assert all(final is None for final in infos["final_obs"][4:])
    for entry in range(4):
        final = infos["final_obs"][entry]
        assert_observations_equal(final, {key: value[entry] for key, value in late[0].items()})
    assert_observations_equal(world_observation(obs, 1), world_observation(late[0], 1))

    actions = np.ones((8, 2), np.float32)
    reset_step = next_step.step(actions)
    # SAME_STEP's observation is the fresh one that NEXT_STEP only shows a step later.
    assert_observations_equal(world_observation(obs, 0), world_observation(reset_step[0], 0))
    obs, rewards, terminated, _truncated, infos = same_step.step(actions)
    assert "final_obs" not in infos and not terminated.any()
    assert np.all(StateView(same_step.core).agent_positions[0] > 16.0)  # stepped from fresh


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_truncation_after_max_episode_steps(mode):
    env = make(max_episode_steps=3, autoreset_mode=mode)
    actions = np.ones((8, 2), np.float32)
    truncations = [env.step(actions)[3].tolist() for _ in range(7)]
    late = mode == AutoresetMode.NEXT_STEP  # the reset step counts for nothing
    at = [3, 7] if late else [3, 6]
    for step, flags in enumerate(truncations, start=1):
        assert flags == [step in at] * 8, step


def test_truncated_worlds_draw_nothing_before_their_reset():
    """After a truncation, the world's random stream goes on as if the world had been held."""
    env = ExploreVectorEnv(1, max_episode_steps=1)
    env.reset(seed=9)
    StateView(env.core).true_map[...] = 0.5  # the step draws for every agent
    env.step(np.zeros((4, 2), np.float32))  # truncated
    env.step(np.zeros((4, 2), np.float32))  # ignored, then reset

    twin = BatchedEnvironment(1, seed=9, reset_automatically=False)
    StateView(twin).true_map[...] = 0.5
    twin.step(np.zeros((1, 8), np.float32))
    np.testing.assert_array_equal(hazard_bits(env.core), hazard_bits(twin))


def test_partial_reset_resets_only_the_selected_worlds():
    env = make(num_worlds=3)
    for _ in range(5):
        env.step(np.ones((12, 2), np.float32))
    before = env.core.get_state().copy()
    mask = np.zeros(12, bool)
    mask[entries(1)] = True
    obs, infos = env.reset(options={"reset_mask": mask})
    state = env.core.get_state()
    assert state[[0, 2]].tobytes() == before[[0, 2]].tobytes()
    assert state[1].tobytes() == BatchedEnvironment(2).get_state()[1].tobytes()
    assert_observations_equal(world_observation(obs, 1), fresh_world_observation(1))
    assert_alive_infos(infos, obs)
    # The reset world starts a new episode count: it truncates later than the others.
    env.max_episode_steps = 6
    _, _, _, truncated, _ = env.step(np.ones((12, 2), np.float32))
    assert truncated.tolist() == [True] * 4 + [False] * 4 + [True] * 4


@pytest.mark.parametrize(
    "mask, error, message",
    [
        ([True] * 8, TypeError, "must be a numpy array"),
        (np.ones(7, bool), ValueError, "must have shape"),
        (np.ones(8, int), TypeError, "dtype"),
        (np.zeros(8, bool), ValueError, "at least one True"),
        (np.array([True, True, False, False] + [False] * 4), ValueError, "four agents"),
    ],
)
def test_refused_reset_masks_change_nothing(mask, error, message):
    env = make()
    env.step(np.ones((8, 2), np.float32))
    before = env.core.get_state().copy()
    with pytest.raises(error, match=message):
        env.reset(options={"reset_mask": mask})
    assert env.core.get_state().tobytes() == before.tobytes()


def test_a_seed_cannot_go_with_a_reset_mask():
    env = make()
    with pytest.raises(ValueError, match="seed"):
        env.reset(seed=1, options={"reset_mask": np.ones(8, bool)})


def test_seeded_resets_reproduce_the_run():
    def run(seed):
        env = ExploreVectorEnv(3)
        obs, _ = env.reset(seed=seed)
        rng = np.random.default_rng(0)
        trajectory = [obs]
        for _ in range(15):
            obs, rewards, terminated, truncated, _ = env.step(rng.uniform(-1, 1, (12, 2)))
            trajectory += [obs, rewards, terminated, truncated]
        return trajectory, env.core.get_state().copy()

    first, second = run(7), run(7)
    for a, b in zip(first[0], second[0], strict=True):
        if isinstance(a, dict):
            assert_observations_equal(a, b)
        else:
            np.testing.assert_array_equal(a, b)
    assert first[1].tobytes() == second[1].tobytes()
    assert run(8)[1].tobytes() != first[1].tobytes()


def test_seed_gives_world_i_the_generator_seed_plus_i():
    env = ExploreVectorEnv(3, maps="generated")
    env.reset(seed=2**32 - 2)
    twin = BatchedEnvironment(3, seed=-2, reset_automatically=False)
    np.testing.assert_array_equal(hazard_bits(env.core), hazard_bits(twin))


@pytest.mark.parametrize("shape", [(8,), (4, 2), (8, 3), (2, 8)])
def test_actions_of_the_wrong_shape_are_refused(shape):
    env = make()
    before = env.core.get_state().copy()
    with pytest.raises(ValueError, match=r"actions must have shape \(8, 2\)"):
        env.step(np.zeros(shape, np.float32))
    assert env.core.get_state().tobytes() == before.tobytes()


@pytest.mark.parametrize(
    "entry, value",
    [(5, (np.nan, 0.0)), (0, (0.0, np.inf)), (7, (-np.inf, np.nan)), (2, (1e39, 0.0))],
)
def test_non_finite_actions_are_refused_before_any_world_steps(entry, value):
    env = make()
    before = env.core.get_state().copy()
    actions = np.zeros((8, 2))
    actions[entry] = value
    actions[entry + 1 :] = np.nan  # only the first bad entry is named
    world, agent = divmod(entry, 4)
    with np.errstate(over="ignore"):
        shown = np.float32(value).tolist()  # 1e39 is infinite as a float32
    message = f"actions must be finite: entry {entry} (agent {agent} of world {world}) is {shown}"
    with pytest.raises(ValueError, match=re.escape(message)):
        env.step(actions)
    assert env.core.get_state().tobytes() == before.tobytes()
    env.step(np.zeros((8, 2), np.float32))  # and the episode goes on
    assert env._backend.worlds.episode_steps.tolist() == [1, 1]


@pytest.mark.parametrize("seed", [-1, 2**32, 7 + 2**32])
def test_seeds_outside_32_bits_are_refused(seed):
    env = make()
    before = env.core.get_state().copy()
    with pytest.raises(ValueError, match=r"seed must be in \[0, 2\*\*32\)"):
        env.reset(seed=seed)
    assert env.core.get_state().tobytes() == before.tobytes()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"num_envs": 0}, "num_envs"),
        ({"max_episode_steps": 0}, "max_episode_steps"),
        ({"autoreset_mode": AutoresetMode.DISABLED}, "autoreset_mode"),
        ({"render_mode": "human"}, "render_mode"),
    ],
)
def test_refused_settings(kwargs, message):
    with pytest.raises(ValueError, match=message):
        ExploreVectorEnv(**{"num_envs": 1, **kwargs})


def test_render_gives_each_entry_the_frame_of_its_world():
    env = make(num_worlds=2, render_mode="rgb_array")
    StateView(env.core).agent_positions[1] = 3.0  # the worlds' frames differ
    frames = env.render()
    assert len(frames) == env.num_envs == 8
    for frame in frames:
        assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3
    assert all(frame is frames[0] for frame in frames[:4])
    assert all(frame is frames[4] for frame in frames[4:])
    assert not np.array_equal(frames[0], frames[4])
    assert make(render_mode=None).render() is None


def test_record_video_writes_every_entry_into_each_frame(tmp_path):
    from moviepy import VideoFileClip

    env = gymnasium.wrappers.vector.RecordVideo(
        make(num_worlds=2, render_mode="rgb_array"), str(tmp_path / "videos"), video_length=5
    )
    env.reset(seed=0)
    for _ in range(5):
        env.step(np.ones((8, 2), np.float32))
    frame_height, frame_width, _ = env.unwrapped.render()[0].shape
    env.close()
    (video,) = (tmp_path / "videos").iterdir()
    with VideoFileClip(str(video)) as clip:
        frames = list(clip.iter_frames())
    # Eight entries' frames tiled two high and four wide, at the reset and after each step.
    assert len(frames) == 6
    assert frames[0].shape == (2 * frame_height, 4 * frame_width, 3)


def test_make_without_vec_points_to_make_vec():
    with pytest.raises(gymnasium.error.Error, match=r"gymnasium\.make_vec\('scoutgrid/Explore-v0'"):
        gymnasium.make("scoutgrid/Explore-v0")


@pytest.mark.parametrize(
    "module, extra",
    [("gymnasium", "gym"), ("gymnasium", "pettingzoo"), ("pettingzoo", "pettingzoo")],
)
def test_an_adapter_without_its_extra_names_the_extra_to_install(module, extra):
    adapter = "scoutgrid.gym_env" if extra == "gym" else "scoutgrid.parallel_env"
    code = f"""
import importlib.abc, sys

class NotInstalled(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.partition(".")[0] == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

sys.meta_path.insert(0, NotInstalled())
try:
    import {adapter}
except ModuleNotFoundError as error:
    assert error.name == {module!r}, error.name
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert f"pip install 'scoutgrid[{extra}]'" in result.stdout


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_episode_statistics_are_those_of_the_episode_that_ended(mode):
    env = gymnasium.wrappers.vector.RecordEpisodeStatistics(make(autoreset_mode=mode))
    views = StateView(env.unwrapped.core)
    views.agent_alive[0, 1] = 0.0
    returns = np.zeros(8)
    for steps in range(1, STEPS_TO_COMPLETE + 1):
        views.explored_mask[0, START_ROWS, START_COLUMNS] = 0.0
        _, rewards, terminated, _, infos = env.step(world_one_heads_down(env))
        returns += rewards
        if steps < STEPS_TO_COMPLETE:
            assert not infos["_scoutgrid_episode"].any()
    statistics, ended = infos["scoutgrid_episode"], infos["_scoutgrid_episode"]
    assert ended.tolist() == terminated.tolist() == [True] * 4 + [False] * 4
    for name in ("return", "length", "explored", "destroyed"):
        assert statistics[f"_{name}"].tolist() == ended.tolist()
    np.testing.assert_allclose(statistics["return"], np.where(ended, returns, 0.0))
    assert statistics["length"].tolist() == [STEPS_TO_COMPLETE] * 4 + [0] * 4
    # The test ends world 0 by hiding its start window again and again: 49 cells show explored.
    assert statistics["explored"].tolist() == [49 / 1024] * 4 + [0.0] * 4
    assert statistics["destroyed"].tolist() == [False, True] + [False] * 6
    # RecordEpisodeStatistics works beside it.
    np.testing.assert_allclose(infos["episode"]["r"][:4], returns[:4])


def test_the_registered_limits_report_the_episode_length_in_force():
    env = gymnasium.make_vec(
        "scoutgrid/Explore-v0",
        num_envs=1,
        vectorization_mode="vector_entry_point",
        max_episode_steps=300,
    )
    assert env.max_episode_steps == 300
    assert env.spec.max_episode_steps == 300
    assert env.spec.kwargs["max_episode_steps"] == 300


def test_the_spaces_are_bounded_and_print_in_a_line():
    space = make().single_observation_space
    assert repr(space) == (
        "Dict('features': Box(-1.0..0.0, 1.0, (11,), float32), "
        "'grid': Box(-1.0..0.0, 1.0, (3, 11, 11), float32))"
    )
    for box in space.values():
        assert np.isfinite(box.low).all() and np.isfinite(box.high).all()
    grid = ExploreVectorEnv(1).single_observation_space["grid"]
    assert (grid.low[0].min(), grid.high[0].max()) == (-0.5, 1.0)  # maps.VALUE_RANGE


def test_observations_normalise_with_gymnasium_wrappers():
    env = gymnasium.wrappers.vector.NormalizeObservation(
        gymnasium.wrappers.vector.FlattenObservation(make())
    )
    env.reset(seed=0)
    obs = env.step(np.ones((8, 2), np.float32))[0]
    assert obs.shape == (8, 374) and np.isfinite(obs).all()


def test_the_flat_space_holds_the_features_then_the_grid_in_c_order():
    from scoutgrid.maps import VALUE_RANGE
    from scoutgrid.spaces import observation_space

    flat = observation_space("flat", VALUE_RANGE)
    parts = observation_space("dict", VALUE_RANGE)
    assert flat.shape == (374,) and flat.dtype == np.float32
    for bound in ("low", "high"):
        expected = [getattr(parts[key], bound).ravel() for key in ("features", "grid")]
        np.testing.assert_array_equal(getattr(flat, bound), np.concatenate(expected))
    assert repr(flat) == "Box(-1.0..0.0, 1.0, (374,), float32)"
