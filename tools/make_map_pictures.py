"""Draws the README's pictures: docs/map-families.png (three maps of each family, as the
renderer colours explored terrain), docs/legend.png (what the colours and marks of a frame
mean) and docs/frontier.png (six environments of the "open" family after 60 steps of the
frontier policy). Needs the demo extra; run it from anywhere: python tools/make_map_pictures.py
"""

import tempfile
from pathlib import Path

import numpy as np
from matplotlib.figure import Figure
from numpy.typing import NDArray
from PIL import Image

from scoutgrid import BatchedEnvironment, StateView, maps
from scoutgrid.policies import FrontierPolicy
from scoutgrid.render import render_grid, render_rgb, terrain_colours

DOCS = Path(__file__).resolve().parent.parent / "docs"
SEED = 7
MAPS_SHOWN = 3
SCALE = 6


def map_picture(plane: NDArray[np.float32]) -> NDArray[np.uint8]:
    cells = np.rint(terrain_colours(plane)).astype(np.uint8)
    return np.repeat(np.repeat(cells, SCALE, axis=0), SCALE, axis=1)


def draw_families(path: Path) -> None:
    families = maps.FAMILIES
    figure = Figure(figsize=(2.2 * len(families), 2.25 * MAPS_SHOWN), layout="constrained")
    grid = figure.subplots(MAPS_SHOWN, len(families))
    for column, family in enumerate(families):
        for row, plane in enumerate(maps.generate(family, SEED, MAPS_SHOWN)):
            axes = grid[row, column]
            axes.imshow(map_picture(plane), interpolation="nearest")
            axes.set_xticks([])
            axes.set_yticks([])
        grid[0, column].set_title(f'"{family}"')
    figure.savefig(path, dpi=100)


def legend_frame() -> NDArray[np.uint8]:
    """A frame of a made-up state with every mark: ground and a hazard, explored and fogged
    cells, a trail, two live agents on one spot, and a destroyed agent."""
    env = BatchedEnvironment(1, 0)
    view = StateView(env)
    view.true_map[0] = 0.0
    view.true_map[0, 2:6, 9:13] = 0.6
    view.explored_mask[0] = 0.0
    view.explored_mask[0, :, :17] = 1.0
    view.agent_traces[0] = 0.0
    view.agent_traces[0, 1, 8:11, 1:9] = np.linspace(0.3, 1.0, 8)
    view.agent_positions[0] = [[3.5, 4.0], [9.5, 8.5], [3.5, 4.0], [9.5, 14.0]]
    view.agent_alive[0] = [1.0, 1.0, 1.0, 0.0]
    return render_rgb(env, 0, scale=10)[: 13 * 10, : 24 * 10]


def draw_legend(path: Path) -> None:
    figure = Figure(figsize=(9.0, 2.4), layout="constrained")
    scale_axes, frame_axes, text_axes = figure.subplots(1, 3, width_ratios=[1.4, 0.9, 0.8])
    values = np.linspace(-0.5, 1.2, 341)
    strip = np.rint(terrain_colours(np.tile(values, (24, 1)))).astype(np.uint8)
    scale_axes.imshow(strip, extent=(values[0], values[-1], 0, 0.25), aspect="auto")
    scale_axes.set_yticks([])
    scale_axes.set_xticks([-0.5, 0.0, 0.5, 1.0])
    scale_axes.set_xlabel("terrain value of an explored cell")
    for value, text in [
        (-0.3, "fast ground\n(speed 0.7 at -0.5)"),
        (0.5, "hazard: destroyed with\nabout this chance a step"),
        (1.1, "wall:\ncertain"),
    ]:
        scale_axes.text(value, 0.28, text, ha="center", va="bottom", fontsize=8)
    scale_axes.set_ylim(0, 0.55)
    frame_axes.imshow(legend_frame(), interpolation="nearest")
    frame_axes.set_xticks([])
    frame_axes.set_yticks([])
    text_axes.axis("off")
    text_axes.text(
        0.0,
        0.5,
        "discs: live agents, spread apart\nwhere several share a spot\n"
        "cross: a destroyed agent\ntint: an agent's fading trail\n"
        "grey: fog over cells nobody has\nseen (showing the expected map)",
        va="center",
        fontsize=8,
    )
    figure.savefig(path, dpi=100)


def draw_frontier(path: Path) -> None:
    with tempfile.TemporaryDirectory() as directory:
        paths = maps.write_map_directory(directory, "open", SEED, 6)
        env = BatchedEnvironment(6, SEED, paths, [], reset_automatically=False)
        policy = FrontierPolicy()
        for _ in range(60):
            env.step(policy(env))
    Image.fromarray(render_grid(env, range(6), scale=5, columns=3)).save(path)


def main() -> None:
    DOCS.mkdir(exist_ok=True)
    for name, draw in [
        ("map-families.png", draw_families),
        ("legend.png", draw_legend),
        ("frontier.png", draw_frontier),
    ]:
        draw(DOCS / name)
        print(f"wrote {DOCS / name}")


if __name__ == "__main__":
    main()
