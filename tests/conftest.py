import os

# The suite makes thousands of small parallel calls, often from several processes at once;
# OpenMP workers that spin between calls would starve the others. Set before the module loads.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# Ray reads this when it is imported: with it off, the driver and the test clusters' nodes stay
# on loopback instead of advertising the machine's interface address.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import numpy as np
import pytest

from scoutgrid import layout

TRUE_MAP = slice(layout.TRUE_MAP_OFFSET, layout.TRUE_MAP_OFFSET + layout.FLAT_MAP_SIZE)
EXPECTED_MAP = slice(layout.EXPECTED_MAP_OFFSET, layout.EXPECTED_MAP_OFFSET + layout.FLAT_MAP_SIZE)
OBSERVED_MAP = slice(layout.OBSERVED_MAP_OFFSET, layout.OBSERVED_MAP_OFFSET + layout.FLAT_MAP_SIZE)
EXPLORED_MASK = slice(
    layout.EXPLORED_MASK_OFFSET, layout.EXPLORED_MASK_OFFSET + layout.FLAT_MAP_SIZE
)
AGENT_POSITIONS = slice(layout.AGENT_POSITIONS_OFFSET, layout.AGENT_POSITIONS_OFFSET + 8)
AGENT_TRACES = slice(layout.AGENT_TRACES_OFFSET, layout.AGENT_TRACES_OFFSET + 4 * 1024)
AGENT_ALIVE = slice(layout.AGENT_ALIVE_OFFSET, layout.AGENT_ALIVE_OFFSET + 4)


@pytest.fixture
def write_map(tmp_path):
    """Writes raw little-endian float32 bytes (or any bytes) to a file and returns its path."""
    counter = iter(range(10**6))

    def write(content, name=None):
        path = tmp_path / (name or f"map{next(counter)}.bin")
        data = content if isinstance(content, bytes) else np.asarray(content, "<f4").tobytes()
        path.write_bytes(data)
        return str(path)

    return write


# Tests of cluster code run on a real Ray cluster of simulated nodes on this machine.
NODES = 3
CPUS_PER_NODE = 2  # logical CPUs, whatever the machine has
LOOPBACK = "127.0.0.1"


@pytest.fixture(scope="module")
def cluster():
    """A Ray cluster of NODES nodes, this process connected to it, for one module's tests."""
    # Imported here, so that the suite without Ray still loads this file.
    import ray
    from ray.cluster_utils import Cluster

    node = {"num_cpus": CPUS_PER_NODE, "node_ip_address": LOOPBACK}
    cluster = Cluster(initialize_head=True, head_node_args=node)
    for _ in range(NODES - 1):
        cluster.add_node(**node)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address)
    addresses = [node["NodeManagerAddress"] for node in ray.nodes()]
    driver = ray.util.get_node_ip_address()
    if addresses != [LOOPBACK] * NODES or driver != LOOPBACK:
        ray.shutdown()
        cluster.shutdown()
        pytest.fail(f"the test cluster left loopback: nodes at {addresses}, driver at {driver}")
    yield cluster
    ray.shutdown()
    cluster.shutdown()


@pytest.fixture
def nothing_may_start(monkeypatch):
    """Fails the test if Ray is asked to connect or to place shards."""
    import ray

    import scoutgrid._sharding.group

    def fail(*args, **kwargs):
        raise AssertionError("Ray was asked to start something")

    monkeypatch.setattr(ray, "init", fail)
    monkeypatch.setattr(scoutgrid._sharding.group, "placement_group", fail)
