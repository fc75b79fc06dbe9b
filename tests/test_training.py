"""Learning happens: a short seeded PPO run explores clearly more than random actions.

The trainer (examples/ppo.py) needs JAX, which only the trainer's own environment has
(`make train-test`); elsewhere this test is skipped.
"""

import pathlib

import pytest

from support.helpers import load_script

pytest.importorskip("jax")
pytest.importorskip("optax")

TRAINER = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ppo.py"


def load_trainer():
    return load_script("ppo", TRAINER)


def test_a_short_run_explores_held_out_maps_clearly_more_than_random(tmp_path):
    ppo = load_trainer()
    args = ppo.Args(
        total_steps=2_000_000, seed=0, eval_worlds=128, eval_every=1e9, out=str(tmp_path)
    )
    result = ppo.train(args)
    learned = result["final"]["explored"]
    random = result["baselines"]["random"]["explored"]
    assert learned > random + 0.08, (learned, random)
    assert (tmp_path / "policy.npz").is_file() and (tmp_path / "learning-curve.png").is_file()
