"""Helpers that several test files share: state planes, placing agents, the start window, the
hazard draws a generator will make, and scripts loaded from their files."""

import importlib.util

import numpy as np

from conftest import AGENT_ALIVE, AGENT_POSITIONS, AGENT_TRACES, TRUE_MAP

# The 7 x 7 cells around the centre cell (16, 16) that every reset reveals.
START_ROWS = START_COLUMNS = slice(13, 20)
START_WINDOW = np.zeros((32, 32), bool)
START_WINDOW[START_ROWS, START_COLUMNS] = True


def plane(row, region):
    """A writable 32 x 32 view of one plane of a state row."""
    return row[region].reshape(32, 32)


def traces(row):
    """A writable (4, 32, 32) view of the agents' trace planes of a state row."""
    return row[AGENT_TRACES].reshape(4, 32, 32)


def place(row, positions, alive=None):
    """Puts the four agents of a state row at `positions`, and sets their alive flags if given."""
    row[AGENT_POSITIONS] = np.asarray(positions, np.float32).ravel()
    if alive is not None:
        row[AGENT_ALIVE] = alive


def hazard_bits(env, steps=8):
    """Per environment, which agent died in each of `steps` steps on cells of 0.5.

    With every agent alive on cells of 0.5, agent k dies exactly when its draw's 32-bit word is
    below 2**31, so the deaths spell out the next words of each generator's stream.
    """
    state = env.get_state()
    deaths = []
    for _ in range(steps):
        state[:, TRUE_MAP] = 0.5
        state[:, AGENT_ALIVE] = 1.0
        env.step(np.zeros((env.num_envs, 8), np.float32))
        deaths.append(state[:, AGENT_ALIVE] < 0.5)
    return np.stack(deaths, axis=1).reshape(env.num_envs, -1)


def stream_bits(seed, skip, count=32):
    """The deaths hazard_bits sees from a generator that has already made `skip` draws."""
    return np.random.RandomState(seed)._bit_generator.random_raw(skip + count)[skip:] < 2**31


def load_script(name, path):
    """The Python file at ``path`` (a script outside the package) imported as module ``name``."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
