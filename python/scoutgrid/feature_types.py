"""The seventeen values of ``feature_type`` that ``get_gravity_attractions`` takes, by name."""

from enum import IntEnum


class FeatureType(IntEnum):
    """What pulls an agent; values within each group of synonyms give identical results."""

    EXPECTED_MAP = 0  # cells of the expected map, weighted by value
    TRUE_MAP = 1  # cells of the true map, weighted by value
    OBSERVED_MAP = 2  # cells of the observed map, weighted by value
    EXPLORED = 3  # explored cells
    EXPLORED_ALT = 4
    EXPLORED_ALT2 = 5
    AGENTS = 6  # the other three agents, dead or alive
    AGENTS_ALT = 7
    UNEXPLORED = 8  # unexplored cells
    UNEXPLORED_ALT = 9
    UNEXPLORED_ALT2 = 10
    OWN_TRACE = 11  # the agent's own trace
    OWN_TRACE_INVERTED = 12  # 1 - the agent's own trace
    WALL_REPULSION = 13  # the border walls, pushing away
    WALL_ATTRACTION = 14  # the border walls, pulling
    FRONTIER = 15  # unexplored cells no other live agent is strictly nearer to
    FRONTIER_ALT = 16
