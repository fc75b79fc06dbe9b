"""Batch sizes that reach each path of the core's loops over environments, from the thresholds in
its headers: serial (too few environments for two threads), parallel (every thread, no
read-ahead) and read-ahead (enough environments per thread to fetch ahead). Each parallel size is
one short of the next multiple of the thread count, so the static schedule splits it unevenly."""

import re
from pathlib import Path

ENV = Path(__file__).resolve().parents[2] / "env"


def core_constant(header, name):
    match = re.search(rf"\b{name}\s*=\s*(\d+)\s*;", (ENV / header).read_text())
    if match is None:
        raise LookupError(f"{name} is not defined in env/{header}")
    return int(match.group(1))


MIN_ENVS_PER_THREAD = core_constant("parallel_envs.hpp", "MIN_ENVS_PER_THREAD")
READ_AHEAD_MIN_ENVS_PER_THREAD = core_constant("read_ahead.hpp", "READ_AHEAD_MIN_ENVS_PER_THREAD")


def serial_batch():
    return 2 * MIN_ENVS_PER_THREAD - 1


def parallel_batch(threads):
    return MIN_ENVS_PER_THREAD * threads + threads - 1


def read_ahead_batch(threads):
    return READ_AHEAD_MIN_ENVS_PER_THREAD * threads + threads - 1
