"""The native step of worlds that play episodes (scoutgrid._observe.step_and_observe and its
reset and observe helpers) against the core's separate calls and NumPy, bit for bit."""

import os
import subprocess
import sys

import numpy as np
import pytest

from scoutgrid import BatchedEnvironment, StateView, layout
from scoutgrid._maps import draw_episode_maps
from scoutgrid._observe import EpisodeStarts, observe_worlds, reset_worlds, step_and_observe
from scoutgrid.observations import ObservationBuilder, empty_observations
from support.batch_sizes import read_ahead_batch
from support.hazard_draws import hazard_draws

MANY_THREADS = max(4, os.cpu_count() or 1)


def worlds(n, seed):
    return BatchedEnvironment(n, seed=seed, reset_automatically=False)


def same_bits(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_bits(a[k], b[k]) for k in a)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def separate_calls(env, actions, steps, draws, limit, skipped, format):
    """The step as the core's members, the builder and NumPy give it."""
    views = StateView(env)
    views.agent_alive[skipped] = 0.0
    alive_before = ~(views.agent_alive < layout.ALIVE_THRESHOLD)
    rewards, completed = env.step(actions.reshape(-1, 8))
    steps += 1
    draws += hazard_draws(views, alive_before)
    alive = ~(views.agent_alive < layout.ALIVE_THRESHOLD)
    terminated = completed | ~alive.any(axis=1)
    truncated = steps >= limit
    for flags in (rewards, terminated, truncated):
        flags[skipped] = 0
    ended = (terminated | truncated) & ~skipped
    entries = np.repeat(~skipped, 4)
    observation = ObservationBuilder(env, format)(np.flatnonzero(~skipped))
    per_entry = [np.repeat(flags, 4) for flags in (terminated, truncated)]
    return rewards.reshape(-1), *per_entry, alive.reshape(-1)[entries], ended, observation


@pytest.mark.parametrize("format", ["dict", "flat"])
@pytest.mark.parametrize("n", [1, 7, read_ahead_batch(2)])
def test_the_step_matches_the_separate_calls(format, n):
    fused, plain = worlds(n, 5), worlds(n, 5)
    rng = np.random.default_rng(n)
    fused_steps, plain_steps = np.zeros(n, np.int64), np.zeros(n, np.int64)
    fused_draws, plain_draws = np.zeros(n, np.int64), np.zeros(n, np.int64)
    limit, lost_worlds = 6, 0
    for step in range(12):
        actions = rng.uniform(-1, 1, (4 * n, 2)).astype(np.float32)
        skipped = rng.random(n) < 0.3 if step % 2 else np.zeros(n, bool)
        # Agents destroyed by hand, now and then all four of a world.
        destroyed = rng.random((n, 4)) < 0.4
        # Hazards on some cells, so that some moves draw and some do not.
        hazards = rng.random((n, 32, 32)) < 0.5
        for env in (fused, plain):
            StateView(env).agent_alive[destroyed] = 0.0
            StateView(env).true_map[hazards] = 0.01
        observation = empty_observations(4 * n, format)
        got = step_and_observe(
            fused, actions, fused_steps, fused_draws, limit, observation, skipped
        )
        expected = separate_calls(plain, actions, plain_steps, plain_draws, limit, skipped, format)
        entries = np.repeat(~skipped, 4)
        rewards, terminated, truncated, alive, ended = got
        assert same_bits(rewards, expected[0])
        assert same_bits(terminated, expected[1]) and same_bits(truncated, expected[2])
        assert same_bits(alive[entries], expected[3]) and same_bits(ended, expected[4])
        kept = (
            {key: value[entries] for key, value in observation.items()}
            if format == "dict"
            else observation[entries]
        )
        assert same_bits(kept, expected[5])
        lost_worlds += int((terminated & ~alive.reshape(n, 4).any(axis=1).repeat(4)).sum())
        assert np.array_equal(fused_steps, plain_steps)
        assert np.array_equal(fused_draws, plain_draws)
        assert fused.get_state().tobytes() == plain.get_state().tobytes()
        for env in (fused, plain):
            for world in np.flatnonzero(skipped | ended):
                env.reset_single(int(world))
            fused_steps[skipped | ended] = plain_steps[skipped | ended] = 0
    assert lost_worlds > 0
    assert fused_draws.any()


def test_reset_and_observe_of_selected_worlds_match_the_core_and_the_builder():
    native, plain = worlds(9, 3), worlds(9, 3)
    actions = np.random.default_rng(3).uniform(-1, 1, (9, 8)).astype(np.float32)
    for env in (native, plain):
        for _ in range(4):
            env.step(actions)
    selected = np.zeros(9, bool)
    selected[[0, 4, 8]] = True
    reset_worlds(native, selected)
    for world in np.flatnonzero(selected):
        plain.reset_single(int(world))
    assert native.get_state().tobytes() == plain.get_state().tobytes()
    observation = {key: np.zeros_like(value) for key, value in empty_observations(36).items()}
    alive = np.zeros(36, bool)
    observe_worlds(native, selected, observation, alive)
    entries = np.repeat(selected, 4)
    assert same_bits(
        {key: value[entries] for key, value in observation.items()},
        ObservationBuilder(plain)(np.flatnonzero(selected)),
    )
    assert alive[entries].all() and not alive[~entries].any()
    assert not observation["grid"][~entries].any()  # the other rows are left alone


def start_separately(env, skipped, episodes, steps, seed, first_world, family, params):
    """What the step's starts do, as reset_worlds, draw_episode_maps and observe_worlds do it."""
    reset_worlds(env, skipped)
    episodes[skipped] += 1
    steps[skipped] = 0
    if family is not None:
        draw_episode_maps(
            StateView(env).state,
            np.flatnonzero(skipped),
            seed,
            first_world,
            episodes,
            family,
            params,
        )


@pytest.mark.parametrize(
    "family, params, first_world",
    [
        ("open", None, 0),
        ("caves", {"fill": 0.4}, 5),
        ("rooms", None, 0),
        ("hazard_field", {"density": 0.3, "scale": 3.0}, 2**40),
        (None, None, 0),
    ],
)
@pytest.mark.parametrize("format", ["dict", "flat"])
def test_the_step_starts_the_skipped_worlds_as_the_separate_calls_would(
    family, params, first_world, format
):
    n, seed = read_ahead_batch(2), 2**33 + 9
    starts = EpisodeStarts(seed, first_world, family, params)
    fused, plain = worlds(n, 4), worlds(n, 4)
    counts = {side: [np.zeros(n, np.int64) for _ in range(3)] for side in ("fused", "plain")}
    rng = np.random.default_rng(4)
    for step in range(8):
        actions = rng.uniform(-1, 1, (4 * n, 2)).astype(np.float32)
        skipped = rng.random(n) < 0.25 if step else np.ones(n, bool)
        fused_out, plain_out = empty_observations(4 * n, format), empty_observations(4 * n, format)
        steps, draws, episodes = counts["fused"]
        got = step_and_observe(
            fused, actions, steps, draws, 5, fused_out, skipped, starts, episodes
        )
        steps, draws, episodes = counts["plain"]
        expected = step_and_observe(plain, actions, steps, draws, 5, plain_out, skipped)
        start_separately(plain, skipped, episodes, steps, seed, first_world, family, params)
        observe_worlds(plain, skipped, plain_out, expected[3])
        assert all(same_bits(a, b) for a, b in zip(got, expected))
        assert same_bits(fused_out, plain_out)
        assert fused.get_state().tobytes() == plain.get_state().tobytes()
        assert all(np.array_equal(a, b) for a, b in zip(counts["fused"], counts["plain"]))


@pytest.mark.parametrize("n", [5, read_ahead_batch(2)])
def test_the_step_keeps_the_returns_and_the_figures_of_the_episodes_that_end(n):
    env, rng = worlds(n, 8), np.random.default_rng(n)
    views = StateView(env)
    steps, draws = np.zeros(n, np.int64), np.zeros(n, np.int64)
    returns, expected_returns = np.zeros(4 * n), np.zeros(4 * n)
    ends_seen = 0
    for step in range(10):
        actions = rng.uniform(-1, 1, (4 * n, 2)).astype(np.float32)
        skipped = rng.random(n) < 0.3 if step else np.zeros(n, bool)
        views.agent_alive[rng.random((n, 4)) < 0.2] = 0.0
        rewards, _, _, alive, ended, figures = step_and_observe(
            env, actions, steps, draws, 3, empty_observations(4 * n), skipped, None, None, returns
        )
        # float64 sums, one step after the other; a skipped world's episode starts again.
        expected_returns = np.where(np.repeat(skipped, 4), 0.0, expected_returns + rewards)
        assert same_bits(returns, expected_returns)
        if not ended.any():
            assert figures is None
        else:
            rows = np.repeat(ended, 4)
            cells = (views.explored_mask.reshape(n, -1) > layout.EXPLORED_THRESHOLD).sum(axis=1)
            expected = (
                np.where(rows, returns, 0.0),
                np.where(rows, np.repeat(steps, 4), 0),
                np.where(rows, np.repeat(cells / layout.FLAT_MAP_SIZE, 4), 0.0),
                rows & ~alive,
                rows,
            )
            assert all(same_bits(a, b) for a, b in zip(figures, expected, strict=True))
            ends_seen += 1
        for world in np.flatnonzero(skipped | ended):
            env.reset_single(int(world))
        steps[skipped | ended] = 0
    assert ends_seen > 1


def test_a_start_whose_map_search_gives_up_is_refused():

    n = 3
    starts = EpisodeStarts(1, 0, "caves", {"fill": 1.0, "iterations": 0})
    counts = [np.zeros(n, np.int64) for _ in range(3)]
    with pytest.raises(ValueError, match="rarely gives a completable map"):
        step_and_observe(
            worlds(n, 1),
            np.zeros((4 * n, 2), np.float32),
            *counts[:2],
            10,
            empty_observations(4 * n),
            np.ones(n, bool),
            starts,
            counts[2],
        )
    assert not counts[2].any()  # no world started an episode


THREADED_RUN = """
import hashlib, numpy as np
from scoutgrid import BatchedEnvironment
from scoutgrid._observe import EpisodeStarts, step_and_observe
from scoutgrid.observations import empty_observations
n = {n}
env = BatchedEnvironment(n, seed=2, reset_automatically=False)
steps, draws, episodes = (np.zeros(n, np.int64) for _ in range(3))
starts = EpisodeStarts(3, 0, "caves")
returns = np.zeros(4 * n)
rng, digest = np.random.default_rng(2), hashlib.sha256()
for _ in range(5):
    out = empty_observations(4 * n, "flat")
    actions = rng.uniform(-1, 1, (4 * n, 2)).astype(np.float32)
    skipped = rng.random(n) < 0.3
    *result, figures = step_and_observe(
        env, actions, steps, draws, 3, out, skipped, starts, episodes, returns
    )
    for array in (*result, *(figures or ()), out, draws, episodes, returns):
        digest.update(array.tobytes())
print(digest.hexdigest())
"""


def test_the_step_does_not_depend_on_the_thread_count():
    code = THREADED_RUN.format(n=read_ahead_batch(MANY_THREADS))
    digests = {
        subprocess.run(
            [sys.executable, "-c", code],
            env={**os.environ, "OMP_NUM_THREADS": str(threads)},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for threads in (1, MANY_THREADS)
    }
    assert len(digests) == 1


def arguments(n=3):
    env = worlds(n, 1)
    return {
        "env": env,
        "actions": np.zeros((4 * n, 2), np.float32),
        "episode_steps": np.zeros(n, np.int64),
        "hazard_draws": np.zeros(n, np.int64),
        "max_episode_steps": 10,
        "observation": empty_observations(4 * n),
        "skipped": None,
    }


def inside_state(arguments):
    state = arguments["env"].get_state()
    return {"observation": state.reshape(-1)[: 12 * 374].reshape(12, 374)}


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (lambda a: {"actions": a["actions"][:-1]}, ValueError, r"actions must have shape \(12,"),
        (lambda a: {"actions": a["actions"].T.copy().T}, ValueError, "actions must be C-contig"),
        (
            lambda a: {"episode_steps": a["episode_steps"].astype(np.int32)},
            TypeError,
            "episode_steps must have dtype int64, got int32",
        ),
        (
            lambda a: {"hazard_draws": np.zeros(4, np.int64)},
            ValueError,
            r"hazard_draws must have shape \(3,\)",
        ),
        (
            lambda a: {"hazard_draws": a["episode_steps"]},
            ValueError,
            "episode_steps must not share memory with hazard_draws",
        ),
        (lambda a: {"max_episode_steps": 0}, ValueError, "max_episode_steps must be at least 1"),
        (lambda a: {"skipped": np.zeros(3, np.uint8)}, TypeError, "skipped must have dtype bool"),
        (lambda a: {"skipped": np.zeros(4, bool)}, ValueError, r"skipped must have shape \(3,\)"),
        (lambda a: {"observation": {"grid": 1}}, ValueError, "exactly 'grid' and 'features'"),
        (lambda a: {"observation": [1.0]}, TypeError, "observation must be a dict"),
        (
            lambda a: {"observation": np.zeros((12, 373), np.float32)},
            ValueError,
            r"observation must have shape \(12, 374\)",
        ),
        (
            lambda a: {"observation": {**a["observation"], "features": a["observation"]["grid"]}},
            ValueError,
            r"observation\['features'\] must have shape \(12, 11\)",
        ),
        (inside_state, ValueError, "observation must not share memory with the worlds' state"),
        (
            lambda a: {"episode_steps": a["actions"].reshape(-1)[:6].view(np.int64)},
            ValueError,
            "episode_steps must not share memory with actions",
        ),
        (lambda a: {"env": None}, TypeError, "incompatible function arguments"),
        (lambda a: {"starts": EpisodeStarts(1, 0)}, ValueError, "starts needs skipped and"),
        (
            lambda a: {"returns": np.zeros(12, np.float32)},
            TypeError,
            "returns must have dtype float64, got float32",
        ),
        (
            lambda a: {"returns": a["episode_steps"].view(np.float64)},
            ValueError,
            r"returns must have shape \(12,\)",
        ),
    ],
)
def test_bad_arguments_are_refused_and_nothing_changes(spoil, error, message):
    given = arguments()
    given.update(spoil(given))
    env = given["env"] if isinstance(given["env"], BatchedEnvironment) else arguments()["env"]
    before, steps = env.get_state().copy(), given["episode_steps"].copy()
    draws = given["hazard_draws"].copy()
    with pytest.raises(error, match=message):
        step_and_observe(**given)
    assert env.get_state().tobytes() == before.tobytes()
    assert np.array_equal(given["episode_steps"], steps)
    assert np.array_equal(given["hazard_draws"], draws)


@pytest.mark.parametrize("call", [reset_worlds, observe_worlds])
def test_the_mask_of_worlds_is_checked(call):
    env = worlds(3, 1)
    extra = (empty_observations(12), np.zeros(12, bool)) if call is observe_worlds else ()
    with pytest.raises(ValueError, match=r"worlds must have shape \(3,\)"):
        call(env, np.zeros(4, bool), *extra)
    with pytest.raises(TypeError, match="worlds must have dtype bool"):
        call(env, np.zeros(3, np.int64), *extra)
