#pragma once

// The branch-free compaction of the cells some agent takes in the rows where few are, compiled
// once per instruction set (see env/attraction/wide_lanes.hpp).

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

// The taken cells of the sparse rows, in row-major order, waiting to be pulled GROUPS at a time:
// a row's cells are appended four at a time without a branch, and every full group is pulled
// before the next row comes, so at most GROUPS - 1 cells wait across rows.
struct PendingCells {
    // Appends the cells of row r whose bit is set in bits (bit y for column y).
    void append(int r, std::uint32_t bits) {
        // Counted in a local: the count in the object would have to be reread after every store
        // into cells, which might have changed it as far as the compiler can tell.
        int listed = count;
        for (int four = 0; four < MAP_SIDE; four += 4) {
            const TakenLanes t = TAKEN_LANES[bits >> four & 15u];
            const std::uint64_t packed = t.indices + std::uint64_t{0x0001000100010001} *
                                                         static_cast<unsigned>(r * MAP_SIDE + four);
            std::memcpy(cells + listed, &packed, sizeof packed);
            listed += t.count;
        }
        count = listed;
    }
    // pull(at, n) for every full group, at[0] to at[GROUPS - 1] with n = GROUPS; the rest stays.
    template <class Pull>
    void pull_full_groups(Pull pull) {
        int done = 0;
        for (; done + GROUPS <= count; done += GROUPS) {
            pull(cells + done, GROUPS);
        }
        for (int i = done; i < count; ++i) {
            cells[i - done] = cells[i];
        }
        count -= done;
    }
    // pull(at, n) for the n < GROUPS cells left, the slots after them naming cell 0.
    template <class Pull>
    void pull_rest(Pull pull) {
        if (count > 0) {
            std::memset(cells + count, 0, sizeof(std::uint16_t) * GROUPS);
            pull(cells, count);
            count = 0;
        }
    }
    // The cells left from earlier rows and a row's cells, with room for the four slots that
    // appending writes from the count on and for the GROUPS that pull_rest clears.
    std::uint16_t cells[GROUPS - 1 + MAP_SIDE + 4];
    int count = 0;
};

}  // namespace
}  // namespace scoutgrid
