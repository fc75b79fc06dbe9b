"""The state buffer: its layout, and the zero-copy arrays and addresses that expose it."""

import gc
import weakref

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from conftest import AGENT_ALIVE, AGENT_POSITIONS, AGENT_TRACES, EXPLORED_MASK
from scoutgrid import layout


def test_layout_constants_match_the_module():
    env = BatchedEnvironment(0)
    assert env.get_stride() == layout.STATE_STRIDE == 8204
    assert env.get_flat_map_size() == layout.FLAT_MAP_SIZE == 1024
    assert layout.STATE_BLOCK_BYTES == 32816
    offsets = [
        layout.EXPECTED_MAP_OFFSET,
        layout.TRUE_MAP_OFFSET,
        layout.OBSERVED_MAP_OFFSET,
        layout.EXPLORED_MASK_OFFSET,
        layout.AGENT_POSITIONS_OFFSET,
        layout.AGENT_TRACES_OFFSET,
        layout.AGENT_ALIVE_OFFSET,
    ]
    assert offsets == [0, 1024, 2048, 3072, 4096, 4104, 8200]


def test_state_array_shares_the_buffer():
    env = BatchedEnvironment(3)
    state = env.get_state()
    assert state.shape == (3, 8204)
    assert state.dtype == np.float32 and state.dtype.isnative
    assert state.strides == (32816, 4)
    assert state.flags.c_contiguous and state.flags.writeable and not state.flags.owndata
    address, size = env.get_memory_view()
    assert size == 98448
    assert address == state.ctypes.data
    # Every call gives a new array object over the same memory.
    again = env.get_state()
    assert again is not state and again.ctypes.data == address
    state[1, 5] = 123.0
    assert again[1, 5] == 123.0


def test_fresh_state_of_every_environment():
    state = BatchedEnvironment(4).get_state()
    assert np.all(state[:, AGENT_POSITIONS] == 16.0)
    assert np.all(state[:, AGENT_ALIVE] == 1.0)
    assert np.all(state[:, AGENT_TRACES] == 0.0)
    assert np.all((state[:, EXPLORED_MASK] == 1.0).sum(axis=1) == 49)


def test_state_array_keeps_the_environment_alive():
    env = BatchedEnvironment(2)
    ref = weakref.ref(env)
    state = env.get_state()
    view = state[1, :10]
    expected = state.copy()
    del env, state
    gc.collect()
    assert ref() is not None
    assert np.array_equal(view, expected[1, :10])
    del view
    gc.collect()
    assert ref() is None


def test_empty_environment():
    env = BatchedEnvironment(0)
    assert env.num_envs == 0
    assert env.get_memory_view() == (0, 0)
    state = env.get_state()
    assert state.shape == (0, 8204) and state.dtype == np.float32


@pytest.mark.parametrize("n_envs", [1, 5])
def test_identical_arguments_give_identical_states(n_envs):
    a = BatchedEnvironment(n_envs, seed=3).get_state()
    b = BatchedEnvironment(n_envs, seed=3).get_state()
    assert a.tobytes() == b.tobytes()
