#include "env/observation_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "env/cell_index.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid {

namespace {

// NaN counts as 0; else min(max(v, low), high), which also turns -0.0 into +0.0 at low = 0.
float clipped(float value, float low, float high) {
    if (std::isnan(value)) {
        return 0.0f;
    }
    const float above = value > low ? value : low;
    return above < high ? above : high;
}

// The columns of a crop whose left column is `left`: each one's column in the map, clamped
// into it so that a read there stays inside the plane, and whether it lies inside the map.
struct CropColumns {
    int clamped[CROP_SIDE];
    bool inside[CROP_SIDE];
};

CropColumns crop_columns(int left) {
    CropColumns columns;
    for (int j = 0; j < CROP_SIDE; ++j) {
        columns.clamped[j] = std::clamp(left + j, 0, MAP_SIDE - 1);
        columns.inside[j] = left + j >= 0 && left + j < MAP_SIDE;
    }
    return columns;
}

bool crop_is_inside(int top, int left) {
    return top >= 0 && top <= MAP_SIDE - CROP_SIDE && left >= 0 && left <= MAP_SIDE - CROP_SIDE;
}

// The 11 x 11 crop of a plane whose top left cell (top, left) leaves the whole crop inside the
// map: eleven copies of eleven consecutive floats, of a size the compiler knows.
void crop_inside(const float *plane, int top, int left, float *out) {
    const float *source = plane + top * MAP_SIDE + left;
    for (int i = 0; i < CROP_SIDE; ++i) {
        std::memcpy(out + i * CROP_SIDE, source + i * MAP_SIDE, CROP_SIDE * sizeof(float));
    }
}

// The crop of a plane that reaches past the map's edge: cells outside are set to `outside`, a
// row inside is read at clamped columns and the outside ones replaced, without branches.
void crop_across_edge(const float *plane, int top, const CropColumns &columns, float outside,
                      float *out) {
    for (int i = 0; i < CROP_SIDE; ++i) {
        float *row = out + i * CROP_SIDE;
        const int x = top + i;
        if (x < 0 || x >= MAP_SIDE) {
            std::fill(row, row + CROP_SIDE, outside);
            continue;
        }
        const float *source = plane + x * MAP_SIDE;
        for (int j = 0; j < CROP_SIDE; ++j) {
            const float value = source[columns.clamped[j]];
            row[j] = columns.inside[j] ? value : outside;
        }
    }
}

}  // namespace

void observe_world(const float *block, const float *frontier_pulls, const float *agent_pulls,
                   float *grid, float *features) {
    const float *positions = block + AGENT_POSITIONS_OFFSET;
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const float x = positions[2 * agent];
        const float y = positions[2 * agent + 1];
        // The agent's cell as the step finds it; saturated coordinates lie so far outside
        // that every crop of them is all outside.
        const int top = truncate_coordinate(x) - CROP_RADIUS;
        const int left = truncate_coordinate(y) - CROP_RADIUS;
        const float *planes[GRID_CHANNELS] = {
            block + OBSERVED_MAP_OFFSET, block + EXPLORED_MASK_OFFSET,
            block + AGENT_TRACES_OFFSET + agent * FLAT_MAP_SIZE};
        float *agent_grid = grid + agent * GRID_FLOATS;
        if (crop_is_inside(top, left)) {
            for (int channel = 0; channel < GRID_CHANNELS; ++channel) {
                crop_inside(planes[channel], top, left, agent_grid + channel * CROP_CELLS);
            }
        } else {
            const CropColumns columns = crop_columns(left);
            for (int channel = 0; channel < GRID_CHANNELS; ++channel) {
                crop_across_edge(planes[channel], top, columns, OUTSIDE_VALUES[channel],
                                 agent_grid + channel * CROP_CELLS);
            }
        }

        float *f = features + agent * OBSERVATION_FEATURES;
        f[0] = clipped(x, 0.0f, static_cast<float>(MAP_SIDE)) / static_cast<float>(MAP_SIDE);
        f[1] = clipped(y, 0.0f, static_cast<float>(MAP_SIDE)) / static_cast<float>(MAP_SIDE);
        f[2] = block[AGENT_ALIVE_OFFSET + agent] < ALIVE_THRESHOLD ? 0.0f : 1.0f;
        for (int c = 0; c < 2; ++c) {
            // Capping a pull at length 1 may round a component a hair past 1.
            f[3 + c] = clipped(frontier_pulls[2 * agent + c], -1.0f, 1.0f);
            f[5 + c] = clipped(agent_pulls[2 * agent + c], -1.0f, 1.0f);
        }
        for (int k = 0; k < NUM_AGENTS; ++k) {
            f[7 + k] = k == agent ? 1.0f : 0.0f;
        }
    }
}

void build_observations(const ObservationBatch &batch) {
    for_each_env(batch.n_selected, [&batch](std::int32_t j) {
        const std::int64_t world = batch.worlds == nullptr ? j : batch.worlds[j];
        const std::ptrdiff_t pulls = world * NUM_AGENTS * 2;
        observe_world(batch.states + world * STATE_STRIDE, batch.frontier_pulls + pulls,
                      batch.agent_pulls + pulls,
                      batch.grid + static_cast<std::ptrdiff_t>(j) * NUM_AGENTS * GRID_FLOATS,
                      batch.features +
                          static_cast<std::ptrdiff_t>(j) * NUM_AGENTS * OBSERVATION_FEATURES);
    });
}

void copy_rows(const float *source, float *destination, std::int32_t n_rows,
               std::int64_t row_floats) {
    for_each_env(n_rows, [=](std::int32_t j) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(j) * row_floats;
        std::memcpy(destination + start, source + start,
                    static_cast<std::size_t>(row_floats) * sizeof(float));
    });
}

}  // namespace scoutgrid
