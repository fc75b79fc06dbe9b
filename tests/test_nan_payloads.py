"""A NaN that a caller writes into the state comes out of every feature as the one quiet NaN
(0x7fc00000), whatever its payload and sign, so that every vector path and thread count gives
the same bits; the observations built from such features agree bit for bit as well."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from _core_global import BatchedEnvironment
from scoutgrid import _platform
from support.nan_runs import N_ENVS, nan_state, outputs

HERE = Path(__file__).resolve().parent
ONE_NAN = 0x7FC00000
PATHS = _platform.supported_instruction_sets()
THREADS = sorted({1, 3, len(os.sched_getaffinity(0))})


@pytest.fixture(scope="module")
def results():
    env = BatchedEnvironment(N_ENVS, seed=3)
    nan_state(env)
    return outputs(env)


def test_the_state_brings_nans_into_every_kind_of_feature(results):
    # Planes, traces, the frontier's explored mask and positions each carry NaNs in.
    for feature in (1, 8, 11, 12, 15, 6, 14):
        for local in (0, 1):
            assert np.isnan(results[f"f{feature}/p2/l{local}/n0"]).any(), (feature, local)


def test_every_feature_nan_is_the_one_quiet_nan(results):
    for key, array in results.items():
        if key.startswith("f"):
            bits = array.view(np.uint32)[np.isnan(array)]
            assert (bits == ONE_NAN).all(), (key, sorted({hex(b) for b in bits}))


def run_nan_states(folder, isa, threads):
    path = folder / f"{isa}-{threads}.npz"
    env = {k: v for k, v in os.environ.items() if k != "SCOUTGRID_ISA"}
    env.update(SCOUTGRID_ISA=isa, OMP_NUM_THREADS=str(threads))
    run = subprocess.run(
        [sys.executable, str(HERE / "support" / "nan_runs.py"), str(path)],
        capture_output=True,
        text=True,
        env=env,
    )
    assert run.returncode == 0, run.stderr
    with np.load(path) as arrays:
        return {key: arrays[key] for key in arrays.files}


@pytest.fixture(scope="module")
def narrowest_path_on_one_thread(tmp_path_factory):
    return run_nan_states(tmp_path_factory.mktemp("nan"), PATHS[0], 1)


@pytest.mark.parametrize(
    "isa, threads",
    [(isa, t) for isa in PATHS for t in THREADS if (isa, t) != (PATHS[0], 1)],
)
def test_every_path_and_thread_count_gives_the_same_bits(
    narrowest_path_on_one_thread, tmp_path, isa, threads
):
    first = narrowest_path_on_one_thread
    other = run_nan_states(tmp_path, isa, threads)
    assert str(other["instruction_set"]) == isa
    differing = [
        key
        for key in first
        if key != "instruction_set"
        and not np.array_equal(first[key].view(np.uint32), other[key].view(np.uint32))
    ]
    assert differing == []
