#pragma once

namespace scoutgrid::maps {

// Makes a candidate map completable if it can be and says whether it is: the start window is
// made safe (min(value, 0), a zero of either sign giving +0.0, as NumPy's minimum does on x86),
// cells the centre cell (16, 16) cannot reach without entering a wall become walls, and the map
// is completable when every cell lies within three rows and columns of a reachable cell.
bool make_completable(float *plane);

}  // namespace scoutgrid::maps
