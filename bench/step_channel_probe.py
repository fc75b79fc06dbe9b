"""What a step costs when a shard's actions and results travel over a TCP connection of its own.

A probe, not a target: a Ray actor holding BatchedEnvironment(4096) listens on its node's address;
the driver sends the raw actions and reads the raw rewards and dones back, beside Ray's no-op
call, Ray's own call with the actions as one argument (which goes through the object store) and
the local step, on a loopback cluster of 3 nodes x 5 CPUs. "pipelined + work" sends the actions
to all 3 shards, runs a stand-in for the driver's own work, then reads the results; compare it
with the local step followed by the same work. `python bench/step_channel_probe.py [work rows]`.
"""

import os
import socket
import statistics
import sys
import threading
import time

os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
os.environ["OMP_NUM_THREADS"] = "5"
os.environ["OPENBLAS_NUM_THREADS"] = "1"  # the stand-in work runs on one thread
import numpy as np
import ray
from ray.cluster_utils import Cluster
from ray.util.placement_group import placement_group
from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy

from _core_global import BatchedEnvironment

N = 4096


def receive_into(sock, view):
    """Fills ``view`` from ``sock``."""
    while len(view):
        got = sock.recv_into(view)
        if not got:
            raise ConnectionError("the other end closed the connection")
        view = view[got:]


class ChannelShard:
    def __init__(self, n):
        self.env = BatchedEnvironment(n)
        self.n = n
        self.lock = threading.Lock()

    def nop(self):
        return None

    def step(self, actions):
        with self.lock:
            return self.env.step(actions)

    def listen(self):
        server = socket.create_server((ray.util.get_node_ip_address(), 0))
        threading.Thread(target=self._serve, args=(server,), daemon=True).start()
        return server.getsockname()

    def _serve(self, server):
        conn, _ = server.accept()
        server.close()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        actions = np.empty((self.n, 8), np.float32)
        while True:
            try:
                receive_into(conn, memoryview(actions).cast("B"))
            except ConnectionError:
                return
            with self.lock:
                rewards, dones = self.env.step(actions)
            conn.sendall(rewards.data.cast("B"))
            conn.sendall(dones.view(np.uint8).data)


class Channel:
    def __init__(self, address, n):
        self.sock = socket.create_connection(address)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rewards = np.empty((n, 4), np.float32)
        self.dones = np.empty(n, np.bool_)

    def send(self, actions):
        self.sock.sendall(memoryview(np.ascontiguousarray(actions)).cast("B"))

    def receive(self, rewards, dones):
        receive_into(self.sock, memoryview(rewards).cast("B"))
        receive_into(self.sock, memoryview(dones.view(np.uint8)).cast("B"))


def main():
    loopback = {"num_cpus": 5, "node_ip_address": "127.0.0.1"}
    c = Cluster(initialize_head=True, head_node_args=loopback)
    for _ in range(2):
        c.add_node(**loopback)
    c.wait_for_nodes()
    ray.init(address=c.address, log_to_driver=False)
    addresses = {node["NodeManagerAddress"] for node in ray.nodes()}
    assert addresses == {"127.0.0.1"}, f"the cluster left loopback: {addresses}"

    pg = placement_group([{"CPU": 5}] * 3, strategy="STRICT_SPREAD")
    ray.get(pg.ready())
    remote = ray.remote(ChannelShard)
    shards = [
        remote.options(
            num_cpus=5,
            scheduling_strategy=PlacementGroupSchedulingStrategy(
                pg, placement_group_bundle_index=k
            ),
            runtime_env={"env_vars": {"OMP_NUM_THREADS": "5"}},
        ).remote(N)
        for k in range(3)
    ]
    channels = [Channel(tuple(ray.get(s.listen.remote())), N) for s in shards]
    local = BatchedEnvironment(N)
    rng = np.random.default_rng(0)
    actions = rng.uniform(-1, 1, (3 * N, 8)).astype(np.float32)
    rewards = np.empty((3 * N, 4), np.float32)
    dones = np.empty(3 * N, np.bool_)
    weights = rng.standard_normal((8, 512)).astype(np.float32)
    work_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2048

    def driver_work():
        # stands for the policy's forward pass the driver runs between steps
        np.tanh(actions[:work_rows] @ weights).sum()

    def channel_step(k):
        for i in range(k):
            channels[i].send(actions[i * N : (i + 1) * N])
        for i in range(k):
            channels[i].receive(rewards[i * N : (i + 1) * N], dones[i * N : (i + 1) * N])

    def ray_step(k):
        ray.get([shards[i].step.remote(actions[i * N : (i + 1) * N]) for i in range(k)])

    def local_work():
        local.step(actions[:N])
        driver_work()

    def pipelined3():
        for i in range(3):
            channels[i].send(actions[i * N : (i + 1) * N])
        driver_work()
        for i in range(3):
            channels[i].receive(rewards[i * N : (i + 1) * N], dones[i * N : (i + 1) * N])

    cases = {
        "local": lambda: local.step(actions[:N]),
        "ray nop x1": lambda: ray.get(shards[0].nop.remote()),
        "ray nop x3": lambda: ray.get([s.nop.remote() for s in shards]),
        "ray step x1 (one 128K arg)": lambda: ray_step(1),
        "channel step x1": lambda: channel_step(1),
        "channel step x2": lambda: channel_step(2),
        "channel step x3": lambda: channel_step(3),
        "driver work": driver_work,
        "local step + work": local_work,
        "3 channel shards pipelined + work": pipelined3,
    }
    names = list(cases)
    times = {n: [] for n in names}
    for r in range(5):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            for _ in range(5):
                cases[name]()
            samples = []
            for _ in range(60):
                t = time.perf_counter()
                cases[name]()
                samples.append(time.perf_counter() - t)
            times[name].append(statistics.median(samples) * 1e3)
    for n in names:
        print(f"{n:>32}: {min(times[n]):.2f}-{max(times[n]):.2f} ms")
    ray.shutdown()
    c.shutdown()


if __name__ == "__main__":
    main()
