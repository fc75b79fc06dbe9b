"""The core agrees bit for bit with its plain reference (env/reference) on every batch path, thread
count and instruction-set path.

tests/native/reference_check.cpp, built by `make test` into the virtual environment, drives the
core's static library and the reference through the same calls on random and hostile states and
compares every state, output, flag, count and generator after each call. It sizes its batch from
the core's own thresholds and the thread count it is given, for one of three paths: serial (too
few environments for two threads), parallel and read-ahead (enough environments per thread to
fetch ahead). SCOUTGRID_ISA forces the kernels' path; only the paths this CPU can run are asked
for.
"""

import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(sys.prefix) / "reference-build" / "scoutgrid_reference_check"
ALL_THREADS = len(os.sched_getaffinity(0))
BATCH_PATHS = ("serial", "parallel", "read-ahead")
UNREACHABLE = 77
# The sanitized build runs several times slower; the largest batches still end in minutes.
TIMEOUT_SECONDS = 1800


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.partition(":")[2].split())
    return set()


def isa_paths():
    """The kernel paths this CPU can run: the portable one always, the wide ones on x86-64."""
    paths = ["baseline"]
    if platform.machine() in ("x86_64", "AMD64"):
        flags = cpu_flags()
        if "avx2" in flags:
            paths.append("avx2")
        if "avx512f" in flags:
            paths.append("avx512")
    return paths


def cases():
    for threads in sorted({1, 3, ALL_THREADS}):
        for path in BATCH_PATHS:
            for isa in isa_paths():
                marks = []
                if threads == 1 and path == "parallel":
                    marks.append(pytest.mark.skip(reason="one thread runs every batch serially"))
                yield pytest.param(threads, path, isa, id=f"{threads}t-{path}-{isa}", marks=marks)


@pytest.mark.parametrize(("threads", "path", "isa"), list(cases()))
def test_core_agrees_with_the_reference(threads, path, isa):
    if not CHECK.exists():
        pytest.fail(f"{CHECK} is missing: `make test` builds it")
    environment = {**os.environ, "OMP_NUM_THREADS": str(threads), "SCOUTGRID_ISA": isa}
    result = subprocess.run(
        [str(CHECK), path],
        env=environment,
        capture_output=True,
        text=True,
        timeout=TIMEOUT_SECONDS,
    )
    if result.returncode == UNREACHABLE:
        pytest.skip(result.stdout.strip())
    assert result.returncode == 0, result.stdout + result.stderr
