"""What the benches say about the machine they ran on: its CPU, its cores, and the parallel
compute it delivers right now, which on a shared machine may be far less than its cores."""

import os
import platform
import subprocess

CAPACITY_TOOL = os.environ.get("PARALLEL_CAPACITY", "/work/shared/tools/parallel-capacity")


def cores():
    """The cores this process may run on (what OpenMP uses by default)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def cpu_name():
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        return next(
            line.split(":", 1)[1].strip()
            for line in lscpu.splitlines()
            if line.startswith("Model name")
        )
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def parallel_capacity():
    """The capacity tool's figure, e.g. "7.6 x on 15 threads", or why there is none."""
    try:
        result = subprocess.run([CAPACITY_TOOL], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        return f"not measured ({error})"
    last = result.stdout.strip().splitlines()[-1:] or ["no output"]
    return last[0].removeprefix("parallel capacity: ")
