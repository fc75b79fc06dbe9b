"""What both adapters take alike, checked the same way: render modes, the episode length, reset
options, actions, and calls after ``close()``."""

import operator
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from scoutgrid.observations import FORMATS as OBSERVATION_FORMATS

RENDER_MODES = ("rgb_array",)
MAX_EPISODE_STEPS = 2000


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be None or one of {RENDER_MODES}, got {render_mode!r}")


def check_observation_format(observation_format: object) -> str:
    if observation_format not in OBSERVATION_FORMATS:
        raise ValueError(
            f"observation_format must be one of {OBSERVATION_FORMATS}, got {observation_format!r}"
        )
    return str(observation_format)


def check_max_episode_steps(max_episode_steps: object) -> int:
    if isinstance(max_episode_steps, bool):
        raise TypeError("max_episode_steps must be an integer, got bool")
    try:
        steps = operator.index(max_episode_steps)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"max_episode_steps must be an integer, got {type(max_episode_steps).__name__}"
        ) from None
    if steps < 1:
        raise ValueError(f"max_episode_steps must be at least 1, got {steps}")
    return steps


def check_options(options: object) -> dict[str, Any]:
    """The reset options as a dict (empty for None)."""
    if options is None:
        return {}
    if not isinstance(options, dict):
        raise TypeError(f"options must be a dict or None, got {type(options).__name__}")
    return options


def as_actions(
    actions: object,
    shape: tuple[int, ...],
    name_of_entry: Callable[[int], str],
    what: str = "actions",
    *,
    finite: bool = True,
) -> NDArray[np.float32]:
    """``actions`` as a float32 array of ``shape`` (one (dx, dy) row per entry), refusing what is
    not real numbers (complex ones would lose their imaginary part), another shape, and rows with
    a NaN or an infinity, naming the first such row. float32 actions are taken as they are, not
    copied: the step only reads them. ``finite=False`` leaves the rows to a native step that
    refuses them itself, with the same message, before it steps any world."""
    given = np.asarray(actions)
    if given.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be real numbers, got an array of {given.dtype}")
    if given.shape != shape:
        raise ValueError(f"{what} must have shape {shape}, got {given.shape}")
    converted = given
    if given.dtype != np.float32:
        with np.errstate(over="ignore"):  # an action too large for float32 is refused below
            converted = given.astype(np.float32)
    # One reduction over the whole array; the rows are searched only when something is wrong.
    if finite and not np.isfinite(converted).all():
        finite_rows = np.isfinite(converted.reshape(-1, 2)).all(axis=1)
        entry = int(np.argmin(finite_rows))
        rows = converted.reshape(-1, 2)
        raise ValueError(
            f"actions must be finite: {name_of_entry(entry)} is {rows[entry].tolist()}"
        )
    return converted


def check_open(closed: bool, call: str) -> None:
    if closed:
        # Imported here: importing scoutgrid (which reads this module's constants) must not
        # import Gymnasium.
        from gymnasium.error import ClosedEnvironmentError

        raise ClosedEnvironmentError(f"{call}() called after close(); make a new environment")
