"""States full of NaNs of many payloads and both signs, and every feature and observation of
them: tests/test_nan_payloads.py runs this under each vector path (SCOUTGRID_ISA) and thread
count (OMP_NUM_THREADS), saving the arrays to the .npz file named on the command line, and
compares them bit for bit; it also imports nan_state and outputs to check the NaNs themselves.
"""

import sys

import numpy as np

from _core_global import BatchedEnvironment
from scoutgrid import _platform, layout
from scoutgrid._observe import build_observations

# Enough environments per thread on one thread for the local features to read ahead.
N_ENVS = 41
POWS = (-1, 0, 1, 2, 3)
# Quiet and signalling NaNs, positive and negative, with and without payload bits.
QUIET_NANS = [0x7FC00000, 0xFFC00000, 0x7FC00001, 0xFFC12345]
SIGNALLING_NANS = [0x7F800001, 0xFF800001, 0x7FBFFFFF, 0xFFBFFFFF]
NAN_BITS = np.array([*QUIET_NANS, *SIGNALLING_NANS, 0x7FFFFFFF, 0xFFFFFFFF], np.uint32)
REGIONS = {
    "expected_map": (layout.EXPECTED_MAP_OFFSET, layout.FLAT_MAP_SIZE),
    "true_map": (layout.TRUE_MAP_OFFSET, layout.FLAT_MAP_SIZE),
    "observed_map": (layout.OBSERVED_MAP_OFFSET, layout.FLAT_MAP_SIZE),
    "explored_mask": (layout.EXPLORED_MASK_OFFSET, layout.FLAT_MAP_SIZE),
    "agent_traces": (layout.AGENT_TRACES_OFFSET, layout.NUM_AGENTS * layout.FLAT_MAP_SIZE),
}


def nan_state(env, seed=5):
    """Dense and sparse planes and traces strewn with NaNs of every kind, agents spread over
    the map, some of them at a NaN position and some dead."""
    rng = np.random.default_rng(seed)
    state = env.get_state()
    n = state.shape[0]
    for name, (offset, size) in REGIONS.items():
        part = state[:, offset : offset + size]
        if name == "explored_mask":
            part[...] = rng.random(part.shape) < rng.uniform(0.1, 0.9, (n, 1))
        else:
            values = rng.uniform(-0.5, 1.5, part.shape)
            part[...] = np.where(rng.random(part.shape) < rng.uniform(0.1, 0.95, (n, 1)), values, 0)
        chosen = rng.random(part.shape) < 0.01
        part.view(np.uint32)[chosen] = rng.choice(NAN_BITS, chosen.sum())
    positions = state[:, layout.AGENT_POSITIONS_OFFSET : layout.AGENT_POSITIONS_OFFSET + 8]
    positions[...] = rng.uniform(-2.0, 34.0, positions.shape)
    chosen = rng.random(positions.shape) < 0.1
    positions.view(np.uint32)[chosen] = rng.choice(NAN_BITS, chosen.sum())
    alive = state[:, layout.AGENT_ALIVE_OFFSET : layout.AGENT_ALIVE_OFFSET + 4]
    alive[...] = rng.random(alive.shape) < 0.8


def outputs(env):
    """Every feature type (and two outside the table) at several pow values, whole map and
    local, normalised or not, and the observations built from the frontier and agent pulls."""
    out = {}
    for feature in range(-1, 18):
        for pow_ in POWS:
            for local in (False, True):
                for normalize in (False, True):
                    out[f"f{feature}/p{pow_}/l{int(local)}/n{int(normalize)}"] = (
                        env.get_gravity_attractions(
                            feature_type=feature, pow=pow_, normalize=normalize, local=local
                        )
                    )
    state = env.get_state()
    grid = np.empty((len(state) * layout.NUM_AGENTS, 3, 11, 11), np.float32)
    features = np.empty((len(state) * layout.NUM_AGENTS, 11), np.float32)
    build_observations(state, out["f15/p2/l0/n1"], out["f6/p2/l0/n1"], grid, features)
    out["observation/grid"] = grid
    out["observation/features"] = features
    return out


def main(path):
    env = BatchedEnvironment(N_ENVS, seed=3)
    nan_state(env)
    np.savez(path, instruction_set=np.array(_platform.instruction_set()), **outputs(env))


if __name__ == "__main__":
    main(sys.argv[1])
