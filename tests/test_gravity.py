"""Gravity attraction features: kernels, feature table, mask, normalisation and odd positions."""

import os
import subprocess
import sys

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from conftest import (
    AGENT_ALIVE,
    AGENT_POSITIONS,
    AGENT_TRACES,
    EXPECTED_MAP,
    EXPLORED_MASK,
    OBSERVED_MAP,
    TRUE_MAP,
)
from support.batch_sizes import parallel_batch, read_ahead_batch, serial_batch
from support.helpers import place, plane, traces

f32 = np.float32
SIGNATURE = (
    "get_gravity_attractions(self: _core_global.BatchedEnvironment, agent_mask: object = None, "
    "feature_type: typing.SupportsInt | typing.SupportsIndex, pow: typing.SupportsInt | "
    "typing.SupportsIndex = 2, normalize: bool = False, local: bool = False) -> "
    "numpy.typing.NDArray[numpy.float32]"
)
WALL_NEAR, WALL_FAR = f32(-1.1), f32(32.1)


def blank_env(n_envs=1):
    """An environment whose state is all zero except that every agent is alive."""
    env = BatchedEnvironment(n_envs)
    state = env.get_state()
    state[:] = 0.0
    state[:, AGENT_ALIVE] = 1.0
    return env, state


def attract(env, feature, **kwargs):
    return env.get_gravity_attractions(feature_type=feature, **kwargs)


def random_state(state, rng):
    """Random planes and traces, in-map positions, and one dead agent per environment."""
    n_envs = state.shape[0]
    for region in (EXPECTED_MAP, TRUE_MAP, OBSERVED_MAP, AGENT_TRACES):
        state[:, region] = rng.uniform(-0.5, 1.5, (n_envs, region.stop - region.start))
    state[:, EXPLORED_MASK] = rng.random((n_envs, 1024)) < 0.6
    state[:, AGENT_POSITIONS] = rng.uniform(0.0, 31.99, (n_envs, 8))
    state[:, AGENT_ALIVE] = 1.0
    state[np.arange(n_envs), AGENT_ALIVE.start + rng.integers(0, 4, n_envs)] = 0.0


def reference_pull(targets, px, py, pow):
    """The distance rule summed over (tx, ty, weight) targets in the given order, in float32."""
    c0 = c1 = f32(0)
    px, py = f32(px), f32(py)
    for tx, ty, weight in targets:
        dx, dy = f32(tx) - px, f32(ty) - py
        d2 = dx * dx + dy * dy
        if d2 < f32(0.001):
            continue
        dist = np.sqrt(d2)
        if pow == 1:
            den = d2
        elif pow == 2:
            den = dist * d2
        else:
            den = dist
            for _ in range(pow):
                den = den * dist
        q = f32(weight) / den
        c0, c1 = c0 + q * dx, c1 + q * dy
    return c0, c1


def plane_targets(values, px, py, invert, local):
    rows = cols = range(32)
    if local:
        ix, iy = int(px), int(py)
        rows = range(max(ix - 3, 0), min(ix + 3, 31) + 1)
        cols = range(max(iy - 3, 0), min(iy + 3, 31) + 1)
    for x in rows:
        for y in cols:
            weight = f32(1) - values[x, y] if invert else values[x, y]
            if weight > f32(0.001):
                yield x, y, weight


def all_wall_targets():
    for i in range(-1, 33):
        yield from ((WALL_NEAR, i, 1), (WALL_FAR, i, 1), (i, WALL_NEAR, 1), (i, WALL_FAR, 1))


# --- Plane features -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "pow, local, expected",
    [
        (2, False, (0.0625, 0.0)),
        (1, False, (0.25, 0.0)),
        (0, False, (1.0, 0.0)),
        (-2, False, (1.0, 0.0)),
        (3, False, (0.015625, 0.0)),
        (2, True, (0.0, 0.0)),
    ],
)
@pytest.mark.parametrize("feature, region", [(0, EXPECTED_MAP), (1, TRUE_MAP), (2, OBSERVED_MAP)])
def test_single_cell_pulls_with_the_distance_rule(feature, region, pow, local, expected):
    env, state = blank_env()
    place(state[0], [(16.0, 16.0)] * 4)
    plane(state[0], region)[20, 16] = 1.0
    result = attract(env, feature, pow=pow, local=local)
    assert result[0].tolist() == [list(expected)] * 4


def test_huge_pow_keeps_only_cells_at_distance_one():
    # dist^(pow + 1) overflows for every farther cell, and stays 1.0 for the neighbour.
    env, state = blank_env()
    place(state[0], [(16.0, 16.0)] * 4)
    plane(state[0], TRUE_MAP)[17, 16] = 1.0
    plane(state[0], TRUE_MAP)[20, 16] = 1.0
    assert attract(env, 1, pow=2**31 - 1)[0, 0].tolist() == [1.0, 0.0]


@pytest.mark.parametrize(
    "feature, region, invert",
    [
        (1, TRUE_MAP, False),
        (2, OBSERVED_MAP, False),
        (3, EXPLORED_MASK, False),
        (8, EXPLORED_MASK, True),
        (11, AGENT_TRACES, False),
        (12, AGENT_TRACES, True),
    ],
)
@pytest.mark.parametrize("pow, local", [(2, False), (1, False), (3, False), (2, True), (-1, True)])
def test_plane_features_sum_in_row_major_order(feature, region, invert, pow, local):
    env, state = blank_env(2)
    rng = np.random.default_rng(feature * 10 + pow)
    random_state(state, rng)
    state[:, EXPLORED_MASK] = rng.random((2, 1024))
    result = attract(env, feature, pow=pow, local=local)
    for e in range(2):
        for agent in range(4):
            px, py = state[e, AGENT_POSITIONS][2 * agent : 2 * agent + 2]
            values = traces(state[e])[agent] if region == AGENT_TRACES else plane(state[e], region)
            targets = plane_targets(values, px, py, invert, local)
            assert tuple(result[e, agent]) == reference_pull(targets, px, py, pow)


@pytest.mark.parametrize("fill", [0.001, -1.0, 0.0])
def test_cells_at_or_below_the_weight_threshold_are_ignored(fill):
    env, state = blank_env()
    place(state[0], [(3.5, 7.25)] * 4)
    for region in (EXPECTED_MAP, TRUE_MAP, OBSERVED_MAP):
        state[0, region] = fill
    for feature in (0, 1, 2):
        assert not attract(env, feature).any()


# --- Feature table --------------------------------------------------------------------------


@pytest.fixture
def random_env():
    env, state = blank_env(3)
    random_state(state, np.random.default_rng(7))
    return env


@pytest.mark.parametrize("local", [False, True])
def test_feature_groups_agree_and_walls_repel_as_they_attract(random_env, local):
    def of(feature):
        return attract(random_env, feature, local=local)

    for group in ((3, 4, 5), (6, 7), (8, 9, 10), (15, 16)):
        first = of(group[0])
        for feature in group[1:]:
            np.testing.assert_array_equal(of(feature), first)
    np.testing.assert_array_equal(of(13), -of(14))
    assert of(14).any() and of(15).any()


@pytest.mark.parametrize("feature", [-1, 17, -(2**31), 2**31 - 1])
def test_unknown_feature_types_give_zeros(random_env, feature):
    result = attract(random_env, feature, normalize=True, local=True)
    assert result.shape == (3, 4, 2) and not result.any()


# --- Walls ----------------------------------------------------------------------------------


@pytest.mark.parametrize("pow", [2, 3])
def test_walls_sum_all_points_in_order(pow):
    env, state = blank_env()
    place(state[0], [(1.0, 16.0), (15.5, 15.5), (30.7, 2.25), (12.0, 31.5)])
    result = attract(env, 14, pow=pow)
    for agent, (px, py) in enumerate(state[0, AGENT_POSITIONS].reshape(4, 2)):
        assert tuple(result[0, agent]) == reference_pull(all_wall_targets(), px, py, pow)


def test_wall_points_are_symmetric_about_the_centre_and_pull_toward_a_near_wall():
    env, state = blank_env()
    place(state[0], [(15.5, 15.5), (1.0, 16.0), (1.0, 16.0), (1.0, 16.0)])
    toward, away = attract(env, 14), attract(env, 13)
    assert np.abs(toward[0, 0]).max() < 1e-6
    assert toward[0, 1, 0] < -0.1 and away[0, 1, 0] > 0.1


@pytest.mark.parametrize(
    "position, targets",
    [
        ((16.0, 16.0), []),
        ((2.5, 16.0), [(WALL_NEAR, i, 1) for i in range(13, 20)]),
        ((3.0, 16.0), []),
        ((28.9, 16.0), []),
        ((29.0, 16.0), [(WALL_FAR, i, 1) for i in range(13, 20)]),
        ((16.0, 2.0), [(i, WALL_NEAR, 1) for i in range(13, 20)]),
        ((16.0, 3.0), []),
        ((16.0, 28.0), []),
        ((16.0, 29.5), [(i, WALL_FAR, 1) for i in range(13, 20)]),
        (
            (1.5, 30.2),
            [(WALL_NEAR, i, 1) for i in range(27, 33)] + [(i, WALL_FAR, 1) for i in range(-1, 5)],
        ),
        (
            (31.9, 0.0),
            [(WALL_FAR, i, 1) for i in range(-1, 4)] + [(i, WALL_NEAR, 1) for i in range(28, 33)],
        ),
    ],
)
def test_local_walls_count_only_within_three_cells(position, targets):
    env, state = blank_env()
    place(state[0], [position] * 4)
    result = attract(env, 14, local=True)
    expected = reference_pull(targets, *position, 2)
    assert [tuple(v) for v in result[0]] == [expected] * 4


# --- Agents and frontier --------------------------------------------------------------------


def test_other_agents_pull_dead_or_alive_but_not_from_the_same_spot():
    env, state = blank_env()
    place(state[0], [(10.0, 10.0), (10.0, 10.0), (14.0, 10.0), (10.0, 10.0)])
    state[0, AGENT_ALIVE] = [1.0, 1.0, 0.0, 1.0]
    result = attract(env, 6)
    assert result[0, 0].tolist() == [0.0625, 0.0]
    assert result[0, 2].tolist() == [-0.1875, 0.0]


@pytest.mark.parametrize("x1, counted", [(8.9, True), (9.1, False)])
def test_local_agents_are_chosen_by_their_cells(x1, counted):
    env, state = blank_env()
    place(state[0], [(5.9, 4.0), (x1, 4.0), (30.0, 30.0), (30.0, 30.0)])
    pulled = attract(env, 6, local=True)[0, 0]
    assert pulled.any() == counted


@pytest.fixture
def one_frontier_cell():
    """Everything explored except cell (10, 10); agents 2 and 3 stand far away."""
    env, state = blank_env()
    state[0, EXPLORED_MASK] = 1.0
    plane(state[0], EXPLORED_MASK)[10, 10] = 0.0
    place(state[0], [(10.0, 8.0), (10.0, 12.0), (30.0, 30.0), (30.0, 31.0)])
    return env, state


@pytest.mark.parametrize("local", [False, True])
def test_frontier_cell_at_equal_distance_belongs_to_both(one_frontier_cell, local):
    env, _ = one_frontier_cell
    result = attract(env, 15, local=local)
    assert result[0].tolist() == [[0.0, 0.25], [0.0, -0.25], [0.0, 0.0], [0.0, 0.0]]


def test_dead_agents_do_not_compete_for_frontier_cells(one_frontier_cell):
    env, state = one_frontier_cell
    place(state[0], [(10.0, 8.0), (10.0, 11.0), (30.0, 30.0), (30.0, 31.0)])
    assert attract(env, 15)[0, :2].tolist() == [[0.0, 0.0], [0.0, -1.0]]
    state[0, AGENT_ALIVE] = [1.0, 0.0, 1.0, 1.0]
    # Agent 1 is dead: it no longer takes the cell, yet still gets its own vector.
    assert attract(env, 15)[0, :2].tolist() == [[0.0, 0.25], [0.0, -1.0]]


@pytest.mark.parametrize("explored, counts", [(0.5, True), (0.50001, False), (1.0, False)])
def test_frontier_skips_explored_cells(one_frontier_cell, explored, counts):
    env, state = one_frontier_cell
    plane(state[0], EXPLORED_MASK)[10, 10] = explored
    assert attract(env, 15)[0, 0].any() == counts


# --- Mask, normalisation, result array ------------------------------------------------------


@pytest.mark.parametrize(
    "mask",
    [
        [True, False, True, False],
        [1, 0, 1, 0],
        (1, 0, 1, 0),
        np.array([1.0, 0.0, 2.0, 0.0]),
        [1, 0, 1, 0, 0, 0],
        np.array([[1, 0, 1, 0], [0, 1, 0, 1], [0, 1, 0, 1]]),
        np.array([[1, 0], [1, 0]], dtype=np.int8),
        np.array([1, 9, 0, 9, 1, 9, 0, 9], dtype=np.uint8)[::2],
    ],
    ids=["bools", "ints", "tuple", "floats", "six", "per-env rows", "2x2", "strided"],
)
def test_mask_selects_agents_by_its_first_four_flags(random_env, mask):
    full = attract(random_env, 15)
    masked = random_env.get_gravity_attractions(mask, 15)
    np.testing.assert_array_equal(masked[:, [0, 2]], full[:, [0, 2]])
    assert not masked[:, [1, 3]].any()
    assert full[:, [1, 3]].any()


@pytest.mark.parametrize("mask, given", [(True, 1), ([], 0), ([1, 1], 2), (np.ones((1, 3)), 3)])
def test_short_mask_is_refused(random_env, mask, given):
    with pytest.raises(ValueError, match=f"four agent flags.*got {given}$"):
        random_env.get_gravity_attractions(mask, 15)


def test_mask_that_numpy_cannot_convert_raises_numpys_error(random_env):
    ragged = [[1, 0], [1]]
    with pytest.raises(ValueError) as numpy_error:
        np.asarray(ragged, dtype=bool)
    with pytest.raises(ValueError) as ours:
        random_env.get_gravity_attractions(ragged, 15)
    assert str(ours.value) == str(numpy_error.value)


@pytest.mark.parametrize(
    "weight, expected",
    [
        (5.0, (f32(3) * (f32(1) / f32(5)), f32(4) * (f32(1) / f32(5)))),  # (0.6, 0.8)
        (0.5, (f32(0.5) / f32(5) * f32(3), f32(0.5) / f32(5) * f32(4))),
        (0.0, (0.0, 0.0)),
    ],
)
def test_normalize_shortens_only_vectors_longer_than_one(weight, expected):
    # pow 0 makes the cell at offset (3, 4) pull with its weight as length.
    env, state = blank_env()
    place(state[0], [(10.0, 10.0)] * 4)
    plane(state[0], TRUE_MAP)[13, 14] = weight
    result = attract(env, 1, pow=0, normalize=True)
    assert result[0, 0].tolist() == [float(expected[0]), float(expected[1])]


@pytest.mark.parametrize("local", [False, True])
def test_normalize_never_lengthens_a_vector(random_env, local):
    for feature in range(17):
        raw = attract(random_env, feature, pow=1, local=local)
        unit = attract(random_env, feature, pow=1, local=local, normalize=True)
        raw_length = np.hypot(raw[..., 0], raw[..., 1])
        short = raw_length <= 1
        np.testing.assert_array_equal(unit[short], raw[short])
        np.testing.assert_allclose(np.hypot(unit[~short, 0], unit[~short, 1]), 1, rtol=1e-6)


@pytest.mark.parametrize("n_envs", [0, 1, 3])
def test_result_is_a_fresh_float32_array_and_the_state_is_unchanged(n_envs):
    env = BatchedEnvironment(n_envs)
    state = env.get_state()
    before = state.copy()
    first = env.get_gravity_attractions(None, 1)
    second = env.get_gravity_attractions(None, 1)
    for result in (first, second):
        assert result.shape == (n_envs, 4, 2) and result.dtype == np.float32
        assert result.flags.c_contiguous and result.flags.owndata and result.flags.writeable
        assert not np.shares_memory(result, state)
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)
    assert state.tobytes() == before.tobytes()


# --- Python face ----------------------------------------------------------------------------


def test_signature_and_place_among_the_members():
    assert BatchedEnvironment.get_gravity_attractions.__doc__.splitlines()[0] == SIGNATURE
    members = list(vars(BatchedEnvironment))
    position = members.index("get_gravity_attractions")
    assert (members[position - 1], members[position + 1]) == ("get_flat_map_size", "num_envs")


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.get_gravity_attractions(feature_type=3),
        lambda e: e.get_gravity_attractions(None, 3),
        lambda e: e.get_gravity_attractions(None, np.int64(3), True, None, 1),
        lambda e: e.get_gravity_attractions([1, 1, 1, 1], 3, pow=-5, local=np.bool_(True)),
    ],
)
def test_accepted_calls(call):
    assert call(BatchedEnvironment(2)).shape == (2, 4, 2)


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.get_gravity_attractions(3),
        lambda e: e.get_gravity_attractions(),
        lambda e: e.get_gravity_attractions(feature_type=3.0),
        lambda e: e.get_gravity_attractions(feature_type=2**31),
        lambda e: e.get_gravity_attractions(feature_type=3, pow=2.0),
        lambda e: e.get_gravity_attractions(feature_type=3, normalize="yes"),
    ],
)
def test_refused_calls(call):
    with pytest.raises(TypeError, match=r"^get_gravity_attractions\(\): incompatible function"):
        call(BatchedEnvironment(2))


# --- Positions outside the map --------------------------------------------------------------

ODD_VALUES = [np.nan, np.inf, -np.inf, 1e30, -1e30, 2.5e9]


@pytest.mark.parametrize("value", ODD_VALUES)
@pytest.mark.parametrize("local", [False, True])
def test_odd_position_of_one_agent(random_env, value, local):
    state = random_env.get_state()
    state[:, AGENT_POSITIONS.start] = value
    with np.errstate(invalid="ignore"):
        for feature in range(17):
            result = attract(random_env, feature, local=local)
            if np.isfinite(value):
                # So far out the pulls are tiny or, once squared distances overflow, zero.
                assert np.isfinite(result).all()
            elif feature not in (6, 7):
                # A NaN or infinite position spoils only the vector of its own agent.
                assert np.isfinite(result[:, 1:]).all()
        if not np.isfinite(value) and not local:
            # Its pull along that coordinate is 0 times infinity, or NaN arithmetic throughout.
            assert np.isnan(attract(random_env, 1)[:, 0, 0]).all()


@pytest.mark.parametrize("local", [False, True])
def test_negative_zero_position_acts_as_zero(random_env, local):
    state = random_env.get_state()
    state[:, AGENT_POSITIONS] = 0.0
    plus = [attract(random_env, feature, local=local) for feature in range(17)]
    state[:, AGENT_POSITIONS] = -0.0
    minus = [attract(random_env, feature, local=local) for feature in range(17)]
    for feature in range(17):
        assert minus[feature].tobytes() == plus[feature].tobytes()


@pytest.mark.parametrize("value", [1e30, -1e30, 2.5e9, -2.5e9, np.inf, -np.inf])
def test_far_outside_the_local_window_is_empty(value):
    env, state = blank_env()
    state[0, TRUE_MAP] = 1.0
    place(state[0], [(value, 16.0), (16.0, value), (value, value), (-value, value)])
    for feature in (1, 8, 15):
        assert not attract(env, feature, local=True).any()


THREAD_SCRIPT = """
import sys
import numpy as np
from _core_global import BatchedEnvironment
from scoutgrid.layout import AGENT_POSITIONS_OFFSET as P
for n in map(int, sys.argv[1:]):
    env = BatchedEnvironment(n)
    state = env.get_state()
    rng = np.random.default_rng(n)
    state[:] = rng.uniform(-0.5, 1.5, state.shape)
    state[:, P : P + 8] = rng.uniform(-2.0, 34.0, (n, 8))
    odd = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, -0.0, 5e9], np.float32)
    state[:, P] = np.resize(odd, n)
    state[:, P + 7] = np.resize(odd[::-1], n)
    with np.errstate(all="ignore"):
        parts = [
            env.get_gravity_attractions(None, feature, pow=pow, normalize=normalize, local=local)
            for feature in range(-1, 18)
            for pow in (2, 3)
            for normalize in (False, True)
            for local in (False, True)
        ]
        for _ in range(3):
            parts.extend(env.step(rng.uniform(-1.0, 1.0, (n, 8)).astype(np.float32)))
    parts.append(state)
    for part in parts:
        # A NaN's payload follows the operand order the compiler picks: one canonical NaN.
        part = np.asarray(part, np.float32)
        sys.stdout.buffer.write(np.where(np.isnan(part), np.float32(np.nan), part).tobytes())
"""


def test_results_do_not_depend_on_the_thread_count():
    # Every batch runs serially on one thread; on three and on all threads, each reaches the path
    # it is sized for.
    everyone = len(os.sched_getaffinity(0))
    sizes = sorted(
        {serial_batch()}
        | {parallel_batch(t) for t in (3, everyone) if t > 1}
        | {read_ahead_batch(t) for t in (3, everyone)}
    )

    def run(threads):
        return subprocess.run(
            [sys.executable, "-c", THREAD_SCRIPT, *map(str, sizes)],
            env={**os.environ, "OMP_NUM_THREADS": str(threads)},
            capture_output=True,
            check=True,
        ).stdout

    one = run(1)
    assert len(one) == sum(n * (19 * 8 * 4 * 2 + 3 * 5 + 8204) * 4 for n in sizes)
    assert run(3) == one
    assert run(everyone) == one
