"""RGB frames of environments, drawn straight from the zero-copy state.

A frame shows one environment as the map printed row by row (an agent's x coordinate runs down
the image, its y coordinate across): explored terrain coloured by its value, light where it is
safe and dark red where it is hazardous; unexplored cells under a dim fog that still shows the
expected map; each agent's recent trace as a fading tint of its colour; live agents as discs and
destroyed agents as crosses.
"""

import math
import operator
from collections.abc import Iterable

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.views import StateView

# Terrain value -> colour, linear between the stops: safe ground (<= 0) stays light, hazards
# (> 0, deadlier the higher) turn dark red.
TERRAIN_STOPS = np.array([-1.0, 0.0, 0.5, 1.0])
TERRAIN_COLOURS = np.array(
    [[186, 221, 235], [246, 243, 232], [226, 128, 96], [112, 12, 22]], dtype=np.float64
)

FOG_COLOUR = np.array([62, 64, 76], dtype=np.float64)
FOG_KEEP = 0.35  # share of the expected map's colour that shows through the fog
TRACE_TINT = 0.4  # tint of a trace cell of value 1.0; it fades with the cube of the trace

AGENT_COLOURS = np.array(
    [[31, 119, 180], [255, 127, 14], [44, 160, 44], [148, 103, 189]], dtype=np.uint8
)
OUTLINE_COLOUR = np.array([20, 20, 20], dtype=np.uint8)
GRID_GAP = 2  # pixels between the tiles of a grid
GRID_BACKGROUND = np.array([255, 255, 255], dtype=np.uint8)


def terrain_colours(values: ArrayLike) -> NDArray[np.float64]:
    """Colours (..., 3) as float64 for terrain values; NaN counts as 0, values clip to [-1, 1]."""
    values = np.nan_to_num(np.asarray(values, dtype=np.float64), nan=0.0)
    return np.stack(
        [np.interp(values, TERRAIN_STOPS, TERRAIN_COLOURS[:, c]) for c in range(3)], axis=-1
    )


def _cell_colours(view: StateView, index: int) -> NDArray[np.float64]:
    """The (32, 32, 3) float colours of all cells: terrain, fog and trace tints."""
    explored = view.explored_mask[index] > 0.5
    seen = terrain_colours(view.true_map[index])
    fogged = terrain_colours(view.expected_map[index]) * FOG_KEEP + FOG_COLOUR * (1.0 - FOG_KEEP)
    colours = np.where(explored[..., None], seen, fogged)
    traces = np.clip(np.nan_to_num(view.agent_traces[index].astype(np.float64)), 0.0, 1.0)
    # Each cell takes the tint of the agent that passed it last, so overlapping trails stay clear.
    latest = traces.argmax(axis=0)
    alpha = TRACE_TINT * np.take_along_axis(traces, latest[None], axis=0)[0, ..., None] ** 3
    tinted: NDArray[np.float64] = colours * (1.0 - alpha) + AGENT_COLOURS[latest] * alpha
    return tinted


def _pixel_offsets(
    frame: NDArray[np.uint8], x: float, y: float, reach: float
) -> tuple[NDArray[np.uint8], NDArray[np.float64], NDArray[np.float64]]:
    """The frame's pixel box around point (x, y) in pixels, with each pixel centre's offset."""
    top, left = max(math.floor(x - reach), 0), max(math.floor(y - reach), 0)
    bottom = min(math.ceil(x + reach) + 1, frame.shape[0])
    right = min(math.ceil(y + reach) + 1, frame.shape[1])
    box = frame[top:bottom, left:right]
    rows = np.arange(top, max(bottom, top)) + 0.5 - x
    columns = np.arange(left, max(right, left)) + 0.5 - y
    return box, rows[:, None], columns[None, :]


def _draw_disc(
    frame: NDArray[np.uint8], x: float, y: float, radius: float, colour: NDArray[np.uint8]
) -> None:
    box, dr, dc = _pixel_offsets(frame, x, y, radius + 1.5)
    distance = np.sqrt(dr * dr + dc * dc)
    box[distance <= radius + 1.2] = OUTLINE_COLOUR
    box[distance <= radius] = colour


def _draw_cross(
    frame: NDArray[np.uint8], x: float, y: float, radius: float, colour: NDArray[np.uint8]
) -> None:
    box, dr, dc = _pixel_offsets(frame, x, y, radius + 1.5)
    off_diagonal = np.abs(np.abs(dr) - np.abs(dc))
    inside = np.maximum(np.abs(dr), np.abs(dc))
    width = max(radius / 4.0, 0.75)
    box[(off_diagonal <= width + 1.0) & (inside <= radius + 1.0)] = OUTLINE_COLOUR
    box[(off_diagonal <= width) & (inside <= radius)] = colour


def _draw_agents(frame: NDArray[np.uint8], view: StateView, index: int, scale: int) -> None:
    # Off-map and non-finite positions are drawn at the nearest edge, NaN at 0, as cells treat them.
    positions = view.agent_positions[index].astype(np.float64)
    positions = np.clip(np.nan_to_num(positions), 0.0, layout.MAP_SIDE) * scale
    destroyed = view.agent_alive[index] < 0.5
    radius = max(0.55 * scale, 2.0)
    # Destroyed agents first, so that a live agent on the same spot stays visible.
    for agent in [*np.flatnonzero(destroyed), *np.flatnonzero(~destroyed)]:
        x, y = positions[agent]
        draw = _draw_cross if destroyed[agent] else _draw_disc
        draw(frame, x, y, radius, AGENT_COLOURS[agent])


def render_rgb(env: BatchedEnvironment, index: int, scale: int = 8) -> NDArray[np.uint8]:
    """Frame of environment ``index``: a (32·scale, 32·scale, 3) uint8 array."""
    index, scale = operator.index(index), operator.index(scale)
    view = StateView(env)
    if not 0 <= index < view.num_envs:
        raise IndexError(
            f"environment index {index} out of range for {view.num_envs} environments"
        )
    if scale < 1:
        raise ValueError(f"scale must be at least 1, got {scale}")
    cells = np.rint(_cell_colours(view, index)).astype(np.uint8)
    frame = np.repeat(np.repeat(cells, scale, axis=0), scale, axis=1)
    _draw_agents(frame, view, index, scale)
    return frame


def render_grid(
    env: BatchedEnvironment, indices: Iterable[int], scale: int = 4, columns: int | None = None
) -> NDArray[np.uint8]:
    """Frames of several environments tiled row by row, ``columns`` wide (default: square-ish)."""
    frames = [render_rgb(env, index, scale) for index in indices]
    if not frames:
        raise ValueError("render_grid needs at least one environment index")
    columns = math.ceil(math.sqrt(len(frames))) if columns is None else operator.index(columns)
    if columns < 1:
        raise ValueError(f"columns must be at least 1, got {columns}")
    rows = math.ceil(len(frames) / columns)
    side = frames[0].shape[0]
    pitch = side + GRID_GAP
    grid = np.empty((rows * pitch - GRID_GAP, columns * pitch - GRID_GAP, 3), dtype=np.uint8)
    grid[...] = GRID_BACKGROUND
    for n, frame in enumerate(frames):
        top, left = (n // columns) * pitch, (n % columns) * pitch
        grid[top : top + side, left : left + side] = frame
    return grid
