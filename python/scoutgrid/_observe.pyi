"""The observation kernel: every agent's grid crops and features, read from the state buffer
in place."""

import numpy
import numpy.typing

def build_observations(
    state: numpy.typing.NDArray[numpy.float32],
    frontier_pulls: numpy.typing.NDArray[numpy.float32],
    agent_pulls: numpy.typing.NDArray[numpy.float32],
    grid: numpy.typing.NDArray[numpy.float32],
    features: numpy.typing.NDArray[numpy.float32],
    envs: numpy.typing.ArrayLike | None = None,
) -> None: ...
def copy_floor(
    source: numpy.typing.NDArray[numpy.float32],
    destination: numpy.typing.NDArray[numpy.float32],
) -> None: ...
