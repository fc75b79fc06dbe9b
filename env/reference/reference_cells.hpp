#pragma once

// Positions as cells. A position may hold anything the caller wrote (NaN, infinities, huge
// values): NaN counts as 0, and a coordinate saturates at +-1024 before it is truncated toward
// zero, which inside the map is plain truncation and far outside leaves every window empty.

#include "env/constants.hpp"

namespace scoutgrid::reference {

inline constexpr float COORDINATE_SATURATION = 1024.0f;

inline int truncated(float coordinate) {
    if (coordinate != coordinate) {
        return 0;
    }
    if (coordinate > COORDINATE_SATURATION) {
        coordinate = COORDINATE_SATURATION;
    }
    if (coordinate < -COORDINATE_SATURATION) {
        coordinate = -COORDINATE_SATURATION;
    }
    return static_cast<int>(coordinate);
}

inline int into_map(int cell_coordinate) {
    if (cell_coordinate < 0) {
        return 0;
    }
    if (cell_coordinate > MAP_SIDE - 1) {
        return MAP_SIDE - 1;
    }
    return cell_coordinate;
}

// The map cell a position stands on, for looking a value up.
inline int lookup_cell(float x, float y) {
    return into_map(truncated(x)) * MAP_SIDE + into_map(truncated(y));
}

inline int max_of(int a, int b) { return a > b ? a : b; }
inline int min_of(int a, int b) { return a < b ? a : b; }

// The window of a truncated cell (tx, ty): rows [row_begin, row_end) and columns
// [col_begin, col_end), the 7 x 7 square cut at the map's edges; a bound pair whose end is not
// above its begin holds no cells.
struct Window {
    int row_begin;
    int row_end;
    int col_begin;
    int col_end;
};

inline Window window_of(int tx, int ty) {
    return Window{max_of(tx - VIEW_RADIUS, 0), min_of(tx + VIEW_RADIUS + 1, MAP_SIDE),
                  max_of(ty - VIEW_RADIUS, 0), min_of(ty + VIEW_RADIUS + 1, MAP_SIDE)};
}

}  // namespace scoutgrid::reference
