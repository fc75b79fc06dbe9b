"""scoutgrid._maps against scoutgrid.maps and the worlds: the same maps bit for bit, the same
seeds, the same writes into the state, the same refusals, on one thread and on many."""

import ctypes
import functools
import math

import numpy as np
import pytest

from conftest import EXPECTED_MAP, EXPLORED_MASK, OBSERVED_MAP, TRUE_MAP
from scoutgrid import _maps, maps
from scoutgrid._episodes.worlds import Worlds
from scoutgrid.maps.drawing import reference_generate_each
from scoutgrid.maps.option import parse_maps

SEEDS = np.concatenate(
    [
        np.random.SeedSequence(20).generate_state(45, np.uint64),
        np.array([0, 1, 2**63, 2**64 - 1], dtype=np.uint64),
    ]
)
SEED_TUPLE = tuple(SEEDS.tolist())
THREAD_COUNTS = [1, 15]

# Per family, its defaults and the values at the ends of each parameter's range.
CASES = [
    ("open", {}),
    ("open", {"hazards": 0}),
    ("open", {"hazards": 1, "max_hazard": 1.0}),
    ("open", {"hazards": 30, "max_hazard": 0.0}),
    ("open", {"max_hazard": 5e-324}),
    ("caves", {}),
    ("caves", {"fill": 0.0}),
    ("caves", {"fill": 0.5}),  # a third kept: rounds of three candidates
    ("caves", {"fill": 0.52}),  # a seventh kept: searches past the first eight candidates
    ("caves", {"iterations": 0, "fill": 0.2}),
    ("caves", {"fill": 0.3, "iterations": 12}),
    ("rooms", {}),
    ("rooms", {"loops": 0.0}),
    ("rooms", {"loops": 1.0}),
    ("rooms", {"loops": 0.3}),
    ("hazard_field", {}),
    ("hazard_field", {"density": 0.0}),
    ("hazard_field", {"density": 1.0}),
    ("hazard_field", {"density": 0.5 / 1024}),  # round() halves to even: no hazard cell
    ("hazard_field", {"max_hazard": 1.0}),  # its peak is a wall
    ("hazard_field", {"max_hazard": 0.0, "density": 0.5}),
    ("hazard_field", {"scale": 1e-300}),
    ("hazard_field", {"scale": 0.3}),
    ("hazard_field", {"scale": 7.5}),
    ("hazard_field", {"scale": 1e300}),
]


@pytest.fixture(params=THREAD_COUNTS, ids=lambda n: f"{n} threads")
def threads(request):
    """Runs the test with OpenMP's default team at the given size (the native loops read it)."""
    openmp = ctypes.CDLL("libgomp.so.1")
    before = openmp.omp_get_max_threads()
    openmp.omp_set_num_threads(request.param)
    yield request.param
    openmp.omp_set_num_threads(before)


def bits(planes):
    return np.ascontiguousarray(planes).view(np.uint32)


@functools.cache
def python_maps(family, params, seeds=SEED_TUPLE):
    """The Python generators' maps, or the message of their refusal."""
    try:
        return bits(reference_generate_each(family, list(seeds), **dict(params)))
    except ValueError as error:
        return str(error)


def native_maps(family, params, seeds=SEEDS):
    try:
        return bits(_maps.generate_each(family, seeds, dict(params)))
    except ValueError as error:
        return str(error)


def same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return a.shape == b.shape and np.array_equal(a, b)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # scale=1e-300
@pytest.mark.parametrize("family, params", CASES, ids=lambda v: str(v))
def test_native_maps_are_the_python_maps_bit_for_bit(family, params, threads):
    key = tuple(sorted(params.items()))
    assert same(native_maps(family, key), python_maps(family, key))


@pytest.mark.parametrize("family", maps.FAMILIES)
def test_many_seeds_at_the_defaults(family, threads):
    seeds = np.random.SeedSequence(21).generate_state(600, np.uint64)
    expected = python_maps(family, (), tuple(seeds.tolist()))
    assert np.array_equal(bits(_maps.generate_each(family, seeds)), expected)


def test_chunks_of_4096_seeds_draw_as_in_python():
    seeds = np.random.SeedSequence(22).generate_state(4100, np.uint64)
    expected = bits(reference_generate_each("caves", seeds, fill=0.48))
    assert np.array_equal(bits(_maps.generate_each("caves", seeds, {"fill": 0.48})), expected)


@pytest.mark.parametrize("seeds", [[0, 1], [3, 4, 5, 6], list(range(40))])
def test_giving_up_on_rare_maps_happens_exactly_when_python_does(seeds, threads):
    # At fill=0.55 about 1.5 % of candidates are kept: whether the rounds find every map before
    # a thousand tries depends on the seeds, and the outcome must be Python's.
    key = (("fill", 0.55),)
    expected = python_maps("caves", key, tuple(seeds))
    assert same(native_maps("caves", key, np.array(seeds, dtype=np.uint64)), expected)


def test_seeds_are_read_in_every_form_python_takes():
    expected = _maps.generate_each("rooms", np.array([5, 2**64 - 1, 0], dtype=np.uint64))
    for given in (
        [5, 2**64 - 1, 0],
        (5, 2**64 - 1, 0),
        iter([5, 2**64 - 1, 0]),
        np.array([5, 2**64 - 1, 0], dtype=object),
    ):
        assert np.array_equal(bits(_maps.generate_each("rooms", given)), bits(expected))
    small = np.array([7, 3], dtype=np.int16)
    assert np.array_equal(
        _maps.generate_each("open", small), reference_generate_each("open", small)
    )
    assert _maps.generate_each("caves", []).shape == (0, 32, 32)


@pytest.mark.parametrize(
    "family, seeds, params",
    [
        ("mazes", [1], {}),
        ("open", [1], {"density": 0.3}),
        ("open", [1], {"max_hazard": 1.5}),
        ("open", [1], {"hazards": -1}),
        ("open", [1], {"hazards": 2.5}),
        ("open", [1], {"hazards": np.int64(3), "max_hazard": np.float32(0.25), "other": 1}),
        ("hazard_field", [1], {"density": -0.1}),
        ("hazard_field", [1], {"scale": 0.0}),
        ("hazard_field", [1], {"scale": math.inf}),
        ("caves", [1], {"fill": math.nan}),
        ("caves", [1], {"iterations": "4"}),
        ("caves", [0, 1], {"fill": 0.9}),
        ("rooms", [1], {"loops": True}),
        ("rooms", [1], {"loops": "some"}),
        ("rooms", [], {"loops": 2.0}),
        ("open", [1, -1], {}),
        ("open", np.array([1, -1]), {}),
        ("open", [2**64], {}),
        ("open", [1.5], {}),
        ("open", np.array([1.0]), {}),
        ("open", 7, {}),
        ("open", [1], {"hazards": 3, "max_hazard": -1, "unknown": 0}),
    ],
)
def test_refusals_are_the_python_ones(family, seeds, params):
    with pytest.raises((TypeError, ValueError)) as python_error:
        reference_generate_each(family, seeds, **params)
    with pytest.raises(python_error.type) as native_error:
        _maps.generate_each(family, seeds, params)
    assert str(native_error.value) == str(python_error.value)


def test_native_only_refusals_name_the_argument():
    with pytest.raises(ValueError, match="hazards must be at most 1024, got 2147483648"):
        _maps.generate_each("open", [1], {"hazards": 2**31})
    with pytest.raises(TypeError, match="params must be None or a dict"):
        _maps.generate_each("open", [1], [("hazards", 1)])
    with pytest.raises(TypeError, match="str keys"):
        _maps.generate_each("open", [1], {1: 2})


SEED_CASES = [0, 1, 2**32 - 1, 2**32, 2**64 - 1, 2**64, 2**128 - 1, 2**128, 2**200 + 12345]


@pytest.mark.parametrize("seed", SEED_CASES)
def test_episode_map_seeds_are_numpys_seed_sequence(seed):
    worlds = np.array([0, 1, 5, 2**32 - 1, 2**32, 2**63 - 1, 17], dtype=np.int64)
    episodes = np.array([0, 2**32, 3, 7, 2**40, 1, 2**63 - 1], dtype=np.uint64)
    expected = [
        np.random.SeedSequence(seed, spawn_key=(int(g), int(j))).generate_state(1, np.uint64)[0]
        for g, j in zip(worlds, episodes)
    ]
    seeds = _maps.episode_map_seeds(seed, worlds, episodes)
    assert seeds.dtype == np.uint64 and seeds.tolist() == [int(s) for s in expected]


def test_episode_map_seeds_of_a_whole_batch_match_the_worlds(threads):
    worlds = Worlds(64, first_world=9, maps=parse_maps("open"))
    worlds.build(77)
    worlds.episodes[:] = np.random.default_rng(3).integers(0, 10**6, 64)
    expected = [worlds.map_seed(i) for i in range(64)]
    got = _maps.episode_map_seeds(77, np.arange(64) + 9, worlds.episodes)
    assert got.tolist() == expected


@pytest.mark.parametrize(
    "seed, worlds, episodes, error, words",
    [
        (-1, [0], [0], ValueError, ["seed", "at least 0"]),
        (1.0, [0], [0], TypeError, ["seed", "integer"]),
        (1, [0, 1], [0], ValueError, ["same length"]),
        (1, [-1], [0], ValueError, ["worlds[0]"]),
        (1, [0], np.array([2**63], dtype=np.uint64), ValueError, ["episodes[0]", "2**63"]),
        (1, [0.5], [0], TypeError, ["worlds", "integers"]),
        (1, [[0]], [[0]], ValueError, ["worlds", "one-dimensional"]),
    ],
)
def test_episode_map_seeds_refuse_by_name(seed, worlds, episodes, error, words):
    with pytest.raises(error) as raised:
        _maps.episode_map_seeds(seed, worlds, episodes)
    for word in words:
        assert word in str(raised.value)


DRAW_CASES = [
    ("open", {}),
    ("caves", {"fill": 0.5}),
    ("rooms", {"loops": 1.0}),
    ("hazard_field", {"density": 0.4, "scale": 3.0}),
]


@pytest.mark.parametrize("family, params", DRAW_CASES, ids=lambda v: str(v))
def test_drawing_in_place_writes_what_the_worlds_write(family, params, threads):
    worlds = Worlds(40, first_world=3, maps=parse_maps(family, params))
    worlds.build(11)
    selected = np.array([0, 5, 6, 21, 39])
    worlds.episodes[selected] = [4, 0, 2**40, 9, 1]
    state = worlds.core.get_state()
    # Explored values at and around the threshold, and NaN, which reveals nothing.
    explored = state[:, EXPLORED_MASK]
    explored[:, :6] = np.array([0.5, np.nextafter(np.float32(0.5), 1), 1.0, 0.0, np.nan, -1.0])
    state[:, OBSERVED_MAP] = np.random.default_rng(1).random((40, 1024), dtype=np.float32)
    before = state.copy()
    # The worlds' draw before it went native: NumPy's seeds and maps, and the revealed cells.
    expected = before.copy()
    seeds = [worlds.map_seed(int(world)) for world in selected]
    expected[selected, TRUE_MAP] = reference_generate_each(family, seeds, **params).reshape(
        -1, 1024
    )
    revealed = expected[selected, EXPLORED_MASK] > 0.5
    expected[selected, OBSERVED_MAP] = np.where(
        revealed, expected[selected, TRUE_MAP], expected[selected, EXPECTED_MAP]
    )

    drawn = before.copy()
    _maps.draw_episode_maps(drawn, selected[::-1], 11, 3, worlds.episodes, family, params)
    assert np.array_equal(bits(drawn), bits(expected))
    assert not np.array_equal(drawn[:, TRUE_MAP], before[:, TRUE_MAP])


def test_drawing_no_worlds_writes_nothing():
    state = np.zeros((3, 8204), np.float32)
    _maps.draw_episode_maps(state, np.array([], dtype=np.int64), 1, 0, np.zeros(3, int), "open")
    assert not state.any()


def state_refusals():
    good = np.zeros((4, 8204), np.float32)
    read_only = good.copy()
    read_only.flags.writeable = False
    return [
        ({"state": good.astype(np.float64)}, TypeError, ["state", "float32"]),
        ({"state": np.zeros((4, 8203), np.float32)}, ValueError, ["state", "shape"]),
        ({"state": np.zeros((8204, 4), np.float32).T}, ValueError, ["state", "C-contiguous"]),
        ({"state": read_only}, ValueError, ["state", "writable"]),
        ({"state": [[0.0] * 8204]}, TypeError, ["state", "numpy.ndarray"]),
        ({"worlds": [4]}, IndexError, ["worlds[0]", "[0, 4)"]),
        ({"worlds": [1, 2, 1]}, ValueError, ["worlds[2]", "repeats"]),
        ({"worlds": [1.0]}, TypeError, ["worlds"]),
        ({"seed": -3}, ValueError, ["seed"]),
        ({"first_world": -1}, ValueError, ["first_world"]),
        ({"first_world": 2**63 - 4}, ValueError, ["first_world", "2**63 - 4"]),
        ({"episodes": np.zeros(3, int)}, ValueError, ["episodes", "(4,)"]),
        ({"episodes": np.array([0, -1, 0, 0])}, ValueError, ["episodes[1]"]),
        ({"family": "mazes"}, ValueError, ["mazes", "open"]),
        ({"params": {"fill": 0.3}}, TypeError, ["fill", "hazards"]),
        ({"family": "caves", "params": {"fill": 0.9}}, ValueError, ["rarely"]),
    ]


@pytest.mark.parametrize("change, error, words", state_refusals())
def test_drawing_in_place_refuses_by_name_and_writes_nothing(change, error, words):
    arguments = {
        "state": np.random.default_rng(0).random((4, 8204), dtype=np.float32),
        "worlds": [0, 2],
        "seed": 5,
        "first_world": 0,
        "episodes": np.zeros(4, dtype=np.int64),
        "family": "open",
        "params": None,
        **change,
    }
    state = arguments["state"]
    before = np.array(state, copy=True)
    with pytest.raises(error) as raised:
        _maps.draw_episode_maps(**arguments)
    for word in words:
        assert word in str(raised.value)
    assert np.array_equal(np.asarray(state), before)
