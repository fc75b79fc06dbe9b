#pragma once

// Per-agent geometry of the attraction kernels, compiled once per instruction set (see
// env/attraction/wide_lanes.hpp).

#include <algorithm>

#include "env/attraction/wide_lanes.hpp"
#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/lanes.hpp"
#include "env/read_ahead.hpp"

namespace scoutgrid {
namespace {

inline Lanes agent_xs(const float *agent_positions) {
    return Lanes{agent_positions[0], agent_positions[2], agent_positions[4], agent_positions[6]};
}
inline Lanes agent_ys(const float *agent_positions) {
    return Lanes{agent_positions[1], agent_positions[3], agent_positions[5], agent_positions[7]};
}

template <class V>
inline V lane_min(V a, V b) {
    return a < b ? a : b;
}
template <class V>
inline V lane_max(V a, V b) {
    return a > b ? a : b;
}
template <class V>
inline V lane_clamp(V v, V low, V high) {
    return v < low ? low : (v > high ? high : v);
}

// truncate_coordinate of every lane: NaN counts as 0, the rest saturates at +-COORDINATE_LIMIT
// and is truncated toward zero.
inline LaneMask truncated_coordinates(Lanes v) {
    const Lanes limit = Lanes{} + COORDINATE_LIMIT;
    const Lanes number = reinterpret_cast<Lanes>((v == v) & reinterpret_cast<LaneMask>(v));
    return __builtin_convertvector(lane_clamp(number, -limit, limit), LaneMask);
}

// Row and column of GROUPS listed cells from each agent, lanes as in env/attraction/wide_lanes.hpp:
// float(i) - px is exactly the offset a scalar loop over rows computes.
inline constexpr int ROW_SHIFT = 5;
static_assert(1 << ROW_SHIFT == MAP_SIDE);
struct CellOffsets {
    CellOffsets(WideInts cells, Wide px, Wide py)
        : dx(to_floats(cells >> ROW_SHIFT) - px),
          dy(to_floats(cells & (MAP_SIDE - 1)) - py),
          d2(dx * dx + dy * dy) {}
    Wide dx, dy, d2;
};

// The 7 x 7 windows of the four agents as blocks, lanes as in env/attraction/map_blocks.hpp. Each
// window row is read as two segments of four columns, from a first column that keeps all eight
// inside the map: the window's own first column, or the last eight of the row where that would
// run past the edge. Group g of block b holds segment i = GROUPS * b + g, the columns
// 4 * (i % 2) to 4 * (i % 2) + 3 of window row i / 2; lane 4g + k of vector j holds agent k's
// cell in column j of that segment. A cell read outside the agent's window (a column beyond it,
// a row past the window or the map, whose index then points at a row inside the map) is masked
// off. Blocks, their groups and their vectors in order keep each agent's cells in the row-major
// order of its own window.
inline constexpr int WINDOW_SIDE = 2 * VIEW_RADIUS + 1;
inline constexpr int SEGMENT_COLUMNS = 4;
inline constexpr int READ_COLUMNS = 2 * SEGMENT_COLUMNS;
static_assert(READ_COLUMNS == WINDOW_READ_COLUMNS);
static_assert(READ_COLUMNS >= WINDOW_SIDE && READ_COLUMNS <= MAP_SIDE);
inline constexpr int WINDOW_BLOCKS = (2 * WINDOW_SIDE + GROUPS - 1) / GROUPS;
// The window rows the blocks read, a row of padding included where a block holds two rows.
inline constexpr int WINDOW_ROWS_READ = (WINDOW_BLOCKS * GROUPS + 1) / 2;
// With one group a block, the blocks alternate between the two segments of a row; with more,
// every block holds the segments in the same places.
inline constexpr int COLUMN_PATTERNS = GROUPS == 1 ? 2 : 1;

struct LocalWindows {
    explicit LocalWindows(const float *agent_positions) {
        const LaneMask ix = truncated_coordinates(agent_xs(agent_positions));
        const LaneMask iy = truncated_coordinates(agent_ys(agent_positions));
        // window_around, lane by lane.
        const LaneMask row_begin = lane_clamp(ix - VIEW_RADIUS, LaneMask{}, LaneMask{} + MAP_SIDE);
        const LaneMask row_end =
            lane_clamp(ix + (VIEW_RADIUS + 1), row_begin, LaneMask{} + MAP_SIDE);
        const LaneMask col_begin = lane_clamp(iy - VIEW_RADIUS, LaneMask{}, LaneMask{} + MAP_SIDE);
        const LaneMask col_end =
            lane_clamp(iy + (VIEW_RADIUS + 1), col_begin, LaneMask{} + MAP_SIDE);
        // window_read_first_column (env/read_ahead.hpp), lane by lane.
        const LaneMask first_read = lane_min(col_begin, LaneMask{} + (MAP_SIDE - READ_COLUMNS));
        // A row past the window is read from the window's last row, which is read anyway.
        const LaneMask last_row = lane_max(row_end - 1, LaneMask{});
        for (int i = 0; i < WINDOW_ROWS_READ; ++i) {
            row_offset[i] = lane_min(row_begin + i, last_row) * MAP_SIDE + first_read;
        }
        const Wide px = tiled(agent_xs(agent_positions));
        const Wide py = tiled(agent_ys(agent_positions));
        for (int b = 0; b < WINDOW_BLOCKS; ++b) {
            const WideInts rows = tiled(row_begin) + ((GROUP_INDEX + GROUPS * b) >> 1);
            row_x[b] = to_floats(rows);
            dx[b] = row_x[b] - px;
            dx2[b] = dx[b] * dx[b];
            rows_held[b] = rows < tiled(row_end);
        }
        for (int p = 0; p < COLUMN_PATTERNS; ++p) {
            const WideInts segment_first =
                tiled(first_read) + SEGMENT_COLUMNS * ((GROUP_INDEX + GROUPS * p) & 1);
            for (int j = 0; j < NUM_AGENTS; ++j) {
                const WideInts columns = segment_first + j;
                col_y[p][j] = to_floats(columns);
                dy[p][j] = col_y[p][j] - py;
                dy2[p][j] = dy[p][j] * dy[p][j];
                columns_held[p][j] = (columns >= tiled(col_begin)) & (columns < tiled(col_end));
            }
        }
    }
    // The values of block b, lane 4g + k of out[j] read from planes[k].
    void values(const float *const planes[NUM_AGENTS], int b, Wide out[NUM_AGENTS]) const {
        Wide read[NUM_AGENTS];
        for (int k = 0; k < NUM_AGENTS; ++k) {
            Lanes segments[GROUPS];
            for (int g = 0; g < GROUPS; ++g) {
                const int i = GROUPS * b + g;
                segments[g] =
                    load_lanes(planes[k] + row_offset[i / 2][k] + SEGMENT_COLUMNS * (i % 2));
            }
            read[k] = joined(segments);
        }
        transposed_in_groups(read, out);
    }
    // The values of every block, values[b] as values() gives them.
    void read(const float *const planes[NUM_AGENTS], Wide values[WINDOW_BLOCKS][NUM_AGENTS]) const {
        for (int b = 0; b < WINDOW_BLOCKS; ++b) {
            this->values(planes, b, values[b]);
        }
    }
    // Whether each lane's cell of vector j of block b lies in its agent's window.
    WideMask held(int b, int j) const {
        return rows_held[b] & columns_held[b % COLUMN_PATTERNS][j];
    }

    // Per block: the row of each lane's cell and its offset from the agent, rows_held where the
    // row is the window's.
    Wide row_x[WINDOW_BLOCKS], dx[WINDOW_BLOCKS], dx2[WINDOW_BLOCKS];
    WideMask rows_held[WINDOW_BLOCKS];
    // Per column pattern and vector: the column, its offset, where it is the window's.
    Wide col_y[COLUMN_PATTERNS][NUM_AGENTS], dy[COLUMN_PATTERNS][NUM_AGENTS],
        dy2[COLUMN_PATTERNS][NUM_AGENTS];
    WideMask columns_held[COLUMN_PATTERNS][NUM_AGENTS];
    // Where in a plane each read row of each agent's window starts, agent k in lane k.
    LaneMask row_offset[WINDOW_ROWS_READ];
};

}  // namespace
}  // namespace scoutgrid
