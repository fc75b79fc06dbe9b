"""Two reference policies, each a callable that maps an environment to its next actions.

Both return a float32 array of shape (num_envs, 8): columns 2k and 2k + 1 are the (dx, dy)
action of agent k, for every environment at once.
"""

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.feature_types import FeatureType

# Tuned on the generated maps: a strong hazard push keeps most agents alive at the cost of
# leaving hazardous regions unexplored; a weak wall push still lets agents reveal the border.
FRONTIER_WEIGHT = 1.0
FAR_FRONTIER_WEIGHT = 0.4
WALL_WEIGHT = 0.1
HAZARD_WEIGHT = 4.0
HEADING_WEIGHT = 0.1

# Unit vectors on the four diagonals, one per agent.
_angles = np.pi / 4 + np.pi / 2 * np.arange(layout.NUM_AGENTS)
AGENT_HEADINGS = np.stack([np.cos(_angles), np.sin(_angles)], axis=-1).astype(np.float32)


class RandomPolicy:
    """Actions drawn uniformly from [-1, 1]² for every agent, from a seeded generator."""

    def __init__(self, seed: int = 0) -> None:
        self.rng = np.random.default_rng(seed)

    def __call__(self, env: BatchedEnvironment) -> NDArray[np.float32]:
        return self.rng.uniform(-1.0, 1.0, (env.num_envs, 2 * layout.NUM_AGENTS)).astype(np.float32)


class FrontierPolicy:
    """Heads for the agent's own share of the unexplored map, keeping clear of walls and hazards.

    The direction is a weighted sum of the environment's gravity features: the pull of the
    unexplored cells nearer to this agent than to any other live agent (capped at length 1, plus
    a little of its direction at unit length, so that a few cells left far away still draw the
    agent), the local push of the border walls, and the local push of the hazardous cells of the
    observed map (positive values, which destroy agents). A small fixed heading per agent splits
    the four agents up, since at the start they stand on the same spot and every feature pulls
    them alike.
    """

    def __call__(self, env: BatchedEnvironment) -> NDArray[np.float32]:
        share = env.get_gravity_attractions(feature_type=FeatureType.FRONTIER)
        walls = env.get_gravity_attractions(feature_type=FeatureType.WALL_REPULSION, local=True)
        hazards = env.get_gravity_attractions(feature_type=FeatureType.OBSERVED_MAP, local=True)
        length = np.linalg.norm(share, axis=-1, keepdims=True)
        capped = share / np.maximum(length, 1.0)
        unit = np.divide(share, length, out=np.zeros_like(share), where=length > 0)
        direction = FRONTIER_WEIGHT * capped + FAR_FRONTIER_WEIGHT * unit + WALL_WEIGHT * walls
        direction += HEADING_WEIGHT * AGENT_HEADINGS - HAZARD_WEIGHT * hazards
        actions: NDArray[np.float32] = direction.astype(np.float32, copy=False)
        return actions.reshape(env.num_envs, 2 * layout.NUM_AGENTS)
