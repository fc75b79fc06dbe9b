"""observation_format="flat" in both adapters: every observation, final ones included, is the
dict one rearranged, the features first and then the grid in C order, bit for bit."""

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode
from gymnasium.wrappers.vector import DtypeObservation, FlattenObservation, NormalizeObservation

from scoutgrid.gym_env import ExploreVectorEnv
from scoutgrid.parallel_env import ExploreParallelEnv


def rearranged(observation):
    """The flat rows of a dict observation, of one entry or of a batch."""
    features, grid = observation["features"], observation["grid"]
    return np.concatenate([features, grid.reshape(*features.shape[:-1], -1)], axis=-1)


def assert_same_bits(got, expected):
    assert (got.dtype, got.shape) == (expected.dtype, expected.shape)
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "mode, copy",
    [
        (AutoresetMode.NEXT_STEP, True),
        (AutoresetMode.NEXT_STEP, False),
        (AutoresetMode.SAME_STEP, True),
        (AutoresetMode.SAME_STEP, False),
    ],
)
def test_the_vector_env_gives_the_dict_observation_rearranged(mode, copy):
    kwargs = {"autoreset_mode": mode, "max_episode_steps": 7, "copy": copy, "maps": "caves"}
    flat = ExploreVectorEnv(3, observation_format="flat", **kwargs)
    parts = ExploreVectorEnv(3, **kwargs)
    observation, _ = flat.reset(seed=4)
    assert_same_bits(observation, rearranged(parts.reset(seed=4)[0]))
    assert observation in flat.observation_space
    rng = np.random.default_rng(4)
    final_rows = 0
    for _ in range(20):
        actions = rng.uniform(-1, 1, (12, 2)).astype(np.float32)
        got, expected = flat.step(actions), parts.step(actions)
        assert_same_bits(got[0], rearranged(expected[0]))
        for a, b in zip(got[1:4], expected[1:4]):
            assert_same_bits(a, b)
        final, expected_final = got[4].get("final_obs"), expected[4].get("final_obs")
        for entry in np.flatnonzero(got[4].get("_final_obs", [])):
            assert_same_bits(final[entry], rearranged(expected_final[entry]))
            final_rows += 1
    assert final_rows > 0 or mode == AutoresetMode.NEXT_STEP
    flat.close()
    parts.close()


@pytest.mark.parametrize("destroyed_agents", ["leave", "stay"])
def test_the_parallel_env_gives_the_dict_observation_rearranged(destroyed_agents):
    kwargs = {"max_episode_steps": 9, "destroyed_agents": destroyed_agents, "maps": "caves"}
    flat = ExploreParallelEnv(observation_format="flat", **kwargs)
    parts = ExploreParallelEnv(**kwargs)
    rng = np.random.default_rng(2)
    for episode in range(2):
        observations, _ = flat.reset(seed=episode)
        expected, _ = parts.reset(seed=episode)
        while True:
            assert observations.keys() == expected.keys()
            for agent, observation in observations.items():
                assert_same_bits(observation, rearranged(expected[agent]))
                assert observation in flat.observation_space(agent)
            if not flat.agents:
                break
            actions = {agent: rng.uniform(-1, 1, 2).astype(np.float32) for agent in flat.agents}
            observations, rewards, *_ = flat.step(actions)
            expected, expected_rewards, *_ = parts.step(actions)
            assert rewards == expected_rewards


WRAPPERS = {
    "DtypeObservation": lambda env: DtypeObservation(env, np.float64),
    "NormalizeObservation": NormalizeObservation,
    "FlattenObservation": FlattenObservation,
}


def flat_env(mode):
    return ExploreVectorEnv(
        2, observation_format="flat", autoreset_mode=mode, max_episode_steps=4, maps="caves"
    )


@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS)
def test_gymnasium_observation_wrappers_take_the_flat_format(wrap):
    env = wrap(flat_env(AutoresetMode.NEXT_STEP))
    observation, _ = env.reset(seed=1)
    rng = np.random.default_rng(1)
    for _ in range(9):
        observation, *_ = env.step(rng.uniform(-1, 1, (8, 2)).astype(np.float32))
        assert observation.shape == (8, 374) and np.isfinite(observation).all()
        assert observation in env.observation_space
    env.close()


@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS)
def test_gymnasium_observation_wrappers_refuse_same_step_themselves(wrap):
    # Gymnasium's vector observation wrappers take NEXT_STEP only; the README says so.
    with pytest.raises(ValueError, match="NEXT_STEP"):
        wrap(flat_env(AutoresetMode.SAME_STEP))
