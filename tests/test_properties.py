"""Random call sequences at the Python face.

Whatever the sequence, nothing crashes, a bad argument raises exactly its documented exception and
changes nothing (the sequence without the refused calls gives the same results), and replaying the
sequence on a fresh object gives bit-identical results.
"""

import re
import struct
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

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

REGIONS = {
    "expected_map": EXPECTED_MAP,
    "true_map": TRUE_MAP,
    "observed_map": OBSERVED_MAP,
    "explored_mask": EXPLORED_MASK,
    "agent_positions": AGENT_POSITIONS,
    "agent_traces": AGENT_TRACES,
    "agent_alive": AGENT_ALIVE,
}
MAP_FILES = ("full", "short", "odd", "long", "empty", "missing", "directory", "nul")
INT32 = (-(2**31), 2**31 - 1)
ARRAY_DTYPES = (np.float32, np.float64, np.int8, np.int32, np.uint16, np.bool_)
SPECIAL_FLOATS = (
    0.0,
    -0.0,
    0.5,
    1.0,
    1.25,
    16.0,
    31.99,
    32.0,
    1024.0,
    1025.5,
    -1024.5,
    2.0**31,
    -(2.0**31),
    1e9,
    -1e9,
    3e38,
    1e-45,
    float("nan"),
    float("inf"),
    float("-inf"),
)
FLOAT32S = st.one_of(
    st.floats(width=32), st.sampled_from([float(np.float32(v)) for v in SPECIAL_FLOATS])
)

DIMENSIONS = r"^array has incorrect number of dimensions: {}; expected 2$"
TOO_SMALL = r"^actions must have at least \d+ rows and 8 columns, got \(\d+, \d+\)$"
MISMATCH = r"^{}\(\): incompatible function arguments"
SHORT_MASK = r"^agent_mask needs four agent flags, one per agent; got \d+$"


@pytest.fixture(scope="module")
def map_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("maps")
    # Random bytes put NaN, infinities, huge values and denormals into the planes.
    noise = np.random.default_rng(0).bytes(5000)
    contents = {
        "full": noise[:4096],
        "short": noise[:100],
        "odd": noise[:10],
        "long": noise,
        "empty": b"",
    }
    paths = {}
    for name, content in contents.items():
        paths[name] = str(folder / f"{name}.bin")
        (folder / f"{name}.bin").write_bytes(content)
    paths.update(missing=str(folder / "missing.bin"), directory=str(folder), nul="full\0.bin")
    return paths


# An operation is (name, arguments, expected exception or None, message pattern or None).


@st.composite
def step_ops(draw, n_envs):
    dtype = draw(st.sampled_from(ARRAY_DTYPES))
    block = lambda shape: draw(arrays(dtype, shape))
    layouts = [
        "c",
        "fortran",
        "strided",
        "reversed",
        "wider",
        "unaligned",
        "list",
        "fewer_columns",
        "1d",
        "3d",
        "scalar",
        "unconvertible",
    ]
    layout = draw(st.sampled_from(layouts + ["fewer_rows"] * (n_envs > 0)))
    error, pattern = None, None
    if layout == "c":
        actions = block((n_envs, 8))
    elif layout == "fortran":
        actions = np.asfortranarray(block((n_envs, 8)))
    elif layout == "strided":
        actions = block((n_envs, 16))[:, ::2]
    elif layout == "reversed":
        actions = block((n_envs, 8))[::-1, ::-1]
    elif layout == "wider":
        actions = block((n_envs + draw(st.integers(0, 2)), 8 + draw(st.integers(1, 3))))
    elif layout == "unaligned":
        raw = np.zeros(n_envs * 32 + 1, np.uint8)
        actions = raw[1:].view(np.float32).reshape(n_envs, 8)
        actions[...] = draw(arrays(np.float32, (n_envs, 8), elements=FLOAT32S))
    elif layout == "list":
        actions = block((n_envs, 8)).tolist()
        if n_envs == 0:
            # An empty list is one-dimensional.
            error, pattern = ValueError, DIMENSIONS.format(1)
    elif layout == "fewer_rows":
        actions = block((draw(st.integers(0, n_envs - 1)), 8))
        error, pattern = ValueError, TOO_SMALL
    elif layout == "fewer_columns":
        actions = block((n_envs, draw(st.integers(0, 7))))
        error, pattern = ValueError, TOO_SMALL
    elif layout == "1d":
        actions = block((draw(st.integers(0, 16)),))
        error, pattern = ValueError, DIMENSIONS.format(1)
    elif layout == "3d":
        actions = block((n_envs, 8, 1))
        error, pattern = ValueError, DIMENSIONS.format(3)
    elif layout == "scalar":
        actions = draw(FLOAT32S)
        error, pattern = ValueError, DIMENSIONS.format(0)
    else:
        actions = draw(st.sampled_from(["north", [[1.0, 2.0], [3.0]], {"dx": 1.0}]))
        error, pattern = TypeError, MISMATCH.format("step")
    return ("step", (actions,), error, pattern)


@st.composite
def gravity_ops(draw, n_envs):
    dtype = draw(st.sampled_from(ARRAY_DTYPES))
    kind = draw(
        st.sampled_from(["none", "list", "array", "longer", "rows", "short", "scalar", "ragged"])
    )
    error, pattern = None, None
    if kind == "none":
        mask = None
    elif kind == "list":
        mask = draw(st.lists(st.booleans(), min_size=4, max_size=4))
    elif kind == "array":
        mask = draw(arrays(dtype, 4))
    elif kind == "longer":
        mask = draw(arrays(dtype, draw(st.integers(5, 8))))
    elif kind == "rows":
        mask = draw(arrays(dtype, (max(n_envs, 1), 4)))
    elif kind == "short":
        mask = draw(arrays(dtype, draw(st.integers(0, 3))))
        error, pattern = ValueError, SHORT_MASK
    elif kind == "scalar":
        mask = draw(st.one_of(st.booleans(), st.integers(-3, 3)))
        error, pattern = ValueError, SHORT_MASK
    else:
        mask = [[1, 0], [1]]
        error, pattern = ValueError, "inhomogeneous"

    def argument(good, bad):
        nonlocal error, pattern
        if draw(st.integers(0, 15)) == 0:
            error, pattern = TypeError, MISMATCH.format("get_gravity_attractions")
            return draw(bad)
        return draw(good)

    ints = lambda low, high: st.one_of(st.integers(low, high), st.sampled_from(INT32))
    not_int = st.sampled_from([1.5, "1", None, 2**31, -(2**31) - 1])
    flags = st.one_of(st.booleans(), st.none(), st.integers(-2, 2))
    not_flag = st.sampled_from(["yes", [True]])
    # Conversion failures are found before the mask is looked at, so they win.
    feature_type = argument(ints(-2, 18), not_int)
    pow_ = argument(st.integers(-3, 4), not_int)
    normalize = argument(flags, not_flag)
    local = argument(flags, not_flag)
    return ("gravity", (mask, feature_type, pow_, normalize, local), error, pattern)


@st.composite
def reset_single_ops(draw, n_envs):
    index = draw(
        st.one_of(
            st.integers(-3, n_envs + 2), st.sampled_from(INT32), st.sampled_from([1.0, "0", None])
        )
    )
    if not isinstance(index, int):
        return ("reset_single", (index,), TypeError, MISMATCH.format("reset_single"))
    if 0 <= index < n_envs:
        return ("reset_single", (index,), None, None)
    return ("reset_single", (index,), IndexError, r"^reset_single: env_idx out of range$")


@st.composite
def property_ops(draw):
    if draw(st.booleans()):
        good = st.one_of(st.booleans(), st.none(), st.integers(-3, 3), st.floats())
        bad = st.sampled_from(["yes", [True], b"1"])
        name = "reset_automatically"
    else:
        good = st.one_of(st.floats(), st.integers(-(10**6), 10**6))
        bad = st.sampled_from(["-1", None, [1.0]])
        name = "death_penalty"
    if draw(st.integers(0, 4)) == 0:
        return ("set", (name, draw(bad)), TypeError, r"incompatible function arguments")
    return ("set", (name, draw(good)), None, None)


@st.composite
def state_write_ops(draw, n_envs):
    region = REGIONS[draw(st.sampled_from(list(REGIONS)))]
    row = draw(st.integers(0, n_envs - 1))
    value = draw(FLOAT32S)
    if draw(st.booleans()):
        return ("fill", (row, region.start, region.stop, value), None, None)
    return ("write", (row, draw(st.integers(region.start, region.stop - 1)), value), None, None)


def operations(n_envs):
    plain = st.sampled_from(
        [("reset", (), None, None), ("sync_termination", (), None, None), ("read", (), None, None)]
    )
    choices = [
        step_ops(n_envs),
        step_ops(n_envs),
        gravity_ops(n_envs),
        reset_single_ops(n_envs),
        property_ops(),
        plain,
    ]
    if n_envs > 0:
        choices += [state_write_ops(n_envs), state_write_ops(n_envs)]
    return st.one_of(choices)


@st.composite
def programs(draw):
    n_envs = draw(st.integers(0, 6))
    construction = {
        "n_envs": n_envs,
        "seed": draw(st.one_of(st.sampled_from([-1, 0, *INT32]), st.integers(*INT32))),
        "map_paths": draw(st.lists(st.sampled_from(MAP_FILES), max_size=3)),
        "expected_map_paths": draw(st.lists(st.sampled_from(MAP_FILES), max_size=3)),
        "reset_automatically": draw(st.booleans()),
        "death_penalty": draw(FLOAT32S),
    }
    return construction, draw(st.lists(operations(n_envs), max_size=12))


def apply(env, name, args):
    if name == "step":
        return env.step(*args)
    if name == "gravity":
        mask, feature_type, pow_, normalize, local = args
        return env.get_gravity_attractions(mask, feature_type, pow_, normalize, local)
    if name == "reset_single":
        return env.reset_single(*args)
    if name == "set":
        return setattr(env, *args)
    if name == "write":
        row, index, value = args
        env.get_state()[row, index] = value
        return None
    if name == "fill":
        row, start, stop, value = args
        env.get_state()[row, start:stop] = value
        return None
    if name == "read":
        state = env.get_state()
        return (
            state.shape,
            state.strides,
            env.get_memory_view()[1],
            env.get_stride(),
            env.get_flat_map_size(),
            env.num_envs,
        )
    return getattr(env, name)()


def canonical(result):
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.flags.c_contiguous, result.tobytes())
    if isinstance(result, tuple):
        return tuple(canonical(r) for r in result)
    return result


def snapshot(env):
    return (
        env.get_state().tobytes(),
        env.reset_automatically,
        struct.pack("<d", env.death_penalty),
    )


def run(map_files, construction, ops, skip=()):
    """Outcome of every operation not in skip: its result or its error, and the state after."""
    arguments = dict(construction)
    for key in ("map_paths", "expected_map_paths"):
        arguments[key] = [map_files[name] for name in construction[key]]
    env = BatchedEnvironment(**arguments)
    outcomes = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for index, (name, args, _, _) in enumerate(ops):
            if index in skip:
                continue
            before = snapshot(env)
            try:
                outcome = ("ok", canonical(apply(env, name, args)))
            except Exception as error:
                # The first line holds the message; a mismatch adds reprs with addresses.
                outcome = ("error", type(error), str(error).split("\n")[0])
            outcomes[index] = (outcome, before, snapshot(env))
    return outcomes


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=programs())
def test_random_call_sequences(map_files, program):
    construction, ops = program
    first = run(map_files, construction, ops)

    refused = set()
    for index, (name, args, error, pattern) in enumerate(ops):
        (status, *detail), before, after = first[index]
        if error is None:
            assert status == "ok", (name, args, detail)
            continue
        assert status == "error" and detail[0] is error, (name, args, status, detail)
        assert re.search(pattern, detail[1]), detail[1]
        assert after == before, f"refused {name} changed the state"
        refused.add(index)

    assert run(map_files, construction, ops) == first
    without_refused = run(map_files, construction, ops, skip=refused)
    assert without_refused == {i: first[i] for i in first if i not in refused}
