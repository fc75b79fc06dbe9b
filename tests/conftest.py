import os

# The suite makes thousands of small parallel calls, often from several processes at once;
# OpenMP workers that spin between calls would starve the others. Set before the module loads.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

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
