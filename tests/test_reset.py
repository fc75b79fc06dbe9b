"""Episode reset: the generated map, map files, and reset, reset_single and sync_termination."""

import ctypes
import ctypes.util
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
from support.helpers import START_WINDOW

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("cosf", "sinf"):
    getattr(libm, _name).restype = ctypes.c_float
    getattr(libm, _name).argtypes = [ctypes.c_float]

START_CELLS = START_WINDOW.ravel()


def generated_map(env_idx):
    """The fallback map computed cell by cell with the platform's single-precision cos and sin."""
    f32 = np.float32
    a = f32(env_idx)
    b = a + a
    plane = np.empty(1024, np.float32)
    for k in range(1024):
        r, c = f32(k // 32), f32(k % 32)
        u = f32(libm.cosf(float(r * f32(0.3) + b)))
        w = f32(libm.sinf(float(c * f32(0.3) + a)))
        plane[k] = min(f32(1.0), max(f32(-1.0), (u + w) * f32(0.5)))
    return plane


def test_generated_map_bits():
    state = BatchedEnvironment(3).get_state()
    for i in range(3):
        assert state[i, TRUE_MAP].tobytes() == generated_map(i).tobytes()
    assert state[0, TRUE_MAP][0] == 0.5
    assert state[0, TRUE_MAP][1] == pytest.approx(0.6478, abs=1e-4)
    assert state[1, TRUE_MAP][0] == pytest.approx(0.2127, abs=1e-4)


def test_fresh_episode_without_map_files():
    state = BatchedEnvironment(2).get_state()
    for row in state:
        assert np.array_equal(row[EXPLORED_MASK], START_CELLS.astype(np.float32))
        assert np.all(row[EXPECTED_MAP] == 0.0)
        observed, true = row[OBSERVED_MAP], row[TRUE_MAP]
        assert observed[START_CELLS].tobytes() == true[START_CELLS].tobytes()
        assert np.all(observed[~START_CELLS] == 0.0)


def test_map_files_are_chosen_by_index(write_map):
    first = write_map(np.full(1024, 0.25))
    second = write_map(np.full(1024, -0.5))
    expected = write_map(np.arange(1024) / 1024)
    state = BatchedEnvironment(
        5, map_paths=[first, second], expected_map_paths=[expected]
    ).get_state()
    for i in range(5):
        assert np.all(state[i, TRUE_MAP] == (0.25 if i % 2 == 0 else -0.5))
        assert np.array_equal(state[i, EXPECTED_MAP], np.arange(1024, dtype=np.float32) / 1024)
        observed = state[i, OBSERVED_MAP]
        assert np.array_equal(observed[~START_CELLS], state[i, EXPECTED_MAP][~START_CELLS])
        assert np.array_equal(observed[START_CELLS], state[i, TRUE_MAP][START_CELLS])


def plane_from_bytes(data):
    plane = np.zeros(4096, np.uint8)
    plane[: min(len(data), 4096)] = np.frombuffer(data[:4096], np.uint8)
    return plane.view("<f4")


@pytest.mark.parametrize(
    "content",
    [
        b"",
        np.arange(25, dtype="<f4").tobytes(),  # 100 bytes fill 25 cells
        np.arange(1250, dtype="<f4").tobytes(),  # 5000 bytes: the first 4096 count
        bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66]),  # a partial last float keeps zero high bytes
    ],
    ids=["empty", "100-bytes", "5000-bytes", "6-bytes"],
)
def test_map_file_lengths(write_map, content):
    path = write_map(content)
    state = BatchedEnvironment(1, map_paths=[path], expected_map_paths=[path]).get_state()
    expected = plane_from_bytes(content)
    assert state[0, TRUE_MAP].tobytes() == expected.tobytes()
    assert state[0, EXPECTED_MAP].tobytes() == expected.tobytes()


def test_raw_values_are_stored_unchecked(write_map):
    values = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-45, 3e38] * 171, "<f4")[:1024]
    state = BatchedEnvironment(1, map_paths=[write_map(values)]).get_state()
    assert state[0, TRUE_MAP].tobytes() == values.tobytes()


@pytest.mark.parametrize(
    "bad_path",
    ["does-not-exist.bin", "", "dir/../../nope/x.bin", "maps/a.bin\0../../etc/passwd"],
    ids=["missing", "empty-string", "missing-dir", "embedded-nul"],
)
def test_unopenable_true_map_gives_the_generated_map(tmp_path, monkeypatch, bad_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "maps").mkdir()
    (tmp_path / "maps" / "a.bin").write_bytes(np.full(1024, 0.9, "<f4").tobytes())
    state = BatchedEnvironment(2, map_paths=[bad_path], expected_map_paths=[bad_path]).get_state()
    for i in range(2):
        assert state[i, TRUE_MAP].tobytes() == generated_map(i).tobytes()
        assert np.all(state[i, EXPECTED_MAP] == 0.0)


def test_relative_paths_resolve_at_each_reset(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "m.bin").write_bytes(np.full(1024, 0.1, "<f4").tobytes())
    (tmp_path / "b" / "m.bin").write_bytes(np.full(1024, 0.2, "<f4").tobytes())
    monkeypatch.chdir(tmp_path / "a")
    env = BatchedEnvironment(1, map_paths=["m.bin"])
    assert np.all(env.get_state()[0, TRUE_MAP] == np.float32(0.1))
    monkeypatch.chdir(tmp_path / "b")
    env.reset()
    assert np.all(env.get_state()[0, TRUE_MAP] == np.float32(0.2))


def test_map_files_are_read_only_and_left_alone(write_map, tmp_path):
    path = write_map(np.full(1024, 0.5))
    os.chmod(path, 0o444)
    before = os.stat(path)
    entries = sorted(os.listdir(tmp_path))
    env = BatchedEnvironment(3, map_paths=[path, str(tmp_path / "missing.bin")])
    env.reset()
    assert np.all(env.get_state()[0, TRUE_MAP] == 0.5)
    after = os.stat(path)
    assert (after.st_mode, after.st_size, after.st_mtime_ns) == (
        before.st_mode,
        before.st_size,
        before.st_mtime_ns,
    )
    assert sorted(os.listdir(tmp_path)) == entries


def test_files_are_read_anew_at_every_reset(write_map):
    path = write_map(np.full(1024, 0.5))
    env = BatchedEnvironment(1, map_paths=[path])
    write_map(np.full(1024, -0.5), name=os.path.basename(path))
    assert np.all(env.get_state()[0, TRUE_MAP] == 0.5)
    env.reset_single(0)
    assert np.all(env.get_state()[0, TRUE_MAP] == -0.5)


def scramble(state):
    rng = np.random.default_rng(0)
    state[:] = rng.standard_normal(state.shape, dtype=np.float32)


RESET_CHECK = """
import sys
import numpy as np
from _core_global import BatchedEnvironment

n_envs = int(sys.argv[1])
env = BatchedEnvironment(n_envs, seed=5)
state = env.get_state()
fresh = state.copy()
for _ in range(2):
    state[:] = np.random.default_rng(0).standard_normal(state.shape, dtype=np.float32)
    env.reset()
    assert state.tobytes() == fresh.tobytes()
state[:] = np.random.default_rng(1).standard_normal(state.shape, dtype=np.float32)
for i in range(n_envs):
    env.reset_single(i)
assert state.tobytes() == fresh.tobytes()
"""


# With one thread, 300 environments (9.8 MB) are more than stay cached, so reset() streams the
# blocks to memory; with three, each share stays cached and reset() writes them in place.
@pytest.mark.parametrize("n_envs, threads", [(3, "1"), (300, "1"), (300, "3")])
def test_reset_restores_every_region(n_envs, threads):
    subprocess.run(
        [sys.executable, "-c", RESET_CHECK, str(n_envs)],
        env={**os.environ, "OMP_NUM_THREADS": threads},
        check=True,
    )


def test_reset_single_touches_only_its_environment():
    env = BatchedEnvironment(4)
    fresh = env.get_state().copy()
    scramble(env.get_state())
    scrambled = env.get_state().copy()
    env.reset_single(2)
    state = env.get_state()
    assert state[2].tobytes() == fresh[2].tobytes()
    for i in (0, 1, 3):
        assert state[i].tobytes() == scrambled[i].tobytes()
    assert np.all(state[2, AGENT_POSITIONS] == 16.0) and np.all(state[2, AGENT_ALIVE] == 1.0)
    assert np.all(state[2, AGENT_TRACES] == 0.0)


@pytest.mark.parametrize("index", [-1, 3, 2**31 - 1, -(2**31)])
def test_reset_single_out_of_range(index):
    env = BatchedEnvironment(3)
    scramble(env.get_state())
    before = env.get_state().copy()
    with pytest.raises(IndexError, match="^reset_single: env_idx out of range$"):
        env.reset_single(index)
    assert env.get_state().tobytes() == before.tobytes()


def test_sync_termination_leaves_the_state_alone():
    env = BatchedEnvironment(3)
    scramble(env.get_state())
    before = env.get_state().copy()
    env.sync_termination()
    assert env.get_state().tobytes() == before.tobytes()
