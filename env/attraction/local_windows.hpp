#pragma once

// Per-agent geometry of the attraction kernels, compiled once per instruction set (see
// env/attraction/wide_lanes.hpp).

#include <algorithm>

#include "env/attraction/wide_lanes.hpp"
#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/lanes.hpp"

namespace scoutgrid {
namespace {

inline Lanes agent_xs(const float *agent_positions) {
    return Lanes{agent_positions[0], agent_positions[2], agent_positions[4], agent_positions[6]};
}
inline Lanes agent_ys(const float *agent_positions) {
    return Lanes{agent_positions[1], agent_positions[3], agent_positions[5], agent_positions[7]};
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

// The 7 x 7 windows of the four agents, lanes in step: lane k at window row r and column c holds
// the cell r rows and c columns from its window's corner, or nothing where its window is cut off
// by the map's edge (its index then points at a cell inside the map, to be ignored). Visiting r
// outer and c inner keeps each lane in the row-major order of its own window.
inline constexpr int WINDOW_SIDE = 2 * VIEW_RADIUS + 1;
struct LocalWindows {
    explicit LocalWindows(const float *agent_positions) {
        const Lanes px = agent_xs(agent_positions);
        const Lanes py = agent_ys(agent_positions);
        for (int k = 0; k < NUM_AGENTS; ++k) {
            const Window w = window_around(agent_positions[2 * k], agent_positions[2 * k + 1]);
            for (int i = 0; i < WINDOW_SIDE; ++i) {
                row_x[i][k] = static_cast<float>(w.row_begin + i);
                col_y[i][k] = static_cast<float>(w.col_begin + i);
                row_held[i][k] = w.row_begin + i < w.row_end ? -1 : 0;
                col_held[i][k] = w.col_begin + i < w.col_end ? -1 : 0;
                row_start[i][k] = std::min(w.row_begin + i, MAP_SIDE - 1) * MAP_SIDE;
                col_index[i][k] = std::min(w.col_begin + i, MAP_SIDE - 1);
            }
        }
        for (int i = 0; i < WINDOW_SIDE; ++i) {
            row_dx[i] = row_x[i] - px;
            row_dx2[i] = row_dx[i] * row_dx[i];
            col_dy[i] = col_y[i] - py;
            col_dy2[i] = col_dy[i] * col_dy[i];
        }
    }
    int cell(int k, int r, int c) const { return row_start[r][k] + col_index[c][k]; }
    // The value of each lane's cell (r, c), lane k read from planes[k].
    Lanes values(const float *const planes[NUM_AGENTS], int r, int c) const {
        return Lanes{planes[0][cell(0, r, c)], planes[1][cell(1, r, c)], planes[2][cell(2, r, c)],
                     planes[3][cell(3, r, c)]};
    }
    Lanes row_x[WINDOW_SIDE], col_y[WINDOW_SIDE];
    Lanes row_dx[WINDOW_SIDE], row_dx2[WINDOW_SIDE], col_dy[WINDOW_SIDE], col_dy2[WINDOW_SIDE];
    LaneMask row_held[WINDOW_SIDE], col_held[WINDOW_SIDE];
    int row_start[WINDOW_SIDE][NUM_AGENTS], col_index[WINDOW_SIDE][NUM_AGENTS];
};

}  // namespace
}  // namespace scoutgrid
