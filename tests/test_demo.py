import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from scoutgrid.__main__ import main
from scoutgrid.demo import PolicyRun, format_table, run_demo, run_policy
from scoutgrid.policies import RandomPolicy
from scoutgrid.render import CAPTION_HEIGHT


def test_demo_command_prints_the_table_and_writes_both_pictures(tmp_path):
    out = tmp_path / "out"
    result = subprocess.run(
        [sys.executable, "-m", "scoutgrid", "demo", "--n-envs=3", "--steps=12", f"--out={out}"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    header = next(line for line in lines if "env-steps/s" in line)
    for column in ["agent-steps/s", "explored after 12", "episodes completed", "agents destroyed"]:
        assert column in header
    assert any(line.split()[0] == "frontier" for line in lines)
    assert any(line.split()[0] == "random" for line in lines)
    assert "a map of family 'open' for each environment" in lines[0]

    with Image.open(out / "episode.gif") as gif:
        assert gif.n_frames == 13 and gif.size == (192, 192 + CAPTION_HEIGHT)
    with Image.open(out / "coverage.png") as plot:
        assert plot.format == "PNG" and plot.size[0] > 300
    assert str(out / "episode.gif") in result.stdout and str(out / "coverage.png") in result.stdout


def test_demo_reads_a_directory_of_map_files(tmp_path, write_map, capsys):
    (tmp_path / "maps").mkdir()
    write_map(np.full(1024, -1.0), "maps/b.map")
    write_map(np.zeros(1024), "maps/a.map")
    write_map(b"not a map", "maps/notes.txt")
    maps, out = str(tmp_path / "maps"), str(tmp_path / "out")
    assert main(["demo", "--n-envs", "2", "--steps", "3", "--out", out, "--maps", maps]) == 0
    assert "2 map files" in capsys.readouterr().out


def test_demo_completes_episodes_on_its_default_maps(tmp_path, capsys):
    runs = run_demo(n_envs=8, steps=250, seed=0, out=tmp_path)
    frontier = runs[0]
    assert (frontier.completed_at > 0).sum() >= 4
    row = next(line for line in capsys.readouterr().out.splitlines() if "frontier" in line)
    assert f"{(frontier.completed_at > 0).sum()} / 8" in row


@pytest.mark.parametrize(
    "options, source",
    [
        (["--maps", "generated"], "the environments' own generated maps"),
        (["--family", "rooms"], "a map of family 'rooms' for each environment"),
        (["--maps", "caves"], "a map of family 'caves' for each environment"),
    ],
)
def test_demo_takes_a_family_or_the_generated_maps(tmp_path, capsys, options, source):
    assert main(["demo", "--n-envs=2", "--steps=2", f"--out={tmp_path}", *options]) == 0
    assert source in capsys.readouterr().out


def test_demo_names_the_extra_it_needs(monkeypatch, capsys, tmp_path):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if tqdm were not installed
    assert main(["demo", f"--out={tmp_path}"]) == 2
    assert "pip install 'scoutgrid[demo]'" in capsys.readouterr().err
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("maps", ["missing", "empty"])
def test_demo_refuses_a_maps_directory_without_files(tmp_path, capsys, maps):
    (tmp_path / "empty").mkdir()
    arguments = ["demo", "--steps=1", f"--out={tmp_path / 'out'}", f"--maps={tmp_path / maps}"]
    assert main(arguments) == 2
    assert str(tmp_path / maps) in capsys.readouterr().err


@pytest.mark.parametrize(
    "option", ["--n-envs=0", "--steps=-3", "--seed=4294967296", "--family=mazes"]
)
def test_demo_refuses_bad_numbers(option):
    with pytest.raises(SystemExit):
        main(["demo", option])


def test_run_policy_records_coverage_completions_and_losses():
    run = run_policy("random", RandomPolicy(1), n_envs=6, steps=40, seed=1, map_paths=[])
    assert run.coverage.shape == (41,) and run.coverage[0] == 49 / 1024
    assert np.all(np.diff(run.coverage) >= 0)
    assert run.completed_at.shape == (6,) and 0 <= run.agents_destroyed <= 24


def test_table_averages_steps_to_complete_over_completed_episodes_only():
    coverage = np.linspace(0.05, 1.0, 11)
    some = PolicyRun("frontier", 4, 10, 0.5, coverage, np.array([4, -1, 8, -1]), 3)
    none = PolicyRun("random", 4, 10, 0.5, coverage, np.full(4, -1), 16)
    some_row, none_row = (row.split() for row in format_table([some, none]).splitlines()[2:])
    assert some_row == ["frontier", "80", "320", "100.0%", "2", "/", "4", "6", "3", "/", "16"]
    assert none_row == ["random", "80", "320", "100.0%", "0", "/", "4", "-", "16", "/", "16"]
