#pragma once

// The whole map as rows of blocks, for the kernels that visit every cell, compiled once per
// instruction set (see env/attraction/wide_lanes.hpp). A block is WIDTH consecutive cells of one
// row, handled as four vectors: group g of vector j holds cell 4g + j of the block, agent k in
// lane 4g + k. So one load of a plane gives a block's values, and an in-group shuffle puts each
// value where its cell's lanes are (a transposition, for four planes of their own); the column
// offsets of every block are computed once per call, the row offsets once per row.

#include <cstddef>
#include <utility>

#include "env/attraction/wide_lanes.hpp"
#include "env/constants.hpp"

namespace scoutgrid {
namespace {

inline constexpr int BLOCKS_PER_ROW = MAP_SIDE / WIDTH;
static_assert(BLOCKS_PER_ROW * WIDTH == MAP_SIDE);

// Lane 4g + k holds 4g + j: the column within its block of cell 4g + j.
template <int j, std::size_t... lane>
constexpr WideInts block_columns_impl(std::index_sequence<lane...>) {
    return WideInts{static_cast<std::int32_t>((lane & ~std::size_t{3}) + j)...};
}
template <int j>
inline constexpr WideInts BLOCK_COLUMN = block_columns_impl<j>(std::make_index_sequence<WIDTH>{});

// Each agent's offsets along the rows of the map, (column - py) and its square, block by block:
// float(column) - py is exactly what a loop over cells computes.
struct BlockColumns {
    explicit BlockColumns(Wide py) {
        for (int b = 0; b < BLOCKS_PER_ROW; ++b) {
            fill(b, py, std::make_index_sequence<NUM_AGENTS>{});
        }
    }
    template <std::size_t... j>
    void fill(int b, Wide py, std::index_sequence<j...>) {
        ((dy[b][j] = to_floats(BLOCK_COLUMN<j> + b * WIDTH) - py), ...);
        ((dy2[b][j] = dy[b][j] * dy[b][j]), ...);
    }
    Wide dy[BLOCKS_PER_ROW][NUM_AGENTS], dy2[BLOCKS_PER_ROW][NUM_AGENTS];
};

// Lane 4g + k of out[j] holds cell 4g + j of the block of values, for every agent k.
inline void spread_block(Wide values, Wide out[NUM_AGENTS]) {
    out[0] = repeated_in_groups<0>(values);
    out[1] = repeated_in_groups<1>(values);
    out[2] = repeated_in_groups<2>(values);
    out[3] = repeated_in_groups<3>(values);
}
inline void spread_block(WideMask values, WideMask out[NUM_AGENTS]) {
    out[0] = repeated_in_groups<0>(values);
    out[1] = repeated_in_groups<1>(values);
    out[2] = repeated_in_groups<2>(values);
    out[3] = repeated_in_groups<3>(values);
}

}  // namespace
}  // namespace scoutgrid
