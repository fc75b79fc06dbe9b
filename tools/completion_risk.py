"""What completing the trainer's held-out maps costs at the least, in agents.

    .venv-train/bin/python tools/completion_risk.py hazard_field

For each of the held-out maps of examples/ppo.py (256 worlds from seed 2**31, their first
episode), the least chance of losing an agent that any policy must take to see every cell: an
agent that stands on a cell of value t > 0 is destroyed with probability t, so the cheapest way
to see a cell is the path from the start whose cells' survival chances multiply to the most,
ending within three rows and columns of it, and the map's last cell costs at least the dearest
of those. A destroyed agent still reveals its window, so the path need not come back. Summed
over maps, that is a lower bound on the expected agents lost by a policy that completes them
all, and, over the cheapest 90 % of the maps, by one that completes 90 % of them.
"""

import heapq
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import ppo
from scoutgrid import StateView

SIDE = 32
VIEW = 3  # an agent reveals the cells within three rows and columns of its own


def least_risk(cells: np.ndarray) -> tuple[float, float]:
    """The least chance of losing an agent on the way to seeing this map's dearest cell, and
    the share of the map's cells that agents see without entering hazardous ground."""
    cost = np.where(cells > 0, -np.log1p(-np.minimum(cells, 1 - 1e-7)), 0.0)
    distance = np.full((SIDE, SIDE), np.inf)
    distance[SIDE // 2, SIDE // 2] = 0.0
    heap = [(0.0, SIDE // 2, SIDE // 2)]
    while heap:
        d, i, j = heapq.heappop(heap)
        if d > distance[i, j]:
            continue
        for a in range(max(i - 1, 0), min(i + 2, SIDE)):
            for b in range(max(j - 1, 0), min(j + 2, SIDE)):
                if cells[a, b] < 1 and d + cost[a, b] < distance[a, b]:
                    distance[a, b] = d + cost[a, b]
                    heapq.heappush(heap, (distance[a, b], a, b))
    padded = np.pad(distance, VIEW, constant_values=np.inf)
    seen_at = np.full((SIDE, SIDE), np.inf)
    for di in range(2 * VIEW + 1):
        for dj in range(2 * VIEW + 1):
            seen_at = np.minimum(seen_at, padded[di : di + SIDE, dj : dj + SIDE])
    return float(1 - np.exp(-seen_at.max())), float((seen_at == 0).mean())


def main(family: str) -> None:
    args = ppo.Args(maps=family)
    envs = ppo.make_envs(args.eval_worlds, args)
    envs.reset(seed=ppo.EVAL_SEED)
    maps = StateView(envs.unwrapped.core).true_map.copy()
    envs.close()
    risks, safe_cells = np.array([least_risk(cells) for cells in maps]).T
    risks = np.sort(risks)
    most = int(np.ceil(0.9 * len(maps)))
    print(
        f"{family}: {ppo.safely_completable(maps).mean():.1%} of {len(maps)} held-out maps "
        f"completable without entering hazardous ground, {safe_cells.mean():.2%} of the cells "
        f"seen from safe ground (the fewest on a map {safe_cells.min():.1%}); least expected "
        f"agents lost completing all {risks.sum():.1f}, the cheapest {most} "
        f"{risks[:most].sum():.1f} (of {ppo.AGENTS * len(maps)}); per map: median "
        f"{np.median(risks):.3f}, most {risks[-1]:.3f}"
    )


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "hazard_field")
