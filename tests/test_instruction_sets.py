"""The vector paths of the kernels: SCOUTGRID_ISA forces one, a path the CPU lacks (or a name
that is none) fails the import with its reason, `python -m scoutgrid info` reports the path,
every path this CPU runs gives the bits of the baseline path, and the 16-lane layout of the
AVX-512 path does too on any CPU (tests/native/sixteen_lanes_check.cpp, built by `make test`)."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from scoutgrid import _platform

HERE = Path(__file__).resolve().parent
SIXTEEN_LANES_CHECK = Path(sys.prefix) / "reference-build" / "scoutgrid_sixteen_lanes_check"
ALL_PATHS = ("baseline", "avx2", "avx512")
SUPPORTED = _platform.supported_instruction_sets()


def run_python(args, isa=None):
    env = dict(os.environ)
    env.pop("SCOUTGRID_ISA", None)
    if isa is not None:
        env["SCOUTGRID_ISA"] = isa
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env)


def test_paths_are_listed_narrowest_first():
    assert SUPPORTED[0] == "baseline"
    assert [p for p in ALL_PATHS if p in SUPPORTED] == SUPPORTED
    assert _platform.default_threads() >= 1


def test_widest_supported_path_is_the_default():
    assert _platform.instruction_set() == SUPPORTED[-1] or "SCOUTGRID_ISA" in os.environ
    probe = run_python(
        ["-c", "from scoutgrid import _platform; print(_platform.instruction_set())"]
    )
    assert probe.stdout.strip() == SUPPORTED[-1]


@pytest.mark.parametrize("isa", SUPPORTED)
def test_forced_path_is_used(isa):
    probe = run_python(
        [
            "-c",
            "import _core_global; from scoutgrid import _platform; "
            "print(_platform.instruction_set())",
        ],
        isa,
    )
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.strip() == isa


@pytest.mark.parametrize(
    "isa, reason",
    [
        ("sse9", "unknown instruction set (expected baseline, avx2 or avx512)"),
        ("AVX2", "unknown instruction set"),
    ]
    + [(isa, "this CPU does not support it") for isa in ALL_PATHS if isa not in SUPPORTED],
)
def test_refused_path_fails_the_import(isa, reason):
    probe = run_python(["-c", "import scoutgrid"], isa)
    assert probe.returncode != 0
    assert "ImportError" in probe.stderr
    assert f"SCOUTGRID_ISA={isa}: {reason}" in probe.stderr


def test_info_names_version_path_features_and_threads():
    probe = run_python(["-m", "scoutgrid", "info"], SUPPORTED[0])
    assert probe.returncode == 0, probe.stderr
    lines = probe.stdout.splitlines()
    assert lines[0].startswith("scoutgrid ")
    assert lines[1].startswith(f"vector path: {SUPPORTED[0]} (this CPU supports: ")
    assert lines[2].startswith("CPU features: ")
    assert lines[3] == f"default threads: {_platform.default_threads()}"


@pytest.fixture(scope="module")
def path_results(tmp_path_factory):
    out = {}
    for isa in SUPPORTED:
        path = tmp_path_factory.mktemp(isa) / "results.npz"
        run = run_python([str(HERE / "support" / "isa_runs.py"), str(path)], isa)
        assert run.returncode == 0, run.stderr
        with np.load(path) as arrays:
            out[isa] = {key: arrays[key] for key in arrays.files}
    return out


def same_bits(a, b):
    """Equal arrays, float32 compared by their bits."""
    if a.dtype != np.float32:
        return np.array_equal(a, b)
    return np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("isa", [p for p in SUPPORTED if p != "baseline"])
def test_every_path_gives_the_baseline_bits(path_results, isa):
    baseline, wide = path_results["baseline"], path_results[isa]
    assert str(wide["instruction_set"]) == isa
    assert wide.keys() == baseline.keys()
    differing = [
        key
        for key in baseline
        if key != "instruction_set" and not same_bits(baseline[key], wide[key])
    ]
    assert differing == []


def test_the_sixteen_lane_layout_gives_the_baseline_bits_on_any_cpu():
    if not SIXTEEN_LANES_CHECK.exists():
        pytest.fail(f"{SIXTEEN_LANES_CHECK} is missing: `make test` builds it")
    run = subprocess.run([str(SIXTEEN_LANES_CHECK)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
