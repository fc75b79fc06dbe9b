"""Learning happens: a short seeded PPO run explores clearly more than random actions.

The trainer (examples/ppo.py) needs JAX, which only the trainer's own environment has
(`make train-test`); elsewhere these tests are skipped, and the rollout workers' without Ray.
"""

import pathlib
import re
import subprocess
import sys

import pytest

from support.helpers import load_script

pytest.importorskip("jax")
pytest.importorskip("optax")

TRAINER = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ppo.py"
LAST_LINE = re.compile(
    r"trained: explored ([\d.]+)% after (\d+) steps at (\d+) agent-steps/s "
    r"\(random ([\d.]+)%, frontier ([\d.]+)%\), agents lost (\d+) \(frontier (\d+)\)"
)


def load_trainer():
    return load_script("ppo", TRAINER)


def test_a_short_run_explores_held_out_maps_clearly_more_than_random(tmp_path, capsys):
    ppo = load_trainer()
    args = ppo.Args(
        total_steps=8_000_000, seed=0, eval_worlds=128, eval_every=1e9, out=str(tmp_path)
    )
    result = ppo.train(args)
    learned = result["final"]["explored"]
    random = result["baselines"]["random"]["explored"]
    assert learned > random + 0.08, (learned, random)
    for name in ("policy.npz", "learning-curve.png", "results.json"):
        assert (tmp_path / name).is_file(), name
    last = LAST_LINE.fullmatch(capsys.readouterr().out.splitlines()[-1])
    assert last is not None
    assert float(last[1]) == pytest.approx(100 * learned, abs=0.05)
    assert int(last[6]) == result["final"]["lost"]


@pytest.mark.parametrize(
    "options",
    [
        pytest.param(["--num-workers", "2"], id="rollout-workers"),
        # The update on an XLA device of its own, which needs a process that has not started
        # XLA yet.
        pytest.param(["--overlap", "1"], id="overlapped-update"),
    ],
)
def test_training_one_update_behind_ends_with_the_last_line(tmp_path, options):
    if "--num-workers" in options:
        pytest.importorskip("ray")
    # A script of its own: Ray ships the policy, a function of __main__, to the workers by value.
    command = [sys.executable, str(TRAINER), *options, "--num-worlds", "64"]
    command += ["--total-steps", "40000", "--eval-worlds", "16", "--out", str(tmp_path)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    last = LAST_LINE.fullmatch(result.stdout.splitlines()[-1])
    assert last is not None, result.stdout[-2000:]
    assert int(last[2]) >= 40_000
    assert (tmp_path / "policy.npz").is_file()
