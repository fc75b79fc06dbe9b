#pragma once

// The pull of every cell of the map that some agent takes, a row at a time, compiled once per
// instruction set (see env/attraction/wide_lanes.hpp). A row where many cells are taken is
// pulled a block at a time, every cell computed and the untaken ones masked (see
// env/attraction/map_blocks.hpp); a row with few is listed, its taken cells pulled GROUPS at a
// time. Each row's values are read just before its cells are pulled, so that the reading of a
// plane that is not in the caches overlaps the arithmetic instead of preceding it.

#include <cstdint>

#include "env/attraction/cell_list.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/map_blocks.hpp"
#include "env/attraction/wide_lanes.hpp"
#include "env/constants.hpp"

namespace scoutgrid {
namespace {

// From this many taken cells of its 32 on, a row is pulled a block at a time: a listed cell
// costs about two and a half times a cell of a block.
inline constexpr int DENSE_ROW_MIN_TAKEN = 13;

// Which cells of row r some agent takes, bit y for column y.
template <class Cells>
inline std::uint32_t row_bits(const Cells &cells, int r) {
    std::uint32_t bits = 0;
    for (int b = 0; b < BLOCKS_PER_ROW; ++b) {
        bits |= wide_bits(cells.takes(r * MAP_SIDE + b * WIDTH)) << (b * WIDTH);
    }
    return bits;
}

// The summed pull of the cells that Cells describes:
//   takes(c): which of the WIDTH cells from c on some agent takes, lane l for cell c + l;
//   weigh_block(c, d2, w, take): the weights and the taking lanes of the block from c on;
//   weigh_listed(at, d2, w, take): the same for the listed cells at[0] to at[GROUPS - 1];
// d2 holds the squared distances of the cells the lanes see.
template <PowRule R, class Cells>
AgentAttractions pull_of_cells(const Cells &cells, const float *agent_positions, std::int32_t pow) {
    const Wide px = tiled(agent_xs(agent_positions));
    const Wide py = tiled(agent_ys(agent_positions));
    const BlockColumns columns(py);
    LaneSums sums;
    PendingCells pending;
    const auto pull_listed = [&](const std::uint16_t *at, int n) {
        const CellOffsets offsets(spread_cells(at), px, py);
        Wide w;
        WideMask take;
        cells.weigh_listed(at, offsets.d2, w, take);
        add_lane_pulls<R>(sums, offsets.dx, offsets.dy, offsets.d2, w, take & (GROUP_INDEX < n),
                          pow);
    };
    for (int r = 0; r < MAP_SIDE; ++r) {
        const std::uint32_t bits = row_bits(cells, r);
        if (__builtin_popcount(bits) < DENSE_ROW_MIN_TAKEN) {
            pending.append(r, bits);
            pending.pull_full_groups(pull_listed);
            continue;
        }
        pending.pull_rest(pull_listed);
        const Wide dx = wide_splat(static_cast<float>(r)) - px;
        const Wide dx2 = dx * dx;
        for (int b = 0; b < BLOCKS_PER_ROW; ++b) {
            const Wide d2[NUM_AGENTS] = {dx2 + columns.dy2[b][0], dx2 + columns.dy2[b][1],
                                         dx2 + columns.dy2[b][2], dx2 + columns.dy2[b][3]};
            Wide w[NUM_AGENTS];
            WideMask take[NUM_AGENTS];
            cells.weigh_block(r * MAP_SIDE + b * WIDTH, d2, w, take);
            add_block_pulls<R>(sums, dx, columns.dy[b], d2, w, take, pow);
        }
    }
    pending.pull_rest(pull_listed);
    return sums.result();
}

}  // namespace
}  // namespace scoutgrid
