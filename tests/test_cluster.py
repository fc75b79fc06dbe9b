"""A batch sharded over a real Ray cluster of three nodes on this machine is bit for bit the one
object: rewards, dones, features and state bytes, across resets of every kind; bad arguments get
the core's errors; a lost shard is named within a bounded time."""

import ctypes
import gc
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest
import ray

from _core_global import BatchedEnvironment
from conftest import AGENT_POSITIONS, CPUS_PER_NODE, LOOPBACK, NODES
from scoutgrid.cluster import ShardedEnvironment, ShardLostError
from test_bad_input import N_ENVS, REFUSALS

# The shards' processes cannot import this module: functions run on them travel by value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture
def maps(write_map):
    """Three true maps (one missing, so generated) and five expected maps.

    Strongly negative cells make agents fast, so episodes finish within a few dozen steps; the
    positive cells are hazards that draw from the generators.
    """
    rng = np.random.default_rng(5)
    fast = [np.where(rng.random(1024) < 0.1, 0.05, -12.0) for _ in range(2)]
    true = [write_map(fast[0]), "/nonexistent/scoutgrid.map", write_map(fast[1])]
    expected = [write_map(rng.uniform(-1, 1, 1024)) for _ in range(5)]
    return true, expected


def assert_same_bytes(sharded, local):
    assert sharded.dtype == local.dtype and sharded.shape == local.shape
    assert sharded.tobytes() == local.tobytes()


def on_shards(env, function):
    """Runs function(shard) inside each shard's actor."""
    return ray.get([actor.__ray_call__.remote(function) for actor in env._group.actors])


def omp_max_threads(_shard):
    return ctypes.CDLL("libgomp.so.1").omp_get_max_threads()


def process_id(_shard):
    return os.getpid()


def node_id(_shard):
    return ray.get_runtime_context().get_node_id()


# Each agent sweeps rows of the map between these waypoints, so that episodes finish.
WAYPOINTS = np.array(
    [
        [(3, 3), (3, 29), (10, 29), (10, 3)],
        [(17, 3), (17, 29), (24, 29), (24, 3)],
        [(29, 3), (29, 29), (29, 3), (29, 29)],
        [(3, 29), (3, 3), (10, 3), (10, 29)],
    ],
    np.float32,
)


class Twins:
    """A sharded batch and one local object given the same calls; every result must agree."""

    def __init__(self, sharded, local, n_envs):
        self.sharded, self.local, self.n_envs = sharded, local, n_envs
        self.rng = np.random.default_rng(11)
        self.waypoint = np.zeros((n_envs, 4), int)
        self.dones = 0

    def call(self, name, *args, **kwargs):
        result = getattr(self.sharded, name)(*args, **kwargs)
        expected = getattr(self.local, name)(*args, **kwargs)
        if expected is None:
            assert result is None
        else:
            for got, want in zip(
                result if isinstance(result, tuple) else [result],
                expected if isinstance(expected, tuple) else [expected],
            ):
                assert_same_bytes(got, want)
        return expected

    def actions(self):
        positions = self.local.get_state()[:, AGENT_POSITIONS].reshape(self.n_envs, 4, 2)
        heading = WAYPOINTS[np.arange(4), self.waypoint] - positions
        self.waypoint = (self.waypoint + (np.hypot(*np.moveaxis(heading, -1, 0)) < 3)) % 4
        noise = self.rng.normal(0, 0.3, heading.shape)
        return (heading + noise).reshape(self.n_envs, 8).astype(np.float32)

    def play(self, steps):
        for _ in range(steps):
            _, dones = self.call("step", self.actions())
            self.dones += int(dones.sum())
        self.call("get_state")
        self.call("get_gravity_attractions", feature_type=15, normalize=True)
        self.call("get_gravity_attractions", [1, 0, 1, 1], 7, pow=1, local=True)


@pytest.mark.parametrize(
    "n_envs, num_shards, with_maps",
    [(10, 1, True), (13, 2, False), (13, None, True)],  # None: one shard per node, 5/4/4
)
def test_sharded_batch_is_bit_for_bit_the_local_one(cluster, maps, n_envs, num_shards, with_maps):
    map_paths, expected_map_paths = maps if with_maps else ([], [])
    arguments = (n_envs, -3, map_paths, expected_map_paths, True, -7.5)
    with ShardedEnvironment(*arguments, num_shards=num_shards) as sharded:
        twins = Twins(sharded, BatchedEnvironment(*arguments), n_envs)
        assert sharded.num_envs == n_envs and sharded.num_shards == (num_shards or NODES)
        twins.call("get_state")
        twins.play(60)
        if with_maps:
            assert twins.dones > 0, "no episode finished, so no automatic reset was tested"
        for name, value in [("reset_automatically", False), ("death_penalty", 3)]:
            setattr(sharded, name, value)
            setattr(twins.local, name, value)
            assert getattr(sharded, name) == getattr(twins.local, name)
        held = twins.dones
        twins.play(30)  # finished episodes are held
        if with_maps:
            assert twins.dones > held
        for env_idx in (0, n_envs // 2, n_envs - 1):
            twins.call("reset_single", env_idx)
        twins.play(5)
        twins.call("sync_termination")
        twins.play(10)
        twins.call("reset")
        twins.play(5)


def test_shards_whose_arrays_travel_in_several_pieces_gather_in_order(cluster):
    # Pieces carry at most 96 KiB: shards of 3101 and 3102 environments send their actions and
    # return their attractions in two pieces each, their states in over a thousand.
    with ShardedEnvironment(6203, seed=9, num_shards=2) as sharded:
        twins = Twins(sharded, BatchedEnvironment(6203, seed=9), 6203)
        twins.play(4)
        twins.call("reset_single", 6202)
        twins.play(2)


def test_shards_spread_over_the_nodes_with_their_cpus_as_threads(cluster):
    with ShardedEnvironment(6) as env:
        assert env.shard_ranges == [(0, 2), (2, 4), (4, 6)]
        assert len(set(on_shards(env, node_id))) == NODES
        assert on_shards(env, omp_max_threads) == [CPUS_PER_NODE] * NODES
        # Steps travel on a connection of each shard's own, on loopback here.
        assert [channel._connection.getpeername()[0] for channel in env._channels] == [
            LOOPBACK
        ] * NODES


def refusal(call, env):
    """The exception's type and message, without the echo of the arguments that the core
    appends to a refused conversion (the sharded object passes on its defaults explicitly)."""
    with pytest.raises(Exception) as info:
        call(env)
    return type(info.value), str(info.value).split("Invoked with: ")[0]


@pytest.fixture(scope="class")
def twins(cluster):
    """Shards that live only while one class's tests run, so that later tests find the CPUs."""
    with ShardedEnvironment(N_ENVS, seed=4, death_penalty=-2.0, num_shards=2) as sharded:
        yield sharded, BatchedEnvironment(N_ENVS, seed=4, death_penalty=-2.0)


class TestRefusals:
    @pytest.mark.parametrize("name", list(REFUSALS))
    def test_refusals_are_the_cores_and_change_nothing(self, twins, name):
        sharded, local = twins
        call, _, pattern = REFUSALS[name]
        got, expected = refusal(call, sharded), refusal(call, local)
        # Python itself refuses a missing argument, and its AttributeErrors name the class.
        assert got == expected if pattern and name != "step missing" else got[0] == expected[0]
        Twins(sharded, local, N_ENVS).play(2)
        assert (sharded.reset_automatically, sharded.death_penalty) == (
            local.reset_automatically,
            local.death_penalty,
        )


@pytest.mark.parametrize(
    "arguments",
    [
        (4.0,),
        (-1,),
        (2**31,),
        (4, 1.5),
        (4, 0, "maps.bin"),
        (4, 0, [None]),
        (4, 0, 7),
        (4, 0, [], ["\ud800.bin"]),
        (4, 0, [], [], "yes"),
        (4, 0, [], [], True, None),
    ],
)
def test_refused_construction_gives_the_cores_error_before_starting_anything(
    nothing_may_start, arguments
):
    with pytest.raises(Exception) as core:
        BatchedEnvironment(*arguments)
    assert refusal(lambda _: ShardedEnvironment(*arguments), None) == (
        type(core.value),
        str(core.value).split("Invoked with: ")[0],
    )


@pytest.mark.parametrize("num_shards", [0, 5, 2.0])
def test_num_shards_must_be_a_count_of_at_most_n_envs(nothing_may_start, num_shards):
    with pytest.raises((ValueError, TypeError), match="num_shards|integer"):
        ShardedEnvironment(4, num_shards=num_shards)


def test_a_lost_shard_is_named_within_bounded_time_and_close_frees_the_rest(cluster):
    env = ShardedEnvironment(9, num_shards=3)
    actors = list(env._group.actors)
    process = on_shards(env, process_id)[1]
    ray.kill(actors[1])
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{process}") and time.monotonic() < deadline:
        time.sleep(0.05)  # the kill lands a moment later; its steps bypass Ray
    start = time.monotonic()
    lost = r"^shard 1 \(environments 3 to 5\) is lost: .*(died|killed)"
    with pytest.raises(ShardLostError, match=lost):
        env.step(np.zeros((9, 8), np.float32))
    assert time.monotonic() - start < 30
    with pytest.raises(ShardLostError, match=lost):
        env.get_state()
    env.close()
    env.close()
    for actor in actors:
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(actor.sync_termination.remote(), timeout=30)
    with pytest.raises(RuntimeError, match="closed"):
        env.reset()


def test_a_map_file_that_a_node_cannot_open_stops_the_construction(cluster, write_map):
    # The driver's own descriptor table holds this path; no shard's process has it.
    fd = os.open(write_map(np.zeros(1024)), os.O_RDONLY)
    path = "/proc/self/fd/900"
    os.dup2(fd, 900, inheritable=False)
    try:
        with pytest.raises(FileNotFoundError, match=re.escape(repr(path)) + ".*shard 0"):
            ShardedEnvironment(4, map_paths=[path], num_shards=2)
    finally:
        os.close(900)
        os.close(fd)


def test_importing_without_ray_names_the_extra():
    code = "import sys; sys.modules['ray'] = None; import scoutgrid.cluster"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "ModuleNotFoundError" in result.stderr
    assert "pip install 'scoutgrid[ray]'" in result.stderr


def test_pipelined_steps_are_the_steps_and_misuse_is_refused(cluster):
    with ShardedEnvironment(9, seed=3, num_shards=3) as sharded:
        twins = Twins(sharded, BatchedEnvironment(9, seed=3), 9)
        with pytest.raises(RuntimeError, match=r"step_wait\(\) needs a step sent by step_async"):
            sharded.step_wait()
        for _ in range(6):
            actions = twins.actions()
            sharded.step_async(actions)
            for call, args in ((sharded.get_state, ()), (sharded.step_async, (actions,))):
                with pytest.raises(RuntimeError, match=r"step pending: call step_wait\(\)"):
                    call(*args)
            for got, expected in zip(sharded.step_wait(), twins.local.step(actions)):
                assert_same_bytes(got, expected)
        twins.play(2)
        sharded.step_async(twins.actions())
    with pytest.raises(RuntimeError, match="closed"):
        sharded.step_wait()


def test_a_dropped_batch_frees_its_actors_and_placement(cluster):
    env = ShardedEnvironment(3, num_shards=3)
    placement = env._group._placed.placement
    actors = list(env._group.actors)
    del env
    gc.collect()
    assert ray.util.placement_group_table(placement)["state"] == "REMOVED"
    for actor in actors:
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(actor.sync_termination.remote(), timeout=30)
    with ShardedEnvironment(3, num_shards=3) as again:  # all CPUs of the cluster, free again
        assert again.num_shards == 3


def test_an_address_while_connected_must_name_the_connected_cluster(cluster):
    with ShardedEnvironment(2, num_shards=2, address=cluster.address) as env:
        assert env.num_shards == 2
    with pytest.raises(ValueError, match=r"'127\.0\.0\.1:1' names another .* connected to, at"):
        ShardedEnvironment(2, address="127.0.0.1:1")


def test_an_address_that_does_not_answer_fails_at_once_naming_it():
    code = (
        "from scoutgrid.cluster import ShardedEnvironment\n"
        "ShardedEnvironment(2, address='127.0.0.1:1')"
    )
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert time.monotonic() - start < 30
    assert "ConnectionError: no Ray cluster answers at address='127.0.0.1:1'" in result.stderr


def test_an_empty_batch_steps_to_empty_results(cluster):
    local = BatchedEnvironment(0)
    with ShardedEnvironment(0) as sharded:
        actions = np.zeros((0, 8), np.float32)
        for got, expected in zip(sharded.step(actions), local.step(actions)):
            assert_same_bytes(got, expected)
        assert_same_bytes(sharded.get_state(), local.get_state())
