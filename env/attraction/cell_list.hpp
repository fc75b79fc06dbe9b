#pragma once

// The branch-free compaction of the cells some agent takes, compiled once per instruction set
// (see env/attraction/wide_lanes.hpp).

#include <array>
#include <cstdint>
#include <cstring>

#include "env/attraction/wide_lanes.hpp"
#include "env/constants.hpp"
#include "env/lanes.hpp"

namespace scoutgrid {
namespace {

// For each set of taken lanes (bit j for lane j), their indices packed into 16-bit slots in
// order, and how many there are.
struct TakenLanes {
    std::uint64_t indices;
    int count;
};
constexpr std::array<TakenLanes, 16> all_taken_lanes() {
    std::array<TakenLanes, 16> table{};
    for (unsigned bits = 0; bits < 16; ++bits) {
        for (unsigned j = 0; j < 4; ++j) {
            if (bits & (1u << j)) {
                table[bits].indices |= std::uint64_t{j} << (16 * table[bits].count++);
            }
        }
    }
    return table;
}
inline constexpr std::array<TakenLanes, 16> TAKEN_LANES = all_taken_lanes();

// The cells that some agent takes, in row-major order, so that the work on them runs without
// branches. takes(c) tells which of the WIDTH cells from c on are taken, lane l for cell c + l;
// they are appended four at a time without a branch. The list is read GROUPS cells at a time:
// the slots after the last cell hold cell 0, which the reader masks off.
struct CellList {
    template <class Takes>
    explicit CellList(Takes takes) {
        // Counted in a local: the count in the object would have to be reread after every store
        // into cells, which might have changed it as far as the compiler can tell.
        int listed = 0;
        for (int c = 0; c < FLAT_MAP_SIZE; c += WIDTH) {
            const std::uint32_t bits = wide_bits(takes(c));
            for (int four = 0; four < WIDTH; four += 4) {
                const TakenLanes t = TAKEN_LANES[bits >> four & 15u];
                const std::uint64_t packed =
                    t.indices + std::uint64_t{0x0001000100010001} * static_cast<unsigned>(c + four);
                std::memcpy(cells + listed, &packed, sizeof packed);
                listed += t.count;
            }
        }
        count = listed;
        std::memset(cells + listed, 0, sizeof(std::uint16_t) * GROUPS);
    }
    // Each four cells write four slots from the count on; the count never passes the first of
    // them, so the slots stay inside the array.
    std::uint16_t cells[FLAT_MAP_SIZE + GROUPS];
    int count = 0;
};

// How many cells some agent takes, takes as for CellList.
template <class Takes>
int count_taken(Takes takes) {
    int count = 0;
    for (int c = 0; c < FLAT_MAP_SIZE; c += WIDTH) {
        count += __builtin_popcount(wide_bits(takes(c)));
    }
    return count;
}

// From this many taken cells on, a kernel goes over every cell, masking the cells nobody takes,
// instead of listing the taken ones: a listed cell costs about a third more than a masked one.
inline constexpr int DENSE_MIN_TAKEN_CELLS = 3 * FLAT_MAP_SIZE / 4;

}  // namespace
}  // namespace scoutgrid
