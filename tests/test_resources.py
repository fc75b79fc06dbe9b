"""Resources: resident memory stays flat over many calls; arrays from get_state own the object."""

import gc
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

from _core_global import BatchedEnvironment

MIB = 1 << 20
# Growth allowed after the warm-up: far below what a leak of one small allocation per call shows.
RSS_MARGIN = 5 * MIB

needs_plain_allocator = pytest.mark.skipif(
    bool(os.environ.get("SCOUTGRID_SANITIZED")),
    reason="ASan's quarantine keeps freed memory resident",
)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_growth(call, repeats, warmup):
    for _ in range(warmup):
        call()
    gc.collect()
    before = resident_bytes()
    for _ in range(repeats):
        call()
    gc.collect()
    return resident_bytes() - before


def swallow(exception, call):
    def guarded():
        try:
            call()
        except exception:
            pass
        else:
            raise AssertionError("the call was expected to fail")

    return guarded


def repeated_calls(folder):
    """name -> (call, repeats); long paths make a leaked list or string visible."""
    map_file = os.path.join(folder, "map.bin")
    missing = os.path.join(folder, *["m" * 200] * 5)  # a leaked copy per call shows
    env = BatchedEnvironment(4, map_paths=[missing])
    actions = np.full((4, 8), 0.3, np.float32)
    wide_float64 = np.full((5, 12), -0.7)
    mask = np.array([1, 0, 1, 1])

    def set_properties():
        env.death_penalty = -3.5
        env.reset_automatically = not env.reset_automatically

    calls = {
        "constructions": lambda: BatchedEnvironment(3, 7, [map_file, missing], [missing, map_file]),
        "step": lambda: env.step(actions),
        "step converting float64": lambda: env.step(wide_float64),
        "get_state": env.get_state,
        "get_memory_view": env.get_memory_view,
        "get_gravity_attractions": lambda: env.get_gravity_attractions(mask, 15, local=True),
        "reset": env.reset,
        "reset_single": lambda: env.reset_single(3),
        "sync_termination": env.sync_termination,
        "properties": set_properties,
        "refused reset_single": swallow(IndexError, lambda: env.reset_single(-1)),
        "refused step dimensions": swallow(ValueError, lambda: env.step(actions[0])),
        "refused step rows": swallow(ValueError, lambda: env.step(actions[:2])),
        "refused step type": swallow(TypeError, lambda: env.step("actions")),
        "refused mask": swallow(ValueError, lambda: env.get_gravity_attractions([1, 0], 1)),
        "refused constructor": swallow(TypeError, lambda: BatchedEnvironment(1, map_paths=[1])),
        "refused n_envs": swallow(ValueError, lambda: BatchedEnvironment(-1)),
    }
    return {
        name: (call, 10**4 if name == "constructions" else 10**5) for name, call in calls.items()
    }


CALL_NAMES = list(repeated_calls(""))


@needs_plain_allocator
@pytest.mark.parametrize("name", CALL_NAMES)
def test_repeated_calls_leave_resident_memory_flat(name, tmp_path):
    # A process of its own measures only these calls; two threads keep the parallel loops cheap
    # on a busy machine, and a leak does not depend on the number of threads.
    child = subprocess.run(
        [sys.executable, __file__, str(tmp_path), name],
        env={**os.environ, "OMP_NUM_THREADS": "2"},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) < RSS_MARGIN


def test_state_array_keeps_the_object_alive():
    env = BatchedEnvironment(2)
    alive = weakref.ref(env)
    state = env.get_state()
    view = state[1, 4096:4104]
    del env, state
    gc.collect()
    assert alive() is not None
    assert view.tolist() == [16.0] * 8
    view[:] = 3.0
    assert alive().get_state()[1, 4096] == 3.0
    del view
    gc.collect()
    assert alive() is None


def test_reference_count_returns_when_arrays_are_dropped():
    env = BatchedEnvironment(3)
    start = sys.getrefcount(env)
    arrays = [env.get_state() for _ in range(5)]
    views = [a[1:, ::2] for a in arrays]
    assert sys.getrefcount(env) > start
    del arrays, views
    gc.collect()
    assert sys.getrefcount(env) == start


def test_results_hold_no_reference_and_share_no_memory():
    env = BatchedEnvironment(3)
    start = sys.getrefcount(env)
    rewards, dones = env.step(np.zeros((3, 8), np.float32))
    features = env.get_gravity_attractions(feature_type=2)
    view = env.get_memory_view()
    assert sys.getrefcount(env) == start
    state = env.get_state()
    for result in (rewards, dones, features):
        assert result.flags.owndata and not np.shares_memory(result, state)
    assert view[1] == state.nbytes


if __name__ == "__main__":
    np.linspace(-1, 1, 1024, dtype="<f4").tofile(os.path.join(sys.argv[1], "map.bin"))
    call, repeats = repeated_calls(sys.argv[1])[sys.argv[2]]
    print(rss_growth(call, repeats, warmup=repeats // 50))
