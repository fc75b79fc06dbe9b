import numpy as np
import pytest
from PIL import Image

from scoutgrid import BatchedEnvironment, StateView
from scoutgrid.render import (
    AGENT_COLOURS,
    CAPTION_HEIGHT,
    WALL_COLOUR,
    add_caption,
    render_grid,
    render_rgb,
    save_gif,
    terrain_colours,
)

SCALE = 8


@pytest.fixture
def env():
    """Two environments; in environment 0 the agents are parked in the corners, out of the way."""
    env = BatchedEnvironment(2, seed=3)
    StateView(env).agent_positions[0] = [[0.5, 0.5], [0.5, 31.5], [31.5, 0.5], [31.5, 31.5]]
    return env


def cell_pixel(frame, row, column):
    return frame[row * SCALE + SCALE // 2, column * SCALE + SCALE // 2]


def test_frame_shapes_and_dtype():
    env = BatchedEnvironment(5)
    for scale in (1, 3, 8):
        frame = render_rgb(env, 4, scale=scale)
        assert frame.shape == (32 * scale, 32 * scale, 3) and frame.dtype == np.uint8
    grid = render_grid(env, [0, 2, 4], scale=2, columns=2)
    assert grid.shape == (2 * 64 + 2, 2 * 64 + 2, 3) and grid.dtype == np.uint8
    assert np.array_equal(grid[:64, 66:], render_rgb(env, 2, scale=2))
    assert np.array_equal(grid[66:, :64], render_rgb(env, 4, scale=2))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda env: render_rgb(env, 2), IndexError),
        (lambda env: render_rgb(env, -1), IndexError),
        (lambda env: render_rgb(env, 0, scale=0), ValueError),
        (lambda env: render_grid(env, []), ValueError),
        (lambda env: render_grid(env, [0], columns=0), ValueError),
    ],
)
def test_bad_arguments_are_refused(env, call, error):
    with pytest.raises(error):
        call(env)


def test_safe_terrain_is_light_hazards_dark_red_and_walls_charcoal():
    fast, ground, hazard, wall = terrain_colours([-0.5, 0.0, 0.99, 1.0])
    assert fast.sum() > 550 and fast[2] > fast[0] + 30 and ground.sum() > 650
    assert hazard.sum() < 200 and hazard[0] > 3 * hazard[1:].max()
    assert np.array_equal(wall, WALL_COLOUR) and wall.max() - wall.min() < 10
    assert np.array_equal(terrain_colours([np.nan, 5.0, -5.0]), terrain_colours([0.0, 1.0, -0.5]))


def test_explored_cells_show_their_terrain_value(env):
    view = StateView(env)
    values = np.linspace(-1.0, 1.0, 1024, dtype=np.float32).reshape(32, 32)
    view.true_map[0] = values
    view.explored_mask[0] = 1.0
    frame = render_rgb(env, 0, scale=SCALE)
    for row, column in [(4, 9), (16, 16), (27, 20)]:
        expected = np.rint(terrain_colours(values[row, column])).astype(np.uint8)
        assert np.array_equal(cell_pixel(frame, row, column), expected)


def test_fog_dims_unexplored_cells_and_shows_the_expected_map(env):
    view = StateView(env)
    view.true_map[0] = -1.0
    view.explored_mask[0] = 0.0
    view.explored_mask[0, 10, 10] = 1.0
    view.expected_map[0, 20, 20] = 0.9
    frame = render_rgb(env, 0, scale=SCALE).astype(int)
    explored, fogged, hazard_expected = (
        cell_pixel(frame, *cell) for cell in [(10, 10), (10, 11), (20, 20)]
    )
    assert fogged.sum() < explored.sum() - 150
    assert not np.array_equal(hazard_expected, fogged)
    assert hazard_expected[0] > hazard_expected[1] + 20


def test_traces_tint_cells_in_the_agents_colour_and_fade(env):
    view = StateView(env)
    view.true_map[0] = 0.0
    view.explored_mask[0] = 1.0
    view.agent_traces[0, 1, 10, 5:8] = [1.0, 0.5, 0.0]
    frame = render_rgb(env, 0, scale=SCALE).astype(float)
    distance = [np.abs(cell_pixel(frame, 10, c) - AGENT_COLOURS[1]).sum() for c in (5, 6, 7)]
    assert distance[0] < distance[1] < distance[2]


def test_live_agents_are_discs_and_destroyed_agents_crosses(env):
    view = StateView(env)
    view.agent_positions[0, 1:3] = [[8.5, 8.5], [20.5, 20.5]]
    view.agent_alive[0, 2] = 0.0
    frame = render_rgb(env, 0, scale=SCALE)
    offset = 2  # pixels from the centre, well inside the disc
    disc_row = disc_column = int(8.5 * SCALE)
    cross_row = cross_column = int(20.5 * SCALE)
    for dr, dc in [(0, 0), (offset, 0), (0, -offset), (offset, offset)]:
        assert np.array_equal(frame[disc_row + dr, disc_column + dc], AGENT_COLOURS[1])
    for dr, dc in [(0, 0), (offset, offset), (-offset, offset)]:
        assert np.array_equal(frame[cross_row + dr, cross_column + dc], AGENT_COLOURS[2])
    for dr, dc in [(offset + 1, 0), (0, offset + 1)]:
        assert not np.array_equal(frame[cross_row + dr, cross_column + dc], AGENT_COLOURS[2])


def test_frames_follow_the_state_without_copying(env):
    before = render_rgb(env, 1)
    StateView(env).explored_mask[1] = 1.0
    assert not np.array_equal(render_rgb(env, 1), before)


def test_positions_off_the_map_or_not_finite_still_render(env):
    view = StateView(env)
    view.agent_positions[0] = [[np.nan, np.inf], [-1e30, 1e30], [-3.0, 40.0], [31.99, -np.inf]]
    view.agent_alive[0] = [1.0, 0.0, 1.0, 0.0]
    view.true_map[0, 0, 0] = np.nan
    frame = render_rgb(env, 0, scale=2)
    assert frame.shape == (64, 64, 3)


def test_agents_on_one_spot_are_all_visible():
    frame = render_rgb(BatchedEnvironment(1), 0, scale=6)  # all four stand at (16, 16)
    for colour in AGENT_COLOURS:
        assert (frame == colour).all(axis=-1).sum() >= 10


def test_caption_strip_lies_below_an_unchanged_frame():
    frame = render_rgb(BatchedEnvironment(1), 0, scale=4)
    captioned = add_caption(frame, "step 12")
    assert captioned.shape == (128 + CAPTION_HEIGHT, 128, 3)
    assert np.array_equal(captioned[:128], frame)
    assert captioned[128:].min() < 100  # the text is dark on white


def test_gif_frames_keep_the_agents_exact_colours(env, tmp_path):
    """Frames with far more than 256 colours, so the palette has to be fitted to them."""
    view = StateView(env)
    rng = np.random.default_rng(0)
    view.true_map[0] = rng.uniform(-0.5, 1.0, (32, 32))
    view.explored_mask[0] = 1.0
    view.agent_traces[0] = rng.random((4, 32, 32))
    frames, spots = [], []
    for step in range(3):
        view.agent_positions[0] = [[4.5 + step, 4.5], [4.5, 20.5], [20.5, 4.5], [20.5, 20.5 + step]]
        frames.append(render_rgb(env, 0, scale=SCALE))
        spots.append(view.agent_positions[0] * SCALE)
    assert len(np.unique(frames[0].reshape(-1, 3), axis=0)) > 256
    save_gif(frames, tmp_path / "run.gif", [50] * 3)
    with Image.open(tmp_path / "run.gif") as gif:
        assert gif.n_frames == 3
        for index, centres in enumerate(spots):
            gif.seek(index)
            decoded = np.asarray(gif.convert("RGB"))
            for agent, (x, y) in enumerate(centres.astype(int)):
                assert np.array_equal(decoded[x, y], AGENT_COLOURS[agent])
            assert np.abs(decoded.astype(int) - frames[index]).mean() < 6


def test_gif_needs_a_frame(tmp_path):
    with pytest.raises(ValueError):
        save_gif([], tmp_path / "empty.gif", [])
