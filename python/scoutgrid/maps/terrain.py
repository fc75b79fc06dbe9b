"""What a map is: one float32 value per cell of the 32 × 32 grid, the value being the terrain's
whole effect.

- Speed. An agent leaving a cell of value t moves (1 − 0.8 t) · 0.5 per step: 0.5 on ground
  (t = 0), 0.7 on fast ground (t = −0.5), 0.1 at t = 1. Above 1.25 the speed is negative and
  the agent moves against its action.
- Danger. An alive agent that ends its move on a cell of value t > 0 is destroyed when t exceeds
  a uniform draw from [0, 1): with probability about t in each step it spends there, and surely
  for t ≥ 1. Cells of value 0 or below are safe.

The families use four kinds of cell:

- ``GROUND`` (0.0): safe, speed 0.5.
- fast ground (``FAST_GROUND`` = −0.5 up to 0): safe, speed 0.5 to 0.7.
- hazards (0 < t < 1): passable at a risk of about t for each step that ends on them, and
  slower (speed 0.5 down to 0.1).
- ``WALL`` (1.0): an agent that enters is destroyed in that step. (No family uses values above
  1.25, which would reverse moves: an agent could only meet them by starting on one.)

All values of generated maps lie in ``VALUE_RANGE``.
"""

import numpy as np
from numpy.typing import NDArray

from scoutgrid import layout

GROUND = 0.0
FAST_GROUND = -0.5
WALL = 1.0
VALUE_RANGE = (FAST_GROUND, WALL)

# Maps, indexed [map, x, y].
Maps = NDArray[np.float32]

SIDE = layout.MAP_SIDE
CENTRE = SIDE // 2
# The cells the agents reveal at reset, where all four begin: the view window around the centre.
START = slice(CENTRE - layout.VIEW_RADIUS, CENTRE + layout.VIEW_RADIUS + 1)
