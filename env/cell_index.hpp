#pragma once

#include <algorithm>
#include <cmath>

#include "env/constants.hpp"

namespace scoutgrid {

// Positions come from the caller's own writes into the state and from unscreened actions, so
// they may be NaN, infinite or huge. A coordinate is truncated toward zero after saturating at
// +-COORDINATE_LIMIT and NaN counts as 0; inside the limit this is plain truncation. The limit
// lies far enough outside the map that every window of a saturated coordinate is empty and no
// integer arithmetic on cells can overflow.
inline constexpr float COORDINATE_LIMIT = 1024.0f;

inline int truncate_coordinate(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<int>(std::clamp(value, -COORDINATE_LIMIT, COORDINATE_LIMIT));
}

// The map cell under a coordinate: truncated, then clamped into the map.
inline int lookup_coordinate(float value) {
    return std::clamp(truncate_coordinate(value), 0, MAP_SIDE - 1);
}

inline int lookup_cell(float x, float y) {
    return lookup_coordinate(x) * MAP_SIDE + lookup_coordinate(y);
}

// The half-open ranges of rows and columns seen from a position: the 7 x 7 square around its
// truncated cell, cut off at the map's edges, and empty when the position lies outside by more
// than the view radius.
struct Window {
    int row_begin;
    int row_end;
    int col_begin;
    int col_end;
};

// An empty range has end == begin (never end < begin), so a row length taken from it is never
// negative.
inline Window window_around(int tx, int ty) {
    const int row_begin = std::clamp(tx - VIEW_RADIUS, 0, MAP_SIDE);
    const int col_begin = std::clamp(ty - VIEW_RADIUS, 0, MAP_SIDE);
    return Window{
        row_begin,
        std::clamp(tx + VIEW_RADIUS + 1, row_begin, MAP_SIDE),
        col_begin,
        std::clamp(ty + VIEW_RADIUS + 1, col_begin, MAP_SIDE),
    };
}

inline Window window_around(float x, float y) {
    return window_around(truncate_coordinate(x), truncate_coordinate(y));
}

}  // namespace scoutgrid
