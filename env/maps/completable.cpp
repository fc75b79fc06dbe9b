#include "env/maps/completable.hpp"

#include <cstdint>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

namespace {

constexpr std::uint32_t FULL_ROW = 0xFFFFFFFFu;

// Rows of cells as bits, column y in bit y.
using PackedMap = std::uint32_t[MAP_SIDE];

// The cells reachable from the centre through passable ones: grown in every direction, row by
// row from the top (a row grows from the row above as that row now stands), until nothing
// changes.
void reachable(const PackedMap &passable, PackedMap &reached) {
    for (int x = 0; x < MAP_SIDE; ++x) {
        reached[x] = 0;
    }
    reached[CENTRE] = passable[CENTRE] & (1u << CENTRE);
    bool growing = true;
    while (growing) {
        growing = false;
        std::uint32_t above = 0;
        for (int x = 0; x < MAP_SIDE; ++x) {
            const std::uint32_t row = reached[x];
            const std::uint32_t below = x + 1 < MAP_SIDE ? reached[x + 1] : 0;
            const std::uint32_t grown = (row | (row << 1) | (row >> 1) | above | below) & passable[x];
            growing |= grown != row;
            above = grown;
            reached[x] = grown;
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
            row |= static_cast<std::uint32_t>(plane[x * MAP_SIDE + y] < WALL) << y;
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
        for (int y = 0; y < MAP_SIDE; ++y) {
            if (!((reached[x] >> y) & 1u)) {
                plane[x * MAP_SIDE + y] = WALL;
            }
        }
    }
    return completable;
}

}  // namespace scoutgrid::maps
