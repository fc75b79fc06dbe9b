"""Resident memory of one object against its state buffer, measured in a fresh process so nothing
else has touched the heap; prints JSON."""

import argparse
import json

from _core_global import BatchedEnvironment


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n-envs", type=int, default=16384)
    args = parser.parse_args()
    BatchedEnvironment(1)  # loads the module's libraries and starts the thread pool
    before = resident_bytes()
    env = BatchedEnvironment(args.n_envs)
    after = resident_bytes()
    print(
        json.dumps(
            {
                "n_envs": args.n_envs,
                "state_bytes": env.get_memory_view()[1],
                "object_bytes": after - before,
            }
        )
    )


if __name__ == "__main__":
    main()
