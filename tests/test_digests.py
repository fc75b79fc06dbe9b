"""Every fast path gives the bits of the straightforward implementation.

The hashes below were recorded from the plain code (one loop per cell and per agent, a parallel
loop for every batch) before anything was made fast: tests/support/digest_runs.py replays the
same seeded runs (generated maps and map files, small and large batches, completions held and
reset, hostile states, every feature type local and not, several pow values) and hashes every
state, reward, done flag and feature. Each run happens in a fresh process per thread count, so the
serial path for small batches and the parallel one are both held to the same bits.

The generated maps come from the platform's single-precision cos and sin; on a C library whose
cosf or sinf rounds differently, the runs with generated maps change as a whole.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

RUNS = Path(__file__).with_name("support") / "digest_runs.py"

RECORDED = {
    "generated_small": {
        "state": "1535c6f9316892af251940a3394331744037815a038608c06b81e7c18659e394",
        "rewards": "ed59104ede76338c33fe9e265df4e0220feddcdfeed6641f13da757133921c0c",
        "dones": "6fe469e6c72bc0c6863d8aebfbe77c1de4a2896c1729907bf04fba5ac2587948",
        "features": "ca1939bc81f1fbb5852197cc41ac8e36a2680fc527e8d551dbfb737fc4ea84d3",
    },
    "held_and_suspended": {
        "state": "94cffe778fc621c261f95abf9eabaeefd7480bac78a80a7709b20b05fae32bf0",
        "rewards": "52feda67155cd4be698368c8badb9fc4650121e84f794cb62860b19a79fea0f9",
        "dones": "79dd3e11733eb3304b0ca17d8d7c81b7bb1f8e9e1068bc9782f6b3d640036eda",
        "features": "9833af4ad10699ccc04d8b2477b019e8ff2d9e3a580dc4779d737a57e3002cdd",
    },
    "files_large": {
        "state": "7e797602fadd52af413ec3010233f606d4f5e662267b6e5fdfc813d20547104e",
        "rewards": "7b0aa59e306d26834fc5eb9f350db41f420bbd67748849afadaff5bce41be313",
        "dones": "dc2cb9461e341de019ba5d651b641d4209f37c927cb9d069a3f644890bd9dbef",
        "features": "a1ba883f08984a1f6f3205e0cc22bdaa5c638c057ef36cde2d04102823e4d7ec",
    },
    "hostile_state": {
        "state": "a4df156be47786b0699976ab0be7d85438b0b77e487d131560de03054cac8428",
        "rewards": "bed6d30f6a6616551aad0e78a3e695093de190460dd650b0cd0b6a7b0c962d82",
        "dones": "5dcc1b5872dd9ff1c234501f1fefda01f664164e1583c3e1bb3dbea47588ab31",
        "features": "830e86fad76d74e56a779f618862c4f6f4186f16d681f57996586ff848527313",
    },
    "hostile_batch": {
        "state": "88eb322400ba5238dadcef4bfc3a324148475537d8536f50c32b75981fe1e9f3",
        "rewards": "cc66676080628699de35977707a9ca0293027d731006436ba84fe60377a223fd",
        "dones": "3dc463a76fc170607c07b104c3cb531362ce7d6e10c1a34e0c0f370aeae08ce8",
        "features": "45944120d2a3fc98f4d54ba24a4dba96ffc7b5c738eb9ad7b9f05ab9841b8328",
    },
    "long_decay": {
        "state": "29e4fbd2bf6231cb1b8bf7c2f01ef1f8ca928f5848c54ec7dd7c5a9e8bd013ab",
        "rewards": "519d389b139fae077a2de3e6356967fbe3c362a8ffda6eb05e6b737784f5a59d",
        "dones": "a449143636d0c1e40605ef04ba2415d4b249ced9cac2ce491aafd20f45d300c8",
        "features": "8b60c5b7da153a2923224eb951f9c522493c183cc8373bd70f9f88bf35c71aa7",
    },
}


@pytest.fixture(scope="module", params=[1, 3], ids=lambda t: f"{t} thread(s)")
def digests(request):
    result = subprocess.run(
        [sys.executable, str(RUNS)],
        env={**os.environ, "OMP_NUM_THREADS": str(request.param)},
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout)


@pytest.mark.parametrize("run", sorted(RECORDED))
def test_run_gives_the_recorded_bits(digests, run):
    assert digests[run] == RECORDED[run]
