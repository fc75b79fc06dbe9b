"""What both adapters take alike: render modes, the default episode length, finite actions."""

from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

RENDER_MODES = ("rgb_array",)
MAX_EPISODE_STEPS = 2000


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be None or one of {RENDER_MODES}, got {render_mode!r}")


def check_max_episode_steps(max_episode_steps: int) -> int:
    if max_episode_steps < 1:
        raise ValueError(f"max_episode_steps must be at least 1, got {max_episode_steps}")
    return max_episode_steps


def check_finite_actions(actions: NDArray[np.float32], name_of_entry: Callable[[int], str]) -> None:
    """Refuses actions (one row per entry) with a NaN or an infinity, naming the first such row."""
    finite = np.isfinite(actions).all(axis=1)
    if not finite.all():
        entry = int(np.argmin(finite))
        raise ValueError(
            f"actions must be finite: {name_of_entry(entry)} is {actions[entry].tolist()}"
        )
