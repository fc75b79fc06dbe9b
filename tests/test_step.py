"""The step: movement, hazards, shared exploration rewards, completion, traces and the actions
array.

Scenarios are set up by writing into the state through get_state(). Whether and how often an
environment drew from its generator is read back with hazard_bits: with every agent alive on cells
of value 0.5, agent k dies exactly when its draw's 32-bit word is below 2**31, so the deaths of a
few steps spell out the next words of the stream, which numpy's RandomState (the same MT19937,
seeded the same way) predicts.
"""

import os
import re
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from conftest import (
    AGENT_ALIVE,
    AGENT_POSITIONS,
    EXPLORED_MASK,
    OBSERVED_MAP,
    TRUE_MAP,
)
from support.helpers import START_WINDOW, hazard_bits, place, plane, stream_bits, traces

f32 = np.float32
NAN = float("nan")
INF = float("inf")
FAR = (25.5, 25.5)  # no window of a cell near the start window reaches this far


def zeros(n_envs=1):
    return np.zeros((n_envs, 8), np.float32)


def one_env(terrain=0.0, **kwargs):
    """One environment on a uniform map (so hazards are under control) and its state row."""
    env = BatchedEnvironment(1, **kwargs)
    row = env.get_state()[0]
    row[TRUE_MAP] = terrain
    return env, row


@pytest.fixture
def zero_map(write_map):
    return write_map(np.zeros(1024))


# --- movement ---


@pytest.mark.parametrize(
    "terrain, start, action, end",
    [
        (0.0, (0, 0), (3, 4), (0.3, 0.4)),  # scaled to unit length, then times 0.5
        (0.0, (16, 16), (0, 0), (16, 16)),
        (0.0, (0, 0), (0.00005, 0.00005), (0.000025, 0.000025)),  # too short to scale
        (1.0, (0, 0), (1, 0), (0.099999994, 0)),
        (-1.0, (0, 0), (1, 0), (0.9, 0)),
        (1.25, (5, 5), (1, 1), (5, 5)),  # speed exactly 0
        (2.0, (0, 0), (-1, 0), (0.3, 0)),  # negative speed: against the action
        (2.0, (5, 5), (0, 1), (5, 4.7)),
        (0.0, (0.2, 5), (-1, 0), (0, 5)),
        (0.0, (31.8, 5), (1, 0), (31.99, 5)),
        (0.0, (5, 31.8), (0, 1), (5, 31.99)),
    ],
)
def test_movement_is_exact_in_float32(terrain, start, action, end):
    env, row = one_env(terrain)
    place(row, [start, FAR, FAR, FAR])
    actions = zeros()
    actions[0, :2] = action
    env.step(actions)
    assert row[AGENT_POSITIONS][:2].tolist() == np.asarray(end, np.float32).tolist()


def test_speed_comes_from_the_cell_left():
    env, row = one_env(1.0)
    plane(row, TRUE_MAP)[16, 16] = 0.0
    place(row, [(16.9, 16.5)] * 4)
    actions = zeros()
    actions[0, 0::2] = 1.0
    env.step(actions)
    assert np.all(row[AGENT_POSITIONS][0::2] == f32(16.9) + f32(0.5))


# --- hazards ---


@pytest.mark.parametrize(
    "terrain, alive, draws",
    [
        (0.0, (1, 1, 1, 1), 0),
        (-0.0, (1, 1, 1, 1), 0),
        (-0.5, (1, 1, 1, 1), 0),
        (NAN, (1, 1, 1, 1), 0),
        (1.0, (0, 0, 0, 0), 0),  # the dead never draw
        (0.3, (0, 1, 0, 1), 2),
        (1.0, (1, 1, 1, 1), 4),  # a sure death still draws
        (1e-30, (1, 1, 1, 1), 4),
    ],
)
def test_only_alive_agents_on_positive_cells_draw_each_from_its_own_generator(
    terrain, alive, draws
):
    env = BatchedEnvironment(3, seed=11)
    state = env.get_state()
    state[:, TRUE_MAP] = terrain
    state[:, AGENT_ALIVE] = alive
    env.step(zeros(3))
    bits = hazard_bits(env)
    for e in range(3):
        assert np.array_equal(bits[e], stream_bits(11 + e, draws))


@pytest.mark.parametrize("seed", [1, 77, 2024])
def test_an_agent_dies_when_the_cell_value_exceeds_the_top_24_bits_of_the_word(seed):
    word = int(np.random.RandomState(seed)._bit_generator.random_raw(1)[0])
    draw = f32((word >> 8) * 2.0**-24)
    for terrain, dies in [(draw, False), (np.nextafter(draw, f32(1)), True)]:
        env, row = one_env(terrain, seed=seed)
        place(row, [(16, 16)] * 4, alive=(1, 0, 0, 0))
        env.step(zeros())
        assert (row[AGENT_ALIVE][0] == 0.0) == dies


@pytest.mark.parametrize("penalty", [None, -3.5])
def test_death_penalty_adds_to_the_shares_of_the_same_step(penalty):
    kwargs = {} if penalty is None else {"death_penalty": penalty}
    env, row = one_env(1.0, **kwargs)
    plane(row, EXPLORED_MASK)[13, 13] = 0.0  # in the window of all four
    rewards, _ = env.step(zeros())
    expected = (-20.0 if penalty is None else penalty) + 0.25
    assert rewards.tolist() == [[expected] * 4]
    assert row[AGENT_ALIVE].tolist() == [0.0] * 4

    rewards, _ = env.step(zeros())
    assert rewards.tolist() == [[0.0] * 4]  # dead agents die only once

    env.death_penalty = -1.0
    row[AGENT_ALIVE] = 1.0
    rewards, _ = env.step(zeros())
    assert rewards.tolist() == [[-1.0] * 4]


# --- exploration and shared rewards ---


@pytest.mark.parametrize(
    "positions, alive, shares",
    [
        # Agents 1 and 2 stand four cells from (10, 10) in one coordinate: out of reach.
        ([(10.5, 10.5), (14.0, 10.5), (10.5, 6.9), FAR], (1, 1, 1, 1), (1, 0, 0, 0)),
        # Three cells away in both coordinates still counts.
        ([(10.5, 10.5), (13.9, 7.0), FAR, FAR], (1, 1, 1, 1), (0.5, 0.5, 0, 0)),
        ([(10.5, 10.5), (13.9, 7.0), (7.0, 13.9), FAR], (1, 0, 1, 1), (1 / 3, 1 / 3, 1 / 3, 0)),
        ([(10.5, 10.5)] * 4, (0, 0, 0, 0), (0.25, 0.25, 0.25, 0.25)),
        # Revealed in agent 2's pass; agent 3 (out of reach) gets nothing.
        ([FAR, FAR, (8.2, 12.7), (4.0, 10.0)], (1, 1, 1, 1), (0, 0, 1, 0)),
    ],
)
def test_a_new_cell_is_shared_among_all_agents_within_three_cells(positions, alive, shares):
    env, row = one_env()
    row[EXPLORED_MASK] = 1.0
    plane(row, EXPLORED_MASK)[10, 10] = 0.0
    place(row, positions, alive)
    rewards, _ = env.step(zeros())
    assert rewards[0].tolist() == np.asarray(shares, np.float32).tolist()
    assert plane(row, EXPLORED_MASK)[10, 10] == 1.0


def test_window_cells_refresh_the_observed_map_but_pay_only_once():
    env, row = one_env()
    plane(row, TRUE_MAP)[:] = np.arange(1024, dtype=np.float32).reshape(32, 32)
    place(row, [(2.5, 2.5), (30.1, 16.0), FAR, FAR], alive=(0, 0, 0, 0))
    windows = np.zeros((32, 32), bool)
    windows[0:6, 0:6] = windows[27:32, 13:20] = windows[22:29, 22:29] = True
    row[EXPLORED_MASK] = windows.ravel()  # everything in view is explored already
    row[OBSERVED_MAP] = -7.0
    rewards, _ = env.step(zeros())
    assert rewards.tolist() == [[0.0] * 4]
    observed = plane(row, OBSERVED_MAP)
    assert np.array_equal(observed[windows], plane(row, TRUE_MAP)[windows])
    assert np.all(observed[~windows] == -7.0)


@pytest.mark.parametrize(
    "mask_value, explored", [(0.7, True), (0.5, False), (0.0, False), (NAN, False)]
)
def test_a_cell_counts_as_explored_only_above_one_half(mask_value, explored):
    env, row = one_env()
    row[EXPLORED_MASK] = 1.0
    plane(row, EXPLORED_MASK)[16, 16] = mask_value
    rewards, _ = env.step(zeros())
    assert rewards.tolist() == [[0.0 if explored else 0.25] * 4]
    assert plane(row, EXPLORED_MASK)[16, 16] == (f32(0.7) if explored else 1.0)


@pytest.mark.parametrize(
    "alive_value, moves", [(0.5, True), (NAN, True), (0.49, False), (-INF, False)]
)
def test_an_agent_counts_as_alive_unless_below_one_half(alive_value, moves):
    env, row = one_env()
    row[AGENT_ALIVE] = alive_value
    actions = zeros()
    actions[0, 0] = 1.0
    env.step(actions)
    assert row[AGENT_POSITIONS][0] == (16.5 if moves else 16.0)


# --- completion ---


def run_to_completion(env, row):
    """Clears the start window before every step, so that each step reveals its 49 cells anew,
    shared by all four agents (12.25 each), until 44 remain; the 20th step reveals 44 (11.0
    each) and brings the count to exactly 0."""
    for _ in range(19):
        plane(row, EXPLORED_MASK)[13:20, 13:20] = 0.0
        rewards, dones = env.step(zeros())
        assert rewards.tolist() == [[12.25] * 4] and dones.tolist() == [False]
    plane(row, EXPLORED_MASK).flat[np.flatnonzero(START_WINDOW)[:44]] = 0.0
    return env.step(zeros())


def test_the_last_cell_pays_the_bonus_to_every_agent_and_holds_the_environment(zero_map):
    env = BatchedEnvironment(1, seed=5, map_paths=[zero_map], reset_automatically=False)
    row = env.get_state()[0]
    row[AGENT_ALIVE][3] = 0.0  # the dead share and get the bonus too
    rewards, dones = run_to_completion(env, row)
    assert rewards.tolist() == [[21.0] * 4] and dones.tolist() == [True]

    row[TRUE_MAP] = 1.0  # a step would now kill and draw
    held = row.tobytes()
    for _ in range(3):
        rewards, dones = env.step(np.ones((1, 8), np.float32))
        assert rewards.tolist() == [[0.0] * 4] and dones.tolist() == [True]
    assert row.tobytes() == held

    env.sync_termination()  # steps on from the finished state, which never completes now
    rewards, dones = env.step(zeros())
    assert dones.tolist() == [False] and row[AGENT_ALIVE].tolist() == [0.0] * 4
    row[EXPLORED_MASK] = 0.0
    assert env.step(zeros())[1].tolist() == [False]
    assert np.array_equal(hazard_bits(env)[0], stream_bits(5, 3))  # agents 0-2 drew just now


def test_a_finished_environment_restarts_in_the_next_step(zero_map):
    env = BatchedEnvironment(1, map_paths=[zero_map], reset_automatically=False)
    twin = BatchedEnvironment(1, map_paths=[zero_map])
    row = env.get_state()[0]
    assert run_to_completion(env, row)[1].tolist() == [True]
    env.reset_automatically = True

    actions = np.tile(np.float32([1, 0, 0, 1, -1, 0, 0, -1]), (1, 1))
    for _ in range(2):  # the first step resets, the second goes on from there
        rewards, dones = env.step(actions)
        twin_rewards, _twin_dones = twin.step(actions)
        assert rewards.tolist() == twin_rewards.tolist() and dones.tolist() == [False]
        assert row.tobytes() == twin.get_state()[0].tobytes()


# --- traces ---


def test_traces_decay_by_0_99_per_step_and_the_current_window_holds_one():
    env, row = one_env()
    traces(row)[2, 0, 0] = 5.0
    env.step(zeros())
    place(row, [(3.5, 3.5), (16, 16), FAR, FAR], alive=(0, 1, 1, 1))  # agent 0 stays dead at (3, 3)
    value, five = f32(1.0), f32(5.0) * f32(0.99)
    for _ in range(5):
        env.step(zeros())
        value, five = value * f32(0.99), five * f32(0.99)
        plane = traces(row)[0].copy()
        assert np.all(plane[0:7, 0:7] == 1.0)
        assert np.all(plane[13:20, 13:20] == value)
        plane[0:7, 0:7] = plane[13:20, 13:20] = 0.0
        assert not plane.any()
    assert np.all(traces(row)[1][13:20, 13:20] == 1.0)
    assert traces(row)[2, 0, 0] == five  # a caller's value outside [0, 1] decays alike


# --- positions outside the map and non-finite values ---


@pytest.mark.parametrize(
    "x, rows",
    [
        (NAN, (0, 4)),  # NaN counts as 0
        (-0.0, (0, 4)),
        (-2.5, (0, 2)),  # truncation toward zero: -2
        (-3.5, (0, 1)),
        (-4.0, None),
        (33.5, (30, 32)),
        (34.99, (31, 32)),
        (35.0, None),
        (INF, None),
        (-INF, None),
        (1e30, None),
        (-1e30, None),
    ],
)
def test_windows_of_far_or_non_finite_positions_are_cut_at_the_map_edge(x, rows):
    env, row = one_env()
    row[EXPLORED_MASK] = 0.0
    place(row, [(x, 5.5)] * 4, alive=(0, 0, 0, 0))
    before = row[AGENT_POSITIONS].tobytes()
    rewards, _ = env.step(zeros())
    window = np.zeros((32, 32), bool)
    if rows is not None:
        window[rows[0] : rows[1], 2:9] = True
    assert np.array_equal(plane(row, EXPLORED_MASK) == 1.0, window)
    assert all(np.array_equal(plane == 1.0, window) for plane in traces(row))
    assert rewards.tolist() == [[0.25 * window.sum()] * 4]
    assert row[AGENT_POSITIONS].tobytes() == before  # the dead do not move


@pytest.mark.parametrize(
    "x, end",
    [
        (NAN, (NAN, 6.4)),  # speed of row 0
        (-0.0, (0.0, 6.4)),
        (-0.7, (0.0, 6.4)),
        (-INF, (0.0, 6.4)),
        (-1e30, (0.0, 6.4)),
        (INF, (31.99, 6.2)),  # speed of row 31
        (1e30, (31.99, 6.2)),
        (40.0, (31.99, 6.2)),
    ],
)
def test_map_lookups_of_far_or_non_finite_positions_clamp_into_the_map(x, end):
    env, row = one_env()
    plane(row, TRUE_MAP)[0] = -1.0  # speed 0.9
    plane(row, TRUE_MAP)[31] = -0.5  # speed 0.7
    place(row, [(x, 5.5), FAR, FAR, FAR])
    actions = zeros()
    actions[0, 1] = 1.0
    env.step(actions)
    assert np.array_equal(row[AGENT_POSITIONS][:2], np.float32(end), equal_nan=True)


@pytest.mark.parametrize(
    "action, end",
    [
        ((NAN, 0.0), (NAN, 16.0)),
        ((INF, 0.0), (NAN, 16.0)),  # the unit scale of an infinite action is 0, and inf * 0 NaN
        ((-INF, INF), (NAN, NAN)),
        ((1e30, 0.0), (16.0, 16.0)),  # the squared length overflows: scaled by 0
        ((1e19, 0.0), (16.5, 16.0)),
        ((-0.0, -0.0), (16.0, 16.0)),
    ],
)
def test_non_finite_and_huge_actions_are_used_as_they_come(action, end):
    env, row = one_env()
    actions = zeros()
    actions[0, :2] = action
    env.step(actions)
    assert np.array_equal(row[AGENT_POSITIONS][:2], np.float32(end), equal_nan=True)


def test_nan_terrain_makes_positions_nan_and_draws_nothing():
    env, row = one_env(NAN, seed=8)
    env.step(zeros())
    assert np.isnan(row[AGENT_POSITIONS]).all() and row[AGENT_ALIVE].tolist() == [1.0] * 4
    assert np.all(plane(row, EXPLORED_MASK)[0:4, 0:4] == 1.0)
    assert np.array_equal(hazard_bits(env)[0], stream_bits(8, 0))


# --- the actions array and the outputs ---


def test_outputs_are_new_arrays_and_a_quiet_first_step_pays_nothing(zero_map):
    env = BatchedEnvironment(3, map_paths=[zero_map])
    state = env.get_state()
    first = env.step(zeros(3))
    rewards, dones = env.step(zeros(3))
    assert not first[0].any() and not first[1].any()
    assert rewards.dtype == np.float32 and rewards.shape == (3, 4) and rewards.flags.c_contiguous
    assert dones.dtype == np.bool_ and dones.shape == (3,)
    assert not np.shares_memory(rewards, state) and not np.shares_memory(rewards, first[0])
    assert not rewards.any() and not dones.any()


def test_no_environments():
    rewards, dones = BatchedEnvironment(0).step(np.zeros((0, 8)))
    assert (rewards.dtype, rewards.shape, dones.dtype, dones.shape) == (
        np.float32,
        (0, 4),
        np.bool_,
        (0,),
    )


def unaligned(a):
    out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(np.float32).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def every_other_column(a):
    wide = np.zeros((a.shape[0], 16), np.float32)
    wide[:, ::2] = a
    return wide[:, ::2]


def reversed_rows(a):
    return a[::-1].copy()[::-1]


def padded(a):
    return np.pad(a, ((0, 2), (0, 3)), constant_values=np.nan)  # extra rows and columns unread


ACTIONS = np.random.default_rng(3).uniform(-2, 2, (3, 8)).round(1).astype(np.float32)


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.tolist(),
        lambda a: a.astype(np.float64),
        lambda a: (a * 10).astype(np.int64),
        lambda a: np.asfortranarray(a),
        every_other_column,
        reversed_rows,
        unaligned,
        padded,
    ],
    ids=["list", "float64", "int64", "fortran", "strided", "reversed", "unaligned", "padded"],
)
def test_any_array_like_steps_like_its_float32_value(convert):
    given = convert(ACTIONS)
    reference = np.asarray(given, np.float32)[:3, :8].copy()
    env, twin = BatchedEnvironment(3, seed=2), BatchedEnvironment(3, seed=2)
    for _ in range(3):
        rewards, dones = env.step(actions=given)
        twin_rewards, twin_dones = twin.step(reference)
        assert rewards.tobytes() == twin_rewards.tobytes()
        assert dones.tobytes() == twin_dones.tobytes()
    assert env.get_state().tobytes() == twin.get_state().tobytes()


def test_a_float32_view_is_read_in_place():
    env = BatchedEnvironment(1024)
    view = np.zeros((1024, 64), np.float32)[:, ::8]
    env.step(view)
    tracemalloc.start()
    try:
        env.step(view)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The outputs take 17 KiB; a float32 copy of the actions would add 32 KiB.
    assert peak < view.size * 4


@pytest.mark.parametrize(
    "actions, message",
    [
        (3.0, "array has incorrect number of dimensions: 0; expected 2"),
        (np.zeros(16, np.float32), "array has incorrect number of dimensions: 1; expected 2"),
        (np.zeros((2, 8, 1)), "array has incorrect number of dimensions: 3; expected 2"),
        (np.zeros((1, 8)), "actions must have at least 2 rows and 8 columns, got (1, 8)"),
        (np.zeros((2, 7)), "actions must have at least 2 rows and 8 columns, got (2, 7)"),
        (np.zeros((16, 0)), "actions must have at least 2 rows and 8 columns, got (16, 0)"),
    ],
)
def test_badly_shaped_actions_raise_value_error_and_change_nothing(actions, message):
    env = BatchedEnvironment(2)
    before = env.get_state().tobytes()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        env.step(actions)
    assert env.get_state().tobytes() == before


@pytest.mark.parametrize("actions", ["abc", [[1.0, "x"]], object()])
def test_actions_numpy_cannot_convert_raise_type_error(actions):
    env = BatchedEnvironment(1)
    before = env.get_state().tobytes()
    with pytest.raises(TypeError, match=r"^step\(\): incompatible function arguments"):
        env.step(actions)
    assert env.get_state().tobytes() == before


# --- independence of the number of threads ---

THREAD_RUN = """
import hashlib
import numpy as np
from _core_global import BatchedEnvironment

env = BatchedEnvironment(24, seed=11)
state = env.get_state()
rng = np.random.default_rng(5)
digest, finished = hashlib.sha256(), 0
for step in range(90):
    env.reset_automatically = step < 60
    state[::3, 3072:4096] = 0.0  # every third environment re-reveals and finishes soon
    rewards, dones = env.step(rng.uniform(-1, 1, (24, 8)).astype(np.float32))
    finished += int(dones.sum())
    for array in (state, rewards, dones):
        digest.update(array.tobytes())
print(digest.hexdigest(), finished)
"""


def test_results_do_not_depend_on_the_number_of_threads():
    runs = []
    for threads in ("1", "3"):
        result = subprocess.run(
            [sys.executable, "-c", THREAD_RUN],
            env={**os.environ, "OMP_NUM_THREADS": threads},
            capture_output=True,
            text=True,
            check=True,
        )
        runs.append(result.stdout.split())
    assert runs[0] == runs[1]
    assert int(runs[0][1]) > 0  # environments finished, were reset, and later were held
