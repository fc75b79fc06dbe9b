"""Named views of the state: where each region lies in a block, and that they share its memory."""

import gc

import numpy as np
import pytest

from scoutgrid import BatchedEnvironment, StateView

REGIONS = {
    "expected_map": (32, 32),
    "true_map": (32, 32),
    "observed_map": (32, 32),
    "explored_mask": (32, 32),
    "agent_positions": (4, 2),
    "agent_traces": (4, 32, 32),
    "agent_alive": (4,),
}


@pytest.mark.parametrize("n_envs", [0, 1, 3])
def test_views_have_the_region_shapes_and_share_the_buffer(n_envs):
    env = BatchedEnvironment(n_envs)
    views = StateView(env)
    state = env.get_state()
    assert views.num_envs == n_envs
    for name, shape in REGIONS.items():
        view = getattr(views, name)
        assert view.shape == (n_envs, *shape), name
        assert view.dtype == np.float32 and view.flags.writeable
        if n_envs:
            assert np.shares_memory(view, state), name


def test_regions_cover_every_block_exactly_once():
    env = BatchedEnvironment(2)
    views = StateView(env)
    views.state[:] = 0.0
    for name in REGIONS:
        getattr(views, name)[...] += 1.0
    assert np.all(env.get_state() == 1.0)


def test_elements_sit_at_their_offsets_in_the_block():
    env = BatchedEnvironment(2)
    views = StateView(env)
    state = env.get_state()
    state[:] = np.arange(state.size, dtype=np.float32).reshape(state.shape) % 2**20
    row = 8204  # floats per block
    e, k, x, y = 1, 2, 5, 7
    assert views.expected_map[e, x, y] == state[e, 0 + 32 * x + y] == (e * row + 32 * x + y)
    assert views.true_map[e, x, y] == state[e, 1024 + 32 * x + y]
    assert views.observed_map[e, x, y] == state[e, 2048 + 32 * x + y]
    assert views.explored_mask[e, x, y] == state[e, 3072 + 32 * x + y]
    assert views.agent_positions[e, k, 0] == state[e, 4096 + 2 * k]
    assert views.agent_positions[e, k, 1] == state[e, 4096 + 2 * k + 1]
    assert views.agent_traces[e, k, x, y] == state[e, 4104 + 1024 * k + 32 * x + y]
    assert views.agent_alive[e, k] == state[e, 8200 + k]


def test_writes_reach_the_environment_and_resets_show_through():
    env = BatchedEnvironment(2)
    views = StateView(env)
    views.agent_positions[1, 3] = (2.5, 30.0)
    views.agent_alive[0, 1] = 0.0
    state = env.get_state()
    assert tuple(state[1, 4102:4104]) == (2.5, 30.0)
    assert state[0, 8201] == 0.0
    env.reset()
    assert np.all(views.agent_positions == 16.0) and np.all(views.agent_alive == 1.0)
    assert views.explored_mask[:, 13:20, 13:20].all() and views.explored_mask.sum() == 2 * 49


def test_a_step_reads_what_was_written_through_the_views():
    env = BatchedEnvironment(1, reset_automatically=False)
    views = StateView(env)
    views.true_map[...] = 0.0
    views.agent_alive[0, 1:] = 0.0  # only agent 0 may move
    actions = np.zeros((1, 8), np.float32)
    actions[0, 0::2] = 1.0  # every agent heads for +x
    env.step(actions)
    np.testing.assert_array_equal(views.agent_positions[0, :, 0], [16.5, 16.0, 16.0, 16.0])


def test_views_outlive_the_last_reference_to_the_environment():
    views = StateView(BatchedEnvironment(1))
    gc.collect()
    assert np.all(views.agent_positions == 16.0)
