#include "env/maps/completable.hpp"

#include <cstdint>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

namespace {

constexpr std::uint32_t FULL_ROW = 0xFFFFFFFFu;

// Bit y of a row, as a table so that the loops over a row's cells vectorise.
struct ColumnBits {
    std::uint32_t bit[MAP_SIDE];
    constexpr ColumnBits() : bit() {
        for (int y = 0; y < MAP_SIDE; ++y) {
            bit[y] = 1u << y;
        }
    }
};
constexpr ColumnBits COLUMN_BITS;

// Rows of cells as bits, column y in bit y.
using PackedMap = std::uint32_t[MAP_SIDE];

// The seeds spread along the runs of passable cells of their row, both ways: a fill that
// doubles its reach at each step.
std::uint32_t fill_row(std::uint32_t seeds, std::uint32_t passable) {
    std::uint32_t up = seeds;
    std::uint32_t down = seeds;
    std::uint32_t up_through = passable;
    std::uint32_t down_through = passable;
    for (int reach = 1; reach < MAP_SIDE; reach *= 2) {
        up |= up_through & (up << reach);
        down |= down_through & (down >> reach);
        up_through &= up_through << reach;
        down_through &= down_through >> reach;
    }
    return up | down;
}

// The cells reachable from the centre through passable ones: sweeps down and up the rows, each
// row taking what the row before it reaches and filling it along its runs, until a pair of
// sweeps changes nothing.
void reachable(const PackedMap &passable, PackedMap &reached) {
    for (int x = 0; x < MAP_SIDE; ++x) {
        reached[x] = 0;
    }
    reached[CENTRE] = fill_row(passable[CENTRE] & (1u << CENTRE), passable[CENTRE]);
    bool growing = true;
    while (growing) {
        growing = false;
        auto grow = [&](int x, int from) {
            const std::uint32_t grown =
                fill_row(reached[x] | (reached[from] & passable[x]), passable[x]);
            growing |= grown != reached[x];
            reached[x] = grown;
        };
        for (int x = 1; x < MAP_SIDE; ++x) {
            grow(x, x - 1);
        }
        for (int x = MAP_SIDE - 2; x >= 0; --x) {
            grow(x, x + 1);
        }
    }
}

}  // namespace

bool make_completable(float *plane) {
    for (int x = START_BEGIN; x < START_END; ++x) {
        for (int y = START_BEGIN; y < START_END; ++y) {
            float &cell = plane[x * MAP_SIDE + y];
            cell = cell < GROUND ? cell : GROUND;
        }
    }
    PackedMap passable;
    bool walled = false;
    for (int x = 0; x < MAP_SIDE; ++x) {
        std::uint32_t row = 0;
        for (int y = 0; y < MAP_SIDE; ++y) {
            row |= plane[x * MAP_SIDE + y] < WALL ? COLUMN_BITS.bit[y] : 0u;
        }
        passable[x] = row;
        walled |= row != FULL_ROW;
    }
    if (!walled) {
        return true;  // without walls every cell is reachable
    }
    PackedMap reached;
    reachable(passable, reached);
    PackedMap seen;
    for (int x = 0; x < MAP_SIDE; ++x) {
        std::uint32_t row = reached[x];
        for (int shift = 1; shift <= VIEW_RADIUS; ++shift) {
            row |= (reached[x] << shift) | (reached[x] >> shift);
        }
        seen[x] = row;
    }
    bool completable = true;
    for (int x = 0; x < MAP_SIDE; ++x) {
        std::uint32_t wide = 0;
        for (int other = x - VIEW_RADIUS; other <= x + VIEW_RADIUS; ++other) {
            wide |= other >= 0 && other < MAP_SIDE ? seen[other] : 0;
        }
        completable &= wide == FULL_ROW;
        if (reached[x] != FULL_ROW) {
            for (int y = 0; y < MAP_SIDE; ++y) {
                float &cell = plane[x * MAP_SIDE + y];
                cell = (reached[x] & COLUMN_BITS.bit[y]) != 0 ? cell : WALL;
            }
        }
    }
    return completable;
}

}  // namespace scoutgrid::maps
