#pragma once

#include <cstdint>

#include "env/constants.hpp"

namespace scoutgrid {

// An agent's observation: three 11 x 11 crops of the planes around its cell and eleven features.
inline constexpr int CROP_RADIUS = 5;
inline constexpr int CROP_SIDE = 2 * CROP_RADIUS + 1;
inline constexpr int CROP_CELLS = CROP_SIDE * CROP_SIDE;
inline constexpr int GRID_CHANNELS = 3;
inline constexpr int GRID_FLOATS = GRID_CHANNELS * CROP_CELLS;
inline constexpr int OBSERVATION_FEATURES = 11;

// Value of each grid channel outside the map: observed_map, explored_mask, own trace.
inline constexpr float OUTSIDE_VALUES[GRID_CHANNELS] = {0.0f, -1.0f, 0.0f};

// Where one call reads and writes. Row j of the outputs belongs to world worlds[j] (to world j
// when worlds is null): grid holds n_selected x 4 x GRID_FLOATS floats, features n_selected x 4
// x OBSERVATION_FEATURES. The pulls are indexed by world: n_worlds x 4 x 2 floats each. The
// caller has checked the sizes and that every selected index is below n_worlds.
struct ObservationBatch {
    const float *states;
    std::int32_t n_worlds;
    const float *frontier_pulls;
    const float *agent_pulls;
    const std::int64_t *worlds;
    std::int32_t n_selected;
    float *grid;
    float *features;
};

// The observations of the four agents of one world, read from its state block.
void observe_world(const float *block, const float *frontier_pulls, const float *agent_pulls,
                   float *grid, float *features);

// observe_world for every selected world, in one parallel loop over them.
void build_observations(const ObservationBatch &batch);

// The floor of build_observations: copies n_rows rows of row_floats floats in the same loop.
void copy_rows(const float *source, float *destination, std::int32_t n_rows,
               std::int64_t row_floats);

}  // namespace scoutgrid
