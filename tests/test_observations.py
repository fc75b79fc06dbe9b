"""The observation kernel against the plain NumPy reference, bit for bit, on random states with
the hard cases written in (map edges and corners, NaN, infinite and far positions, dead agents),
on one thread and on many; its boundary checks; and the builder's buffers."""

import ast
import hashlib
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from scoutgrid import BatchedEnvironment, StateView
from scoutgrid._observe import build_flat_observations, build_observations, copy_floor
from scoutgrid.feature_types import FeatureType
from scoutgrid.maps import VALUE_RANGE
from scoutgrid.maps.option import GeneratedMaps, observed_map_range
from scoutgrid.observations import CROP_RADIUS, ObservationBuilder
from scoutgrid.spaces import observation_space
from support.observation_reference import reference_flat_observations, reference_observations

ROOT = pathlib.Path(__file__).resolve().parent.parent
MIN_ENVS_PER_THREAD = int(
    re.search(
        r"MIN_ENVS_PER_THREAD = (\d+);", (ROOT / "env" / "parallel_envs.hpp").read_text()
    ).group(1)
)
MANY_THREADS = max(4, os.cpu_count() or 1)

HARD_COORDINATES = np.array(
    [
        0.0,
        -0.0,
        0.5,
        4.99,
        5.0,
        26.0,
        31.0,
        31.999,
        32.0,
        32.5,
        36.9,
        37.0,
        42.0,
        -0.5,
        -0.99,
        -1.0,
        -5.5,
        -6.0,
        -6.5,
        -30.0,
        1023.9,
        1024.5,
        -1024.5,
        1e4,
        -1e4,
        1e30,
        -1e30,
        np.inf,
        -np.inf,
        np.nan,
        -np.nan,
        np.float32(np.nextafter(np.float32(32), np.float32(0))),
    ],
    dtype=np.float32,
)


def random_world_state(n_envs, seed):
    """Worlds played for a few steps, then given random planes and hard positions."""
    env = BatchedEnvironment(n_envs, seed=seed)
    rng = np.random.default_rng(seed)
    for _ in range(3):
        env.step(rng.uniform(-1, 1, (n_envs, 8)).astype(np.float32))
    views = StateView(env)
    views.observed_map[...] = rng.normal(size=views.observed_map.shape)
    views.explored_mask[...] = rng.random(views.explored_mask.shape) < 0.5
    views.agent_traces[...] = rng.random(views.agent_traces.shape)
    # Half the coordinates hard cases, half anywhere in and around the map.
    coordinates = rng.uniform(-8, 40, views.agent_positions.shape).astype(np.float32)
    hard = rng.random(coordinates.shape) < 0.5
    coordinates[hard] = rng.choice(HARD_COORDINATES, hard.sum())
    views.agent_positions[...] = coordinates
    views.agent_alive[...] = rng.choice(
        np.array([1.0, 0.0, 0.5, 0.49, np.nan], np.float32), views.agent_alive.shape
    )
    return env


def pulls_of(env):
    return (
        env.get_gravity_attractions(feature_type=FeatureType.FRONTIER, normalize=True),
        env.get_gravity_attractions(feature_type=FeatureType.AGENTS, normalize=True),
    )


def kernel_observations(state, frontier, agents, envs=None):
    count = len(state) if envs is None else len(envs)
    grid = np.full((4 * count, 3, 11, 11), 7.0, np.float32)
    features = np.full((4 * count, 11), 7.0, np.float32)
    build_observations(state, frontier, agents, grid, features, envs=envs)
    return {"grid": grid, "features": features}


def flat_kernel_observations(state, frontier, agents, envs=None):
    count = len(state) if envs is None else len(envs)
    out = np.full((4 * count, 374), 7.0, np.float32)
    build_flat_observations(state, frontier, agents, out, envs=envs)
    return out


def assert_same_bits(actual, expected):
    if not isinstance(expected, dict):
        assert actual.shape == expected.shape
        np.testing.assert_array_equal(actual.view(np.uint32), expected.view(np.uint32))
        return
    assert actual.keys() == expected.keys()
    for key in expected:
        assert actual[key].shape == expected[key].shape, key
        np.testing.assert_array_equal(
            actual[key].view(np.uint32), expected[key].view(np.uint32), err_msg=key
        )


def digest(observation):
    if not isinstance(observation, dict):
        return hashlib.sha256(observation.tobytes()).hexdigest()
    data = observation["grid"].tobytes() + observation["features"].tobytes()
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    "n_envs", sorted({1, 2 * MIN_ENVS_PER_THREAD - 1, 4 * MIN_ENVS_PER_THREAD + 3})
)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_kernel_matches_the_reference_bit_for_bit(n_envs, seed):
    env = random_world_state(n_envs, seed)
    state = env.get_state()
    frontier, agents = pulls_of(env)
    expected = reference_observations(state, frontier, agents)
    assert_same_bits(kernel_observations(state, frontier, agents), expected)
    assert_same_bits(ObservationBuilder(env)(), expected)
    assert_same_bits(ObservationBuilder(env)(copy=True), expected)
    flat = reference_flat_observations(state, frontier, agents)
    assert_same_bits(flat_kernel_observations(state, frontier, agents), flat)
    assert_same_bits(ObservationBuilder(env, "flat")(), flat)
    assert_same_bits(ObservationBuilder(env, "flat")(copy=True), flat)


def test_kernel_clips_any_pull_the_caller_gives():
    env = random_world_state(3, 4)
    state = env.get_state()
    rng = np.random.default_rng(4)
    frontier = rng.choice(
        np.array([np.nan, np.inf, -np.inf, 1.0000001, -1.0000001, 3e38, -0.0, 0.25], np.float32),
        (3, 4, 2),
    )
    agents = rng.normal(scale=2.0, size=(3, 4, 2)).astype(np.float32)
    observation = kernel_observations(state, frontier, agents)
    assert_same_bits(observation, reference_observations(state, frontier, agents))
    space = observation_space("dict", VALUE_RANGE)["features"]
    assert all(row in space for row in observation["features"])


@pytest.mark.parametrize("envs", [[2], [4, 0, 4], [], list(range(5))[::-1]])
def test_a_subset_of_worlds_matches_the_reference(envs):
    env = random_world_state(5, 6)
    state = env.get_state()
    frontier, agents = pulls_of(env)
    envs = np.array(envs, dtype=np.intp)
    expected = reference_observations(state, frontier, agents, envs)
    assert_same_bits(kernel_observations(state, frontier, agents, envs), expected)
    assert_same_bits(ObservationBuilder(env)(envs), expected)
    flat = reference_flat_observations(state, frontier, agents, envs)
    assert_same_bits(flat_kernel_observations(state, frontier, agents, envs), flat)
    assert_same_bits(ObservationBuilder(env, "flat")(envs), flat)


THREADED_RUN = """
import sys
sys.path.insert(0, {tests!r})
from test_observations import (
    digest, flat_kernel_observations, kernel_observations, pulls_of, random_world_state
)
env = random_world_state({n_envs}, {seed})
print(digest(kernel_observations(env.get_state(), *pulls_of(env))))
print(digest(flat_kernel_observations(env.get_state(), *pulls_of(env))))
"""


@pytest.mark.parametrize("threads", [1, MANY_THREADS])
def test_results_do_not_depend_on_the_thread_count(threads):
    # Enough worlds that every thread of the team gets its share.
    n_envs, seed = 2 * MIN_ENVS_PER_THREAD * MANY_THREADS + 3, 8
    env = random_world_state(n_envs, seed)
    expected = "\n".join(
        digest(reference(env.get_state(), *pulls_of(env)))
        for reference in (reference_observations, reference_flat_observations)
    )
    code = THREADED_RUN.format(tests=str(ROOT / "tests"), n_envs=n_envs, seed=seed)
    run = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "OMP_NUM_THREADS": str(threads)},
        capture_output=True,
        text=True,
        check=True,
    )
    assert run.stdout.strip() == expected


def test_observations_of_a_fresh_world_lie_in_the_space():
    env = BatchedEnvironment(2)
    space = observation_space("dict", observed_map_range(GeneratedMaps(), ()))
    observation = ObservationBuilder(env)()
    for entry in range(8):
        assert {key: value[entry] for key, value in observation.items()} in space
    np.testing.assert_array_equal(observation["features"][:, 7:], np.tile(np.eye(4), (2, 1)))


def test_the_builder_reuses_its_arrays_and_gives_subsets_new_ones():
    env = BatchedEnvironment(2)
    build = ObservationBuilder(env)
    first = build()
    kept = {key: value.copy() for key, value in first.items()}
    StateView(env).agent_positions[0, 0] = (3.0, 3.0)
    second = build()
    for key in first:
        assert second[key] is first[key]
    assert not np.array_equal(first["grid"][0], kept["grid"][0])  # the next call overwrote it
    subset = build(np.array([0]))
    assert not np.shares_memory(subset["grid"], second["grid"])
    np.testing.assert_array_equal(subset["grid"], second["grid"][:4])
    fresh = build(copy=True)
    assert not np.shares_memory(fresh["grid"], second["grid"])
    assert_same_bits(fresh, second)


def test_the_builder_refuses_an_unknown_format():
    with pytest.raises(ValueError, match=r"format must be one of \('dict', 'flat'\), got 'Box'"):
        ObservationBuilder(BatchedEnvironment(1), "Box")


@pytest.mark.parametrize(
    "position, cell",
    [
        ((16.7, 16.2), (16, 16)),
        ((1.5, 30.2), (1, 30)),  # near two edges
        ((31.99, 0.0), (31, 0)),  # corner
        ((-0.5, 3.9), (0, 3)),  # truncation toward zero, as the step maps positions
        ((np.nan, 5.5), (0, 5)),  # NaN counts as 0
        ((-50.0, 100.0), None),  # far outside: every cell of the crop is outside the map
    ],
)
def test_observation_of_a_hand_made_state(position, cell):
    env = BatchedEnvironment(2)
    views = StateView(env)
    ramp = np.arange(1024, dtype=np.float32).reshape(32, 32)
    views.observed_map[1] = ramp
    views.explored_mask[1] = ramp % 3 == 0
    views.agent_traces[1] = ramp[None] / 1024 + np.arange(4)[:, None, None] / 4
    views.agent_positions[1, 2] = position
    views.agent_alive[1] = (1.0, 0.0, 1.0, 0.49)

    obs = ObservationBuilder(env)()
    grid, features = obs["grid"][4 + 2], obs["features"][4 + 2]

    def crop(plane, outside):
        expected = np.full((11, 11), outside, np.float32)
        if cell is not None:
            for i in range(11):
                for j in range(11):
                    x, y = cell[0] - CROP_RADIUS + i, cell[1] - CROP_RADIUS + j
                    if 0 <= x < 32 and 0 <= y < 32:
                        expected[i, j] = plane[x, y]
        return expected

    np.testing.assert_array_equal(grid[0], crop(views.observed_map[1], 0.0))
    np.testing.assert_array_equal(grid[1], crop(views.explored_mask[1], -1.0))
    np.testing.assert_array_equal(grid[2], crop(views.agent_traces[1, 2], 0.0))
    clipped = np.clip(np.nan_to_num(np.float32(position)), 0, 32) / 32
    np.testing.assert_array_equal(features[:2], clipped)
    np.testing.assert_array_equal(obs["features"][4:8, 2], [1.0, 0.0, 1.0, 0.0])
    frontier = env.get_gravity_attractions(feature_type=15, normalize=True)
    agents = env.get_gravity_attractions(feature_type=6, normalize=True)
    # A pull is clipped into [-1, 1]; a NaN one (from a NaN position) counts as 0.
    np.testing.assert_array_equal(features[3:5], np.nan_to_num(np.clip(frontier[1, 2], -1, 1)))
    np.testing.assert_array_equal(features[5:7], np.nan_to_num(np.clip(agents[1, 2], -1, 1)))
    np.testing.assert_array_equal(features[7:], [0.0, 0.0, 1.0, 0.0])


def test_observations_of_a_subset_of_worlds_match_the_full_build():
    env = BatchedEnvironment(3)
    StateView(env).agent_positions[:] = np.random.default_rng(2).uniform(0, 32, (3, 4, 2))
    build = ObservationBuilder(env)
    full, part = build(), build(np.array([2, 0]))
    for key in full:
        np.testing.assert_array_equal(part[key], full[key][[8, 9, 10, 11, 0, 1, 2, 3]])


@pytest.mark.parametrize("position", [(31.5, 31.5), (27.0, 35.0), (36.0, 33.0), (31.0, 26.0)])
def test_crop_at_the_far_corner_of_the_last_trace_plane(position):
    """The last agent's trace plane ends the state buffer; crops near its far corner reach past."""
    env = BatchedEnvironment(2)
    views = StateView(env)
    ramp = np.arange(1, 1025, dtype=np.float32).reshape(32, 32)
    views.agent_traces[1, 3] = ramp
    views.agent_positions[1, 3] = position
    x, y = (int(c) for c in position)
    expected = np.pad(ramp, 11)[x + 6 : x + 17, y + 6 : y + 17]
    build = ObservationBuilder(env)
    for obs in (build(), build(np.array([1]))):
        np.testing.assert_array_equal(obs["grid"][-1, 2], expected)


def bad_call_arguments(n_envs=2):
    """Valid arguments for n_envs worlds, as a dict to spoil one entry of."""
    env = BatchedEnvironment(n_envs)
    frontier, agents = pulls_of(env)
    return {
        "state": env.get_state(),
        "frontier_pulls": frontier,
        "agent_pulls": agents,
        "grid": np.full((4 * n_envs, 3, 11, 11), 7.0, np.float32),
        "features": np.full((4 * n_envs, 11), 7.0, np.float32),
        "envs": None,
    }


def read_only(array):
    array.flags.writeable = False
    return array


def unaligned(shape):
    size = int(np.prod(shape))
    return np.frombuffer(bytearray(4 * size + 1), np.float32, size, offset=1).reshape(shape)


BAD_CALLS = [
    pytest.param(
        lambda a: {"state": a["state"].astype(np.float64)},
        TypeError,
        "state must have dtype float32",
        id="state of float64",
    ),
    pytest.param(
        lambda a: {"state": a["state"].astype(">f4")},
        TypeError,
        "dtype float32",
        id="state big-endian",
    ),
    pytest.param(
        lambda a: {"state": a["state"].tolist()},
        TypeError,
        "state must be a numpy.ndarray",
        id="state a list",
    ),
    pytest.param(
        lambda a: {"state": a["state"][:, :-1]},
        ValueError,
        r"state must have shape \(n, 8204\)",
        id="state short rows",
    ),
    pytest.param(
        lambda a: {"state": a["state"].reshape(-1)},
        ValueError,
        r"got \(16408,\)",
        id="state flat",
    ),
    pytest.param(
        lambda a: {"state": np.repeat(a["state"], 2, axis=1)[:, ::2]},
        ValueError,
        "state must be C-contiguous",
        id="state strided",
    ),
    pytest.param(
        lambda a: {"state": unaligned(a["state"].shape)},
        ValueError,
        "state must be aligned",
        id="state unaligned",
    ),
    pytest.param(
        lambda a: {"frontier_pulls": a["frontier_pulls"].astype(np.float64)},
        TypeError,
        "frontier_pulls must have dtype",
        id="pulls of float64",
    ),
    pytest.param(
        lambda a: {"agent_pulls": np.zeros((3, 4, 2), np.float32)},
        ValueError,
        r"agent_pulls must have shape \(2, 4, 2\)",
        id="pulls of other worlds",
    ),
    pytest.param(
        lambda a: {"grid": a["grid"].astype(np.float64)},
        TypeError,
        "grid must have dtype float32",
        id="grid of float64",
    ),
    pytest.param(
        lambda a: {"grid": a["grid"][:4]},
        ValueError,
        r"grid must have shape \(8, 3, 11, 11\)",
        id="grid too small",
    ),
    pytest.param(
        lambda a: {"grid": np.repeat(a["grid"], 2, axis=3)[..., ::2]},
        ValueError,
        "grid must be C-contiguous",
        id="grid strided",
    ),
    pytest.param(
        lambda a: {"grid": read_only(a["grid"])},
        ValueError,
        "grid must be writable",
        id="grid read-only",
    ),
    pytest.param(
        lambda a: {"features": np.asfortranarray(a["features"])},
        ValueError,
        "features must be C-contiguous",
        id="features in Fortran order",
    ),
    pytest.param(
        lambda a: {"features": read_only(a["features"])},
        ValueError,
        "features must be writable",
        id="features read-only",
    ),
    pytest.param(
        lambda a: {"features": a["state"].reshape(-1)[:88].reshape(8, 11)},
        ValueError,
        "features must not share memory with state",
        id="features inside the state",
    ),
    pytest.param(
        lambda a: {"features": a["grid"].reshape(-1)[:88].reshape(8, 11)},
        ValueError,
        "grid must not share memory with features",
        id="features inside the grid",
    ),
    pytest.param(
        lambda a: {"envs": np.array([0, 2]), "grid": a["grid"], "features": a["features"]},
        IndexError,
        r"envs\[1\] = 2 is not a world index in \[0, 2\)",
        id="envs past the last world",
    ),
    pytest.param(
        lambda a: {"envs": np.array([-1, 0])},
        IndexError,
        r"envs\[0\] = -1",
        id="envs negative",
    ),
    pytest.param(
        lambda a: {"envs": np.array([2**63, 0], np.uint64)},
        IndexError,
        "is not a world index",
        id="envs beyond int64",
    ),
    pytest.param(
        lambda a: {"envs": np.array([0.0, 1.0])},
        TypeError,
        "integer world indices",
        id="envs of floats",
    ),
    pytest.param(
        lambda a: {"envs": np.array([True, False])},
        TypeError,
        "integer world indices",
        id="envs a mask",
    ),
    pytest.param(
        lambda a: {"envs": np.array([[0, 1]])},
        ValueError,
        "envs must be one-dimensional",
        id="envs two-dimensional",
    ),
]


@pytest.mark.parametrize("spoil, error, message", BAD_CALLS)
def test_bad_arguments_are_refused_and_nothing_is_written(spoil, error, message):
    arguments = bad_call_arguments()
    arguments.update(spoil(arguments))
    before = arguments["state"].copy() if isinstance(arguments["state"], np.ndarray) else None
    outputs = [arguments["grid"], arguments["features"]]
    copies = [output.copy() for output in outputs]
    with pytest.raises(error, match=message):
        build_observations(**arguments)
    for output, copy in zip(outputs, copies):
        np.testing.assert_array_equal(output, copy)
    if before is not None:
        np.testing.assert_array_equal(arguments["state"], before)


def test_the_floor_copies_rows_and_checks_its_arrays():
    source = np.random.default_rng(0).random((4 * MIN_ENVS_PER_THREAD + 1, 37), np.float32)
    destination = np.zeros_like(source)
    copy_floor(source, destination)
    np.testing.assert_array_equal(destination, source)
    with pytest.raises(ValueError, match=rf"destination must have shape \({len(source)}, 37\)"):
        copy_floor(source, destination[1:])
    with pytest.raises(ValueError, match="destination must not share memory with source"):
        copy_floor(source, source)


def test_the_stub_declares_the_module_functions_with_their_parameters():
    import scoutgrid._observe as module

    stub = ast.parse(pathlib.Path(module.__file__).with_name("_observe.pyi").read_text())
    declared = {
        node.name: [(a.arg, None if d is None else ast.unparse(d)) for a, d in parameters(node)]
        for node in stub.body
        if isinstance(node, ast.FunctionDef)
    }
    classes = {node.name for node in stub.body if isinstance(node, ast.ClassDef)}
    runtime = {name for name in vars(module) if not name.startswith("_")}
    assert set(declared) | classes == runtime
    for name, expected in declared.items():
        head = getattr(module, name).__doc__.splitlines()[0]
        inside = head[head.index("(") + 1 : head.rindex(") -> ")]
        found = [
            (part.split(":")[0], part.partition(" = ")[2] or None) for part in inside.split(", ")
        ]
        assert found == expected, name


def parameters(function):
    arguments = function.args.args
    defaults = [None] * (len(arguments) - len(function.args.defaults)) + function.args.defaults
    return zip(arguments, defaults)
