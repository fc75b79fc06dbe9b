#include <algorithm>
#include <cstdint>

#include "env/maps/families.hpp"
#include "env/maps/stream.hpp"

namespace scoutgrid::maps {

namespace {

constexpr int FRAMED = MAP_SIDE + 2;

// Walls in a frame of ground one cell wide, which the rule reads but never changes.
using FramedWalls = std::uint8_t[FRAMED][FRAMED];

void clear_start(FramedWalls &walls) {
    for (int x = START_BEGIN; x < START_END; ++x) {
        std::fill(walls[x + 1] + START_BEGIN + 1, walls[x + 1] + START_END + 1, 0);
    }
}

}  // namespace

void draw_caves(std::uint64_t key, const CaveParameters &parameters, float *plane) {
    Stream stream(key);
    const StreamBlock cells = stream.take(FLAT_MAP_SIZE);
    FramedWalls walls = {};
    for (int x = 0; x < MAP_SIDE; ++x) {
        for (int y = 0; y < MAP_SIDE; ++y) {
            walls[x + 1][y + 1] = cells.random(x * MAP_SIDE + y) < parameters.fill;
        }
    }
    clear_start(walls);
    for (std::int32_t iteration = 0; iteration < parameters.iterations; ++iteration) {
        // Each cell becomes wall when at least five of its 3 x 3 block are, all at once.
        std::uint8_t columns[FRAMED][MAP_SIDE];  // [x][y]: the walls of the 3 cells across y
        for (int x = 0; x < FRAMED; ++x) {
            for (int y = 0; y < MAP_SIDE; ++y) {
                columns[x][y] = walls[x][y] + walls[x][y + 1] + walls[x][y + 2];
            }
        }
        for (int x = 0; x < MAP_SIDE; ++x) {
            for (int y = 0; y < MAP_SIDE; ++y) {
                walls[x + 1][y + 1] = columns[x][y] + columns[x + 1][y] + columns[x + 2][y] >= 5;
            }
        }
        clear_start(walls);
    }
    for (int x = 0; x < MAP_SIDE; ++x) {
        for (int y = 0; y < MAP_SIDE; ++y) {
            plane[x * MAP_SIDE + y] = static_cast<float>(walls[x + 1][y + 1]) * WALL;
        }
    }
}

}  // namespace scoutgrid::maps
