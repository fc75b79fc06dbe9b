"""Runs a few scenarios and saves every result array to the .npz file named on the command line:
tests/test_instruction_sets.py runs this under each vector path (SCOUTGRID_ISA) and compares
the arrays bit for bit. The states hold dense and sparse planes, agents inside, on the edge of
and outside the map, dead agents and half-explored masks, so that every kernel takes both its
listed and its every-cell form.
"""

import sys

import numpy as np

from _core_global import BatchedEnvironment
from scoutgrid import _maps, _platform, layout, maps

N_ENVS = 37
POWS = (-1, 0, 1, 2, 3, 200)
SLICES = {
    name: slice(offset, offset + size)
    for name, offset, size in (
        ("expected", layout.EXPECTED_MAP_OFFSET, layout.FLAT_MAP_SIZE),
        ("true", layout.TRUE_MAP_OFFSET, layout.FLAT_MAP_SIZE),
        ("observed", layout.OBSERVED_MAP_OFFSET, layout.FLAT_MAP_SIZE),
        ("explored", layout.EXPLORED_MASK_OFFSET, layout.FLAT_MAP_SIZE),
        ("positions", layout.AGENT_POSITIONS_OFFSET, 2 * layout.NUM_AGENTS),
        ("traces", layout.AGENT_TRACES_OFFSET, layout.NUM_AGENTS * layout.FLAT_MAP_SIZE),
        ("alive", layout.AGENT_ALIVE_OFFSET, layout.NUM_AGENTS),
    )
}


def random_state(env, seed, density):
    """Planes whose cells are non-zero with the given probability, anywhere positions."""
    rng = np.random.default_rng(seed)
    state = env.get_state()
    for name in ("expected", "true", "observed", "traces"):
        part = state[:, SLICES[name]]
        values = rng.uniform(-0.5, 1.5, part.shape).astype(np.float32)
        part[...] = np.where(rng.random(part.shape) < density, values, 0.0)
    explored = state[:, SLICES["explored"]]
    explored[...] = (rng.random(explored.shape) > density).astype(np.float32)
    state[:, SLICES["positions"]] = rng.uniform(-4.0, 36.0, (N_ENVS, 8)).astype(np.float32)
    state[:, SLICES["alive"]] = (rng.random((N_ENVS, 4)) < 0.8).astype(np.float32)


def results(env, prefix, out):
    for feature in range(-1, 18):
        for pow_ in POWS:
            for local in (False, True):
                for normalize in (False, True):
                    key = f"{prefix}/f{feature}/p{pow_}/l{int(local)}/n{int(normalize)}"
                    out[key] = env.get_gravity_attractions(
                        feature_type=feature, pow=pow_, normalize=normalize, local=local
                    )


def main(path):
    out = {"instruction_set": np.array(_platform.instruction_set())}
    for density in (0.05, 0.5, 0.95):
        env = BatchedEnvironment(N_ENVS, seed=7)
        random_state(env, seed=int(density * 100), density=density)
        results(env, f"random{density}", out)
    env = BatchedEnvironment(N_ENVS, seed=11)
    rng = np.random.default_rng(3)
    for step in range(24):
        rewards, dones = env.step(rng.uniform(-1, 1, (N_ENVS, 8)).astype(np.float32))
        out[f"played/rewards{step}"] = rewards
        out[f"played/dones{step}"] = dones
    out["played/state"] = env.get_state().copy()
    results(env, "played", out)
    # Maps, whose blur has a path of its own: widths whose weights reach a few cells and all 32.
    map_seeds = np.arange(40, dtype=np.uint64)
    for family in maps.FAMILIES:
        out[f"maps/{family}"] = _maps.generate_each(family, map_seeds)
    for scale in (0.5, 3.0, 40.0):
        params = {"scale": scale}
        out[f"maps/hazard_field/scale{scale}"] = _maps.generate_each(
            "hazard_field", map_seeds, params
        )
    np.savez(path, **out)


if __name__ == "__main__":
    main(sys.argv[1])
