"""The held-out results of examples/ppo.py runs as one Markdown table, one row per family.

    python examples/train_table.py train-out/open train-out/caves ...

Each directory holds a run's results.json; each row gives random, frontier and the learned
policy side by side (explored, episodes completed, mean steps to complete, agents lost, return)
and the command that trains the row again: the options the run gave, its map family and seed.
"""

import dataclasses
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from ppo import Args

POLICIES = ("random", "frontier", "PPO")


def cells(result: dict, agents: int) -> str:
    steps = result["steps_to_complete"]
    return (
        f"{result['explored']:.1%} · {result['completed']:.1%} · "
        f"{'–' if steps is None else f'{steps:.0f}'} · {result['lost']}/{agents} · "
        f"{result['return']:.0f}"
    )


def command(args: dict) -> str:
    defaults = dataclasses.asdict(Args())
    given = {"maps": args["maps"], "seed": args["seed"]}
    given |= {k: v for k, v in args.items() if v != defaults[k] and k != "out"}
    return (
        "`python examples/ppo.py "
        + " ".join(f"--{k.replace('_', '-')} {v}" for k, v in given.items())
        + "`"
    )


def main(directories: list[str]) -> None:
    print("explored · episodes completed · mean steps to complete · agents lost · return\n")
    print("| family | agent-steps | " + " | ".join(POLICIES) + " | command |")
    print("|---|---:|" + "---:|" * len(POLICIES) + "---|")
    for directory in directories:
        run = json.loads((Path(directory) / "results.json").read_text())
        agents = 4 * run["args"]["eval_worlds"]
        results = {**run["baselines"], "PPO": run["final"]}
        family = run["args"]["maps"]
        safe = run["final"].get("safely_completable", 1.0)
        if safe < 1.0:
            # Some maps cannot be completed without entering hazardous ground: say how many.
            family += f" ({safe:.0%} of maps completable without hazards)"
        row = [family, f"{run['steps'] / 1e6:.0f} M"]
        row += [cells(results[name], agents) for name in POLICIES]
        row.append(command(run["args"]))
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
