#pragma once

#include <cstdint>

#include "env/constants.hpp"

namespace scoutgrid::maps {

inline constexpr float GROUND = 0.0f;
inline constexpr float FAST_GROUND = -0.5f;
inline constexpr float WALL = 1.0f;

// The 7 x 7 start window around cell (16, 16), where all four agents begin.
inline constexpr int CENTRE = MAP_SIDE / 2;
inline constexpr int START_BEGIN = CENTRE - VIEW_RADIUS;
inline constexpr int START_END = CENTRE + VIEW_RADIUS + 1;

enum class MapFamily { open, caves, rooms, hazard_field };

// Each family's parameters as its kernel uses them, converted once at the boundary from the
// float64 values the caller gave, the way the NumPy generators convert them.
struct OpenParameters {
    std::int32_t hazards;
    float peak_low;   // float32(max_hazard / 2)
    float peak_span;  // float32(max_hazard - max_hazard / 2)
};

struct CaveParameters {
    float fill;
    std::int32_t iterations;
};

struct RoomParameters {
    float loops;
};

// The blur's integer weights (at most 2**20), weight(c, j) weighting cell j of a line for its
// cell c, and per block of BLUR_BLOCK outputs c the inputs j their weights reach: weight(c, j) is
// 0 for j outside [block_begin, block_end) of c's block. A Gaussian's weights round to 0 a few
// widths away, so a block reads only the inputs near it.
inline constexpr int BLUR_BLOCK = 4;
inline constexpr int BLUR_BLOCKS = MAP_SIDE / BLUR_BLOCK;

struct BlurWeights {
    double transposed[MAP_SIDE][MAP_SIDE];  // [j][c] = weight(c, j)
    int block_begin[BLUR_BLOCKS];
    int block_end[BLUR_BLOCKS];
};

struct HazardFieldParameters {
    std::int32_t safe_cells;  // 1024 - round(density * 1024): the cells at or below the threshold
    float max_hazard;
    BlurWeights blur;
};

// A family and its parameters: everything a map depends on besides its seed.
struct MapRecipe {
    MapFamily family;
    OpenParameters open;
    CaveParameters caves;
    RoomParameters rooms;
    HazardFieldParameters hazard_field;
};

// The blur weights from the 32 x 32 float64 matrix of rows c (integers in [0, 2**20]).
BlurWeights blur_weights(const double *rows);

}  // namespace scoutgrid::maps
