/*
 * Turns world states into the agents' observation rows: for each agent an 11 x 11 crop of three
 * planes around its cell, and a vector of position, alive flag, two pulls and a one-hot agent
 * number. build_observations picks the worlds and hands each to observe_world, which finds how
 * much of the crop lies inside the map and calls the copy routine made for that width. The two
 * functions at the end build no observations; they only touch the kind of memory such work reads
 * or writes. Worlds run in parallel, each filling its own part of the output.
 */
#include "env/observation_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "env/cell_index.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid {

namespace {

// NaN counts as 0; else min(max(v, low), high), which also turns -0.0 into +0.0 at low = 0.
float clipped(float value, float low, float high) {
    // Without this test a NaN would fail the first comparison and come out as low, so a NaN pull
    // would read -1 instead of 0.
    if (std::isnan(value)) {
        return 0.0f;
    }
    const float above = value > low ? value : low;
    return above < high ? above : high;
}

// The rows and columns of a crop, counted from its top left cell, that lie inside the map.
struct CropExtent {
    int row_begin;
    int row_end;
    int col_begin;
    int col_end;
};

// Each end is clamped to no less than its begin, so a crop wholly outside gives an empty range,
// not a negative one. With ends exclusive, top -3 gives rows 3 to 11, top 25 rows 0 to 7, and top
// 40 the empty 0 to 0.
CropExtent crop_extent(int top, int left) {
    const int row_begin = std::clamp(-top, 0, CROP_SIDE);
    const int col_begin = std::clamp(-left, 0, CROP_SIDE);
    return CropExtent{row_begin, std::clamp(MAP_SIDE - top, row_begin, CROP_SIDE), col_begin,
                      std::clamp(MAP_SIDE - left, col_begin, CROP_SIDE)};
}

// The 11 x 11 crop of a plane from its top left cell (top, left) on, for a crop whose columns
// inside the map number Width (at least 1): with the width fixed, every row's copy is a few
// moves rather than a call. Cells outside the map are set to `outside`.
template <int Width>
void crop_plane(const float *plane, int top, int left, CropExtent extent, float outside,
                float *out) {
    // The first column of the crop that is inside the map: for left = -3, col_begin is 3 and this
    // is column 0.
    const float *first = plane + left + extent.col_begin;
    std::fill(out, out + extent.row_begin * CROP_SIDE, outside);
    for (int i = extent.row_begin; i < extent.row_end; ++i) {
        float *row = out + i * CROP_SIDE;
        // A row of full width is overwritten entirely by the copy, so only narrower ones need the
        // fill first.
        if constexpr (Width < CROP_SIDE) {
            std::fill(row, row + CROP_SIDE, outside);
        }
        std::memcpy(row + extent.col_begin, first + (top + i) * MAP_SIDE, Width * sizeof(float));
    }
    std::fill(out + extent.row_end * CROP_SIDE, out + CROP_CELLS, outside);
}

using CropPlane = void (*)(const float *, int, int, CropExtent, float, float *);

template <int... Widths>
constexpr std::array<CropPlane, sizeof...(Widths)>
crops_by_width(std::integer_sequence<int, Widths...>) {
    // The sequence counts from 0, hence the + 1. Width 0 has no entry, so a caller must handle it
    // before indexing the table.
    return {crop_plane<Widths + 1>...};
}

// Entry w - 1 crops a plane for a crop of w columns inside the map.
constexpr std::array<CropPlane, CROP_SIDE> CROP_BY_WIDTH =
    crops_by_width(std::make_integer_sequence<int, CROP_SIDE>{});

}  // namespace

// Writes NUM_AGENTS rows from first_row on. block is one world's state, and both pull arrays must
// already point at that world's pairs. Dead agents get full rows too, marked by the alive feature.
void observe_world(const float *block, const float *frontier_pulls, const float *agent_pulls,
                   const ObservationRows &out, std::ptrdiff_t first_row) {
    const float *positions = block + AGENT_POSITIONS_OFFSET;
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const float x = positions[2 * agent];
        const float y = positions[2 * agent + 1];
        // The agent's cell as the step finds it; saturated coordinates lie so far outside
        // that every crop of them is all outside.
        const int top = truncate_coordinate(x) - CROP_RADIUS;
        const int left = truncate_coordinate(y) - CROP_RADIUS;
        // The first two planes are shared by the world's agents, the third is the agent's own.
        // Their order must match OUTSIDE_VALUES, which is indexed by the same channel.
        const float *planes[GRID_CHANNELS] = {block + OBSERVED_MAP_OFFSET,
                                              block + EXPLORED_MASK_OFFSET,
                                              block + AGENT_TRACES_OFFSET + agent * FLAT_MAP_SIZE};
        const std::ptrdiff_t row = first_row + agent;
        float *agent_grid = out.grid + row * out.grid_row_floats;
        const CropExtent extent = crop_extent(top, left);
        const int width = extent.col_end - extent.col_begin;
        for (int channel = 0; channel < GRID_CHANNELS; ++channel) {
            float *crop = agent_grid + channel * CROP_CELLS;
            // The width test is required, as width 0 would index entry -1. An empty row range
            // would also come out right from crop_plane and merely takes the shorter path.
            if (width == 0 || extent.row_begin == extent.row_end) {
                std::fill(crop, crop + CROP_CELLS, OUTSIDE_VALUES[channel]);
            } else {
                CROP_BY_WIDTH[width - 1](planes[channel], top, left, extent,
                                         OUTSIDE_VALUES[channel], crop);
            }
        }

        float *f = out.features + row * out.features_row_floats;
        // Positions scale to [0, 1], so 16 becomes 0.5. Only the features are clipped; the crop
        // follows the raw position.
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

// States and pulls are indexed by world, output rows by place in the selection: with four agents
// and worlds {5, 2}, world 5 fills rows 0 to 3 and world 2 rows 4 to 7. A null worlds selects the
// first n_selected worlds in order.
void build_observations(const ObservationBatch &batch) {
    for_each_env(batch.n_selected, [&batch](std::int32_t j) {
        const std::int64_t world = batch.worlds == nullptr ? j : batch.worlds[j];
        const std::ptrdiff_t pulls = world * NUM_AGENTS * 2;
        observe_world(batch.states + world * STATE_STRIDE, batch.frontier_pulls + pulls,
                      batch.agent_pulls + pulls, batch.out,
                      static_cast<std::ptrdiff_t>(j) * NUM_AGENTS);
    });
}

// Rows lie back to back in both arrays, which must not overlap, as memcpy requires.
void copy_rows(const float *source, float *destination, std::int32_t n_rows,
               std::int64_t row_floats) {
    for_each_env(n_rows, [=](std::int32_t j) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(j) * row_floats;
        std::memcpy(destination + start, source + start,
                    static_cast<std::size_t>(row_floats) * sizeof(float));
    });
}

// Visits the planes' cells that the agents' crops would cover, but builds no crop: it ORs the bits
// of each row's two end cells into one float per agent. Storing that result keeps the loads from
// being dropped as unused; its value means nothing as a number.
void crop_read_floor(const float *states, std::int32_t n_worlds, float *out) {
    for_each_env(n_worlds, [=](std::int32_t e) {
        const float *block = states + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE;
        const float *positions = block + AGENT_POSITIONS_OFFSET;
        for (int agent = 0; agent < NUM_AGENTS; ++agent) {
            const int top = truncate_coordinate(positions[2 * agent]) - CROP_RADIUS;
            const int left = truncate_coordinate(positions[2 * agent + 1]) - CROP_RADIUS;
            const CropExtent extent = crop_extent(top, left);
            const float *planes[GRID_CHANNELS] = {
                block + OBSERVED_MAP_OFFSET, block + EXPLORED_MASK_OFFSET,
                block + AGENT_TRACES_OFFSET + agent * FLAT_MAP_SIZE};
            std::uint32_t bits = 0;
            for (const float *plane : planes) {
                for (int i = extent.row_begin;
                     i < extent.row_end && extent.col_end > extent.col_begin; ++i) {
                    // left may be negative; adding col_begin brings the reads back inside the
                    // map's row.
                    const float *row = plane + (top + i) * MAP_SIDE + left;
                    std::uint32_t first;
                    std::uint32_t last;
                    std::memcpy(&first, row + extent.col_begin, sizeof first);
                    // A row is at most 11 floats, 44 bytes, so its two ends reach every 64-byte
                    // cache line it lies on.
                    std::memcpy(&last, row + extent.col_end - 1, sizeof last);
                    bits |= first | last;
                }
            }
            std::memcpy(out + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS + agent, &bits,
                        sizeof bits);
        }
    });
}

// Reads the explored mask, rewrites the agents' traces and fills whole observation rows, with no
// real result. It changes states: a second call flips the traces back.
void step_traffic_floor(float *states, std::int32_t n_worlds, float *out) {
    constexpr int LINE_FLOATS = 16;
    for_each_env(n_worlds, [=](std::int32_t e) {
        float *block = states + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE;
        std::uint32_t bits = 0;
        // One float in 16 is one read per 64 bytes, 64 reads for the 1024 cells.
        for (int i = 0; i < FLAT_MAP_SIZE; i += LINE_FLOATS) {
            std::uint32_t word;
            std::memcpy(&word, block + EXPLORED_MASK_OFFSET + i, sizeof word);
            bits |= word;
        }
        auto *traces = reinterpret_cast<std::uint32_t *>(block + AGENT_TRACES_OFFSET);
        for (int i = 0; i < NUM_AGENTS * FLAT_MAP_SIZE; ++i) {
            // Flipping the sign bit changes every word, so each one is truly read and written
            // back, while its magnitude stays.
            traces[i] ^= 0x80000000u;
        }
        float value;
        // The fill value carries the bits read from the mask, so those reads have a use and must
        // be made.
        std::memcpy(&value, &bits, sizeof value);
        float *rows = out + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS * FLAT_OBSERVATION_FLOATS;
        std::fill(rows, rows + NUM_AGENTS * FLAT_OBSERVATION_FLOATS, value);
    });
}

}  // namespace scoutgrid
