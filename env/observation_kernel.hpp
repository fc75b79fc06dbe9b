#pragma once

#include <cstddef>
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
// An agent's observation as one row: the features first, then the grid in C order.
inline constexpr int FLAT_OBSERVATION_FLOATS = OBSERVATION_FEATURES + GRID_FLOATS;

// Value of each grid channel outside the map: observed_map, explored_mask, own trace.
inline constexpr float OUTSIDE_VALUES[GRID_CHANNELS] = {0.0f, -1.0f, 0.0f};

// Where the observations of agents go: agent row r has its grid at grid + r * row_floats and
// its features at features + r * row_floats. As two arrays (grid and features apart) the rows of
// each are packed; as one flat array the features and the grid share a row.
struct ObservationRows {
    float *grid;
    float *features;
    std::ptrdiff_t grid_row_floats;
    std::ptrdiff_t features_row_floats;

    static ObservationRows apart(float *grid, float *features) {
        return {grid, features, GRID_FLOATS, OBSERVATION_FEATURES};
    }
    static ObservationRows flat(float *rows) {
        return {rows + OBSERVATION_FEATURES, rows, FLAT_OBSERVATION_FLOATS,
                FLAT_OBSERVATION_FLOATS};
    }
};

// Where one call reads and writes. Rows 4 j to 4 j + 3 of the output belong to world worlds[j]
// (to world j when worlds is null); the output holds n_selected x 4 rows. The pulls are indexed
// by world: n_worlds x 4 x 2 floats each. The caller has checked the sizes and that every
// selected index is below n_worlds.
struct ObservationBatch {
    const float *states;
    std::int32_t n_worlds;
    const float *frontier_pulls;
    const float *agent_pulls;
    const std::int64_t *worlds;
    std::int32_t n_selected;
    ObservationRows out;
};

// The observations of the four agents of one world, read from its state block, into rows
// first_row to first_row + 3 of out.
void observe_world(const float *block, const float *frontier_pulls, const float *agent_pulls,
                   const ObservationRows &out, std::ptrdiff_t first_row);

// observe_world for every selected world, in one parallel loop over them.
void build_observations(const ObservationBatch &batch);

// The floor of build_observations: copies n_rows rows of row_floats floats in the same loop.
void copy_rows(const float *source, float *destination, std::int32_t n_rows,
               std::int64_t row_floats);

// The floor of the crops' reads: loads every cache line that the crops of every agent of the
// n_worlds worlds read (the first and last cell of each crop row inside the map, in each of the
// three planes) and writes one value per agent, their bits combined, to out; in the same loop.
void crop_read_floor(const float *states, std::int32_t n_worlds, float *out);

// The floor of a step that observes every world in the same pass: the memory work it cannot
// avoid, whatever its windows, in the same loop. For each of the n_worlds state blocks it loads
// every cache line of the explored mask (which the frontier pull reads whole), rewrites the four
// trace planes in place (their sign bits flipped, as the step's decay rewrites them, without the
// arithmetic) and writes the world's four flat observation rows of out.
void step_traffic_floor(float *states, std::int32_t n_worlds, float *out);

}  // namespace scoutgrid
