"""Command line: ``python -m scoutgrid demo [--n-envs N] [--steps N] [--seed S] [--out DIR]
[--family NAME] [--maps FAMILY|generated|DIR]`` and ``python -m scoutgrid info``."""

import argparse
import importlib
import sys
from collections.abc import Sequence

from scoutgrid._extras import missing_extra
from scoutgrid._seeds import check_core_seed
from scoutgrid.maps import FAMILIES
from scoutgrid.maps.option import DEFAULT_MAPS

# What the demo imports beyond NumPy, all from the "demo" extra.
DEMO_MODULES = ("PIL", "matplotlib", "tqdm")


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def seed_int(text: str) -> int:
    try:
        return check_core_seed(int(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m scoutgrid")
    commands = parser.add_subparsers(dest="command", required=True)
    demo = commands.add_parser(
        "demo",
        help="compare the frontier policy with a random one; write a GIF and a coverage plot",
        description="Runs the frontier-seeking and the random policy on the same environments, "
        "prints a comparison table and writes episode.gif and coverage.png.",
    )
    demo.add_argument("--n-envs", type=positive_int, default=256, help="environments (default 256)")
    demo.add_argument(
        "--steps", type=positive_int, default=300, help="steps per policy (default 300)"
    )
    demo.add_argument("--seed", type=seed_int, default=0, help="base seed (default 0)")
    demo.add_argument("--out", default="demo", help="output directory (default demo/)")
    demo.add_argument(
        "--family",
        choices=FAMILIES,
        default=DEFAULT_MAPS,
        help=f"map family, one map per environment drawn from the seed (default {DEFAULT_MAPS})",
    )
    demo.add_argument(
        "--maps",
        metavar="MAPS",
        help="instead of --family: a map family, 'generated' for the environments' own "
        "generated maps, or a directory of .map files",
    )
    commands.add_parser(
        "info",
        help="print the version, the vector path in use, the CPU's features and the threads",
        description="Prints what a bug report needs: the package version, the vector path the "
        "kernels run (SCOUTGRID_ISA forces one), the CPU features it looks for and the default "
        "thread count.",
    )
    return parser


def print_info() -> None:
    from importlib.metadata import version

    from scoutgrid import _platform

    print(f"scoutgrid {version('scoutgrid')}")
    print(
        f"vector path: {_platform.instruction_set()} "
        f"(this CPU supports: {', '.join(_platform.supported_instruction_sets())})"
    )
    print(f"CPU features: {' '.join(_platform.cpu_features()) or 'none of those looked for'}")
    print(f"default threads: {_platform.default_threads()}")


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "info":
        print_info()
        return 0
    for module in DEMO_MODULES:
        try:
            importlib.import_module(module)
        except ImportError as error:
            print(missing_extra(error, "demo", "python -m scoutgrid demo"), file=sys.stderr)
            return 2
    from scoutgrid.demo import run_demo  # loads the simulation only once the arguments are sound

    try:
        run_demo(args.n_envs, args.steps, args.seed, args.out, args.maps, args.family)
    except (OSError, ValueError) as error:  # maps that cannot be read
        print(f"python -m scoutgrid demo: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
