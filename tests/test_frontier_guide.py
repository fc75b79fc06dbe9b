"""The trainer's frontier guide and coarse map, from packed rows, against plain per-cell twins.

The trainer (examples/ppo.py) needs JAX, which only the trainer's own environment has
(`make train-test`); elsewhere these tests are skipped.
"""

import collections
import pathlib

import numpy as np
import pytest

from support.helpers import load_script

pytest.importorskip("jax")
pytest.importorskip("optax")

import jax.numpy as jnp

TRAINER = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ppo.py"
SIDE = 32


@pytest.fixture(scope="module")
def ppo():
    return load_script("ppo", TRAINER)


def plain_distances(explored: np.ndarray, values: np.ndarray, far: int) -> np.ndarray:
    """Breadth-first search, one cell at a time, from the cells that are unexplored or
    passable (explored, value 0 or less) with an unexplored cell within three rows and
    columns, through the passable cells, to any of the eight neighbours."""
    passable = explored & (values <= 0)
    distance = np.full((SIDE, SIDE), far)
    queue = collections.deque()
    for x, y in zip(*np.nonzero(passable | ~explored)):
        if not explored[max(x - 3, 0) : x + 4, max(y - 3, 0) : y + 4].all():
            distance[x, y] = 0
            queue.append((x, y))
    while queue:
        x, y = queue.popleft()
        for a in range(max(x - 1, 0), min(x + 2, SIDE)):
            for b in range(max(y - 1, 0), min(y + 2, SIDE)):
                if passable[a, b] and distance[a, b] > distance[x, y] + 1:
                    distance[a, b] = distance[x, y] + 1
                    queue.append((a, b))
    return distance


def guide_distances(ppo, explored, values, cells):
    """The trainer's distances for (worlds, 32, 32) maps and (worlds * 4, 2) agent cells."""
    passable = explored & (values <= 0)
    args = (ppo.packed_rows(explored), ppo.packed_rows(passable), jnp.asarray(cells))
    return np.asarray(ppo.frontier_distances(*args))


def random_worlds(seed: int, worlds: int = 6):
    """Walls, hazards and open ground, explored in a blob around the centre, with the agents
    anywhere, the map's corners and edges among them."""
    rng = np.random.default_rng(seed)
    values = rng.choice([-0.5, 0.0, 0.3, 1.0], p=[0.2, 0.5, 0.1, 0.2], size=(worlds, SIDE, SIDE))
    x, y = np.mgrid[:SIDE, :SIDE]
    radius = rng.uniform(6, 30, size=(worlds, 1, 1))
    explored = (x - 16) ** 2 + (y - 16) ** 2 < radius**2
    explored |= rng.random((worlds, SIDE, SIDE)) < 0.3
    cells = rng.integers(0, SIDE, size=(worlds * 4, 2))
    cells[:4] = [[0, 0], [0, SIDE - 1], [SIDE - 1, 0], [SIDE - 1, 17]]
    return explored, values.astype(np.float32), cells


@pytest.mark.parametrize("seed", range(4))
def test_distances_match_a_plain_search_at_every_agent_and_neighbour(ppo, seed):
    explored, values, cells = random_worlds(seed)
    got = guide_distances(ppo, explored, values, cells)
    for entry, (x, y) in enumerate(cells):
        plain = plain_distances(explored[entry // 4], values[entry // 4], ppo.FAR)
        expected = [
            plain[x + dx, y + dy] if 0 <= x + dx < SIDE and 0 <= y + dy < SIDE else ppo.FAR
            for dx, dy in ppo.QUERY_OFFSETS
        ]
        assert got[entry].tolist() == expected, (entry, x, y)


def corridor_world():
    """One explored world of walls with an open corridor along row 5 from column 2 to 20; the
    only unexplored cell, (8, 20), lies inside the wall, in view from columns 17 to 20 of the
    corridor."""
    values = np.ones((1, SIDE, SIDE), np.float32)
    values[0, 5, 2:21] = 0.0
    explored = np.ones((1, SIDE, SIDE), bool)
    explored[0, 8, 20] = False
    return explored, values


def test_the_guide_leads_along_the_corridor_and_not_through_walls_or_hazards(ppo):
    explored, values = corridor_world()
    # Agents at (5, 15); at (5, 4), beyond the hazard that comes second; at (20, 20), inside
    # the wall; and at (5, 19), with the unexplored cell in view.
    cells = np.array([[5, 15], [5, 4], [20, 20], [5, 19]])
    for with_hazard in (False, True):
        if with_hazard:
            values[0, 5, 10] = 0.4
        distance = guide_distances(ppo, explored, values, cells)
        assert distance[0, 0] == 2 and distance[3, 0] == 0
        assert distance[1, 0] == (ppo.FAR if with_hazard else 13)
        assert (distance[2] == ppo.FAR).all()
    packed = [ppo.packed_rows(cells) for cells in (explored, explored & (values <= 0))]
    guide = np.asarray(ppo.frontier_guide(*packed, jnp.asarray(cells + 0.5, jnp.float32)))
    heading_up_the_row = int(np.argmax(ppo.HEADINGS[:, 1]))  # (0, 1): the next column
    assert (
        guide[0, heading_up_the_row] == 1
        and (np.delete(guide[0, :8], heading_up_the_row) < 1).all()
    )
    assert (guide[1, :8] == 0).all() and guide[1, 8] == 1  # no way on: no heading, far
    assert guide[3, 8] == 0


def test_a_fully_explored_world_has_no_frontier(ppo):
    explored = np.ones((1, SIDE, SIDE), bool)
    values = np.zeros((1, SIDE, SIDE), np.float32)
    distance = guide_distances(ppo, explored, values, np.full((4, 2), 16))
    assert (distance == ppo.FAR).all()


@pytest.mark.parametrize("seed", range(3))
def test_packed_rows_and_the_coarse_map_match_plain_counts(ppo, seed):
    explored = np.random.default_rng(seed).random((5, SIDE, SIDE)) < 0.6
    packed = ppo.packed_rows(explored)
    assert np.array_equal(
        packed, np.packbits(explored, axis=-1, bitorder="little").view("<u4")[..., 0]
    )
    blocks = explored.reshape(5, 8, 4, 8, 4).mean(axis=(2, 4)).reshape(5, 64)
    assert np.array_equal(np.asarray(ppo.coarse_map(jnp.asarray(packed))), np.repeat(blocks, 4, 0))
