"""RGB frames of environments, drawn straight from the zero-copy state, and GIFs of them.

A frame shows one environment as the map printed row by row (an agent's x coordinate runs down
the image, its y coordinate across): explored terrain coloured by its value (light blue for fast
ground, cream for ground, orange to dark red for hazards, charcoal for walls); unexplored cells
under a grey fog that still shows the expected map; each agent's recent trace as a fading tint
of its colour; live agents as discs and destroyed agents as crosses, spread apart a little
where several share a spot.
"""

import math
import operator
import os
from collections.abc import Iterable, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid.views import StateView

# Terrain value -> colour, linear between the stops: fast ground (below 0) light blue, ground
# cream, hazards (above 0, deadlier the higher) orange to dark red; walls (1 and above, where
# an agent is destroyed for certain) charcoal.
TERRAIN_STOPS = np.array([-0.5, 0.0, 0.5, 1.0])
TERRAIN_COLOURS = np.array(
    [[186, 221, 235], [246, 243, 232], [226, 128, 96], [112, 12, 22]], dtype=np.float64
)
WALL_VALUE = 1.0
WALL_COLOUR = np.array([44, 40, 46], dtype=np.float64)

FOG_COLOUR = np.array([62, 64, 76], dtype=np.float64)
FOG_KEEP = 0.35  # share of the expected map's colour that shows through the fog
TRACE_TINT = 0.4  # tint of a trace cell of value 1.0; it fades with the cube of the trace

AGENT_COLOURS = np.array(
    [[31, 119, 180], [255, 127, 14], [44, 160, 44], [148, 103, 189]], dtype=np.uint8
)
OUTLINE_COLOUR = np.array([20, 20, 20], dtype=np.uint8)
GRID_GAP = 2  # pixels between the tiles of a grid
GRID_BACKGROUND = np.array([255, 255, 255], dtype=np.uint8)
# Agents closer than this many disc radii to another are drawn apart, each toward its own
# diagonal, by SPREAD radii.
CROWDED = 2.0
SPREAD = 1.5
_DIAGONALS = np.array([[-1.0, -1.0], [-1.0, 1.0], [1.0, -1.0], [1.0, 1.0]]) / math.sqrt(2.0)

CAPTION_HEIGHT = 14  # pixels of the strip under a captioned frame
CAPTION_BACKGROUND = np.array([255, 255, 255], dtype=np.uint8)
CAPTION_TEXT = (40, 40, 40)
GIF_COLOURS = 256


def terrain_colours(values: ArrayLike) -> NDArray[np.float64]:
    """Colours (..., 3) as float64 for terrain values; NaN counts as 0, values below -0.5 as
    -0.5, and values of 1 and above are walls."""
    values = np.nan_to_num(np.asarray(values, dtype=np.float64), nan=0.0)
    colours = np.stack(
        [np.interp(values, TERRAIN_STOPS, TERRAIN_COLOURS[:, c]) for c in range(3)], axis=-1
    )
    colours[values >= WALL_VALUE] = WALL_COLOUR
    return colours


def _cell_colours(view: StateView, index: int) -> NDArray[np.float64]:
    """The (32, 32, 3) float colours of all cells: terrain, fog and trace tints."""
    explored = view.explored_mask[index] > layout.EXPLORED_THRESHOLD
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
    destroyed = view.agent_alive[index] < layout.ALIVE_THRESHOLD
    radius = max(0.55 * scale, 2.0)
    # At the start all four stand on one spot; spread them so that each stays visible.
    gaps = np.linalg.norm(positions[:, None] - positions[None, :], axis=-1)
    crowded = ((gaps < CROWDED * radius).sum(axis=1) > 1)[:, None]
    positions = positions + crowded * _DIAGONALS * (SPREAD * radius)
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
        raise IndexError(f"environment index {index} out of range for {view.num_envs} environments")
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


def add_caption(frame: NDArray[np.uint8], text: str) -> NDArray[np.uint8]:
    """The frame with a white strip of ``CAPTION_HEIGHT`` pixels below it holding ``text``."""
    from PIL import Image, ImageDraw, ImageFont

    strip = np.empty((CAPTION_HEIGHT, frame.shape[1], 3), dtype=np.uint8)
    strip[...] = CAPTION_BACKGROUND
    image = Image.fromarray(strip)
    font = ImageFont.load_default(size=CAPTION_HEIGHT - 4)
    ImageDraw.Draw(image).text((3, 1), text, fill=CAPTION_TEXT, font=font)
    return np.concatenate([frame, np.asarray(image)], axis=0)


def save_gif(
    frames: Sequence[NDArray[np.uint8]], path: str | os.PathLike[str], durations: Sequence[int]
) -> None:
    """Writes RGB frames as a looping GIF whose palette holds the agents' colours exactly.

    A GIF has at most 256 colours. The agent, outline and caption colours come first; the rest
    of the palette is fitted to the frames' other colours, to each of which its nearest palette
    colour is given, so discs, crosses and text keep their exact colours.
    """
    from PIL import Image

    if not frames:
        raise ValueError("save_gif needs at least one frame")
    stack = np.stack(frames)
    packed = _pack_rgb(stack)
    colours, inverse = np.unique(packed, return_inverse=True)
    palette = _gif_palette(colours, stack)
    rgb = _unpack_rgb(colours).astype(np.int32)
    nearest = np.empty(len(colours), dtype=np.uint8)
    for start in range(0, len(colours), 4096):  # bounds the distance table's memory
        chunk = rgb[start : start + 4096, None, :] - palette[None, :, :].astype(np.int32)
        nearest[start : start + 4096] = (chunk * chunk).sum(axis=-1).argmin(axis=1)
    indices = nearest[inverse.reshape(stack.shape[:3])]
    images = []
    for frame in indices:
        image = Image.frombytes("P", (frame.shape[1], frame.shape[0]), frame.tobytes())
        image.putpalette(palette.tobytes())
        images.append(image)
    images[0].save(path, save_all=True, append_images=images[1:], duration=list(durations), loop=0)


def _gif_palette(colours: NDArray[np.uint32], stack: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """At most 256 colours: the fixed ones, then the frames' others or a fit to them."""
    fixed = np.concatenate(
        [AGENT_COLOURS, OUTLINE_COLOUR[None], CAPTION_BACKGROUND[None], [CAPTION_TEXT]]
    ).astype(np.uint8)
    others = np.setdiff1d(colours, _pack_rgb(fixed))
    room = GIF_COLOURS - len(fixed)
    if len(others) <= room:
        return np.concatenate([fixed, _unpack_rgb(others)])
    from PIL import Image

    # Pillow's median cut, over some of the frames side by side.
    sample = stack[:: max(1, len(stack) // 16)]
    montage = Image.fromarray(np.concatenate(list(sample), axis=1))
    fitted = np.asarray(montage.quantize(room, method=Image.Quantize.MEDIANCUT).getpalette())
    return np.concatenate([fixed, fitted[: 3 * room].reshape(-1, 3).astype(np.uint8)])


def _pack_rgb(pixels: NDArray[np.uint8]) -> NDArray[np.uint32]:
    channels = pixels.astype(np.uint32)
    red, green = channels[..., 0] << np.uint32(16), channels[..., 1] << np.uint32(8)
    packed: NDArray[np.uint32] = red | green | channels[..., 2]
    return packed


def _unpack_rgb(packed: NDArray[np.uint32]) -> NDArray[np.uint8]:
    low_byte = np.uint32(0xFF)
    channels = [packed >> np.uint32(16), (packed >> np.uint32(8)) & low_byte, packed & low_byte]
    rgb: NDArray[np.uint8] = np.stack(channels, axis=-1).astype(np.uint8)
    return rgb
