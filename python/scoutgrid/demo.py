"""The demo: the frontier policy against the random one, as a table, a GIF and a coverage plot.

Each policy plays one episode in every environment (finished environments are held, not
restarted), on the same seed and maps, so the two rows of the table compare like with like.
By default every environment gets its own map of the "open" family, drawn from the seed.
"""

import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

from scoutgrid import BatchedEnvironment, StateView, layout
from scoutgrid._seeds import uint32_pattern
from scoutgrid.maps import write_map_directory
from scoutgrid.maps.option import (
    DEFAULT_MAPS,
    FamilyMaps,
    GeneratedMaps,
    MapsOption,
    MapSource,
    parse_maps,
)
from scoutgrid.policies import FrontierPolicy, RandomPolicy
from scoutgrid.render import add_caption, render_rgb, save_gif

GIF_SCALE = 6
GIF_FRAME_MS = 60
GIF_LAST_FRAME_MS = 1500

Policy = Callable[[BatchedEnvironment], NDArray[np.float32]]
StepObserver = Callable[[BatchedEnvironment, int, NDArray[np.bool_]], None]


@dataclass
class PolicyRun:
    """What one policy achieved over ``steps`` steps in every environment."""

    name: str
    n_envs: int
    steps: int
    seconds: float  # time spent choosing actions and stepping, without rendering or bookkeeping
    coverage: NDArray[np.float64]  # mean explored fraction after reset (index 0) and each step
    completed_at: NDArray[np.int64]  # per environment the step that completed it, or -1
    agents_destroyed: int


def run_policy(
    name: str,
    policy: Policy,
    n_envs: int,
    steps: int,
    seed: int,
    map_paths: Sequence[str],
    on_step: StepObserver | None = None,
) -> PolicyRun:
    """Plays ``steps`` steps of ``policy``; ``on_step(env, step, dones)`` sees every state."""
    env = BatchedEnvironment(n_envs, seed, list(map_paths), [], reset_automatically=False)
    view = StateView(env)
    coverage = np.empty(steps + 1)
    coverage[0] = (view.explored_mask > layout.EXPLORED_THRESHOLD).mean()
    completed_at = np.full(n_envs, -1)
    if on_step is not None:
        on_step(env, 0, np.zeros(n_envs, dtype=bool))
    seconds = 0.0
    for step in tqdm(range(1, steps + 1), desc=f"{name:>8}", unit="step", leave=False):
        start = time.perf_counter()
        _, dones = env.step(policy(env))
        seconds += time.perf_counter() - start
        completed_at[dones & (completed_at < 0)] = step
        coverage[step] = (view.explored_mask > layout.EXPLORED_THRESHOLD).mean()
        if on_step is not None:
            on_step(env, step, dones)
    destroyed = int((view.agent_alive < layout.ALIVE_THRESHOLD).sum())
    return PolicyRun(name, n_envs, steps, seconds, coverage, completed_at, destroyed)


class EpisodeRecorder:
    """Collects captioned frames of one environment until its episode completes."""

    def __init__(self, index: int = 0) -> None:
        self.index = index
        self.frames: list[NDArray[np.uint8]] = []
        self.finished = False

    def __call__(self, env: BatchedEnvironment, step: int, dones: NDArray[np.bool_]) -> None:
        if not self.finished:
            view = StateView(env)
            explored = (view.explored_mask[self.index] > layout.EXPLORED_THRESHOLD).mean()
            alive = int((view.agent_alive[self.index] >= layout.ALIVE_THRESHOLD).sum())
            self.finished = bool(dones[self.index])
            progress = "completed" if self.finished else f"explored {explored:.0%}"
            caption = f"step {step}  {progress}  alive {alive}/{layout.NUM_AGENTS}"
            self.frames.append(add_caption(render_rgb(env, self.index, GIF_SCALE), caption))

    def save_gif(self, path: Path) -> None:
        durations = [GIF_FRAME_MS] * (len(self.frames) - 1) + [GIF_LAST_FRAME_MS]
        save_gif(self.frames, path, durations)


def save_coverage_plot(runs: Sequence[PolicyRun], path: Path) -> None:
    """Mean explored fraction against steps, one line per policy."""
    from matplotlib.figure import Figure  # renders with Agg; no display is ever opened

    figure = Figure(figsize=(6.4, 3.6), layout="constrained")
    axes = figure.add_subplot()
    for run in runs:
        axes.plot(np.arange(run.steps + 1), run.coverage, label=run.name, linewidth=2)
    axes.set_xlabel("step")
    axes.set_ylabel("mean explored fraction")
    axes.set_ylim(0.0, 1.0)
    axes.set_xlim(0, runs[0].steps)
    axes.grid(alpha=0.3)
    axes.legend(loc="upper left")
    axes.set_title(f"Exploration of {runs[0].n_envs} environments")
    figure.savefig(path, dpi=100)


def format_table(runs: Sequence[PolicyRun]) -> str:
    """The comparison table as text, one row per policy."""
    header = (
        "policy",
        "env-steps/s",
        "agent-steps/s",
        f"explored after {runs[0].steps}",
        "episodes completed",
        "mean steps to complete",
        "agents destroyed",
    )
    rows = [header]
    for run in runs:
        env_steps_per_second = run.n_envs * run.steps / run.seconds if run.seconds > 0 else 0.0
        completed = run.completed_at[run.completed_at >= 0]
        rows.append(
            (
                run.name,
                f"{env_steps_per_second:,.0f}",
                f"{env_steps_per_second * layout.NUM_AGENTS:,.0f}",
                f"{run.coverage[-1]:.1%}",
                f"{completed.size} / {run.n_envs}",
                f"{completed.mean():.0f}" if completed.size else "-",
                f"{run.agents_destroyed} / {run.n_envs * layout.NUM_AGENTS}",
            )
        )
    widths = [max(len(row[c]) for row in rows) for c in range(len(header))]
    lines = ["  ".join(cell.rjust(width) for cell, width in zip(row, widths)) for row in rows]
    lines.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(lines)


@contextmanager
def demo_maps(source: MapSource, n_envs: int, seed: int) -> Iterator[tuple[list[str], str]]:
    """The map paths for the demo and a description of them.

    A family draws one map per environment from the seed into a temporary directory, the
    generated maps leave the environments their own, and a directory gives its map files.
    """
    if isinstance(source, FamilyMaps):
        with tempfile.TemporaryDirectory(prefix="scoutgrid-maps-") as directory:
            # Map seeds are non-negative; the seed's 32-bit pattern serves, as for the policy.
            paths = write_map_directory(
                directory, source.family, uint32_pattern(seed), n_envs, **source.params
            )
            yield paths, f"a map of family {source.family!r} for each environment"
    elif isinstance(source, GeneratedMaps):
        yield [], "the environments' own generated maps"
    else:
        yield list(source.paths), f"{len(source.paths)} map files from {source.directory}"


def run_demo(
    n_envs: int,
    steps: int,
    seed: int,
    out: str | Path,
    maps: MapsOption | None = None,
    family: str = DEFAULT_MAPS,
) -> list[PolicyRun]:
    """Runs both policies, prints the table and writes episode.gif and coverage.png to ``out``.

    The maps are those of ``demo_maps`` for the ``maps`` option, by default ``family``.
    """
    out = Path(out)
    source = parse_maps(family if maps is None else maps)
    with demo_maps(source, n_envs, seed) as (map_paths, description):
        out.mkdir(parents=True, exist_ok=True)
        print(f"{n_envs} environments x {steps} steps, seed {seed}, {description}")
        recorder = EpisodeRecorder()
        # The random generator takes the seed's 32-bit pattern, as the environments do.
        random = RandomPolicy(uint32_pattern(seed))
        runs = [
            run_policy("frontier", FrontierPolicy(), n_envs, steps, seed, map_paths, recorder),
            run_policy("random", random, n_envs, steps, seed, map_paths),
        ]
    print(format_table(runs))
    print("(the rates count choosing the actions and stepping, not rendering)")

    gif_path, plot_path = out / "episode.gif", out / "coverage.png"
    recorder.save_gif(gif_path)
    save_coverage_plot(runs, plot_path)
    print(f"wrote {gif_path} ({len(recorder.frames)} frames of environment {recorder.index})")
    print(f"wrote {plot_path}")
    return runs
