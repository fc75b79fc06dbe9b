"""A Ray cluster of simulated nodes on this machine, every node and the driver on 127.0.0.1."""

import os

# Ray reads this when it is imported: with it off, the driver and the nodes stay on loopback.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import ray
from ray.cluster_utils import Cluster

LOOPBACK = "127.0.0.1"


def start_loopback_cluster(nodes, cpus_per_node):
    """A cluster of ``nodes`` nodes of ``cpus_per_node`` CPUs on 127.0.0.1 with this process
    connected; refuses any other."""
    loopback = {"num_cpus": cpus_per_node, "node_ip_address": LOOPBACK}
    cluster = Cluster(initialize_head=True, head_node_args=loopback)
    for _ in range(nodes - 1):
        cluster.add_node(**loopback)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address, log_to_driver=False)
    addresses = [node["NodeManagerAddress"] for node in ray.nodes() if node["Alive"]]
    driver = ray.util.get_node_ip_address()
    if len(addresses) != nodes or set(addresses) != {LOOPBACK} or driver != LOOPBACK:
        ray.shutdown()
        cluster.shutdown()
        raise SystemExit(
            f"the cluster must be {nodes} nodes and a driver on {LOOPBACK}; got nodes at "
            f"{addresses} and the driver at {driver}"
        )
    return cluster
