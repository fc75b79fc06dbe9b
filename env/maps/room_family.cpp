#include "env/maps/families.hpp"
#include "env/maps/stream.hpp"

namespace scoutgrid::maps {

namespace {

constexpr int BLOCKS = 4;
constexpr int BLOCK = MAP_SIDE / BLOCKS;
constexpr int LINKS = BLOCKS - 1;
// A corridor runs from the middle of one block to the middle of the next.
constexpr int HALF = BLOCK / 2;
constexpr int CORRIDOR_WIDTH = 3;

}  // namespace

void draw_rooms(std::uint64_t key, const RoomParameters &parameters, float *plane) {
    Stream stream(key);
    const StreamBlock up_draws = stream.take(BLOCKS * BLOCKS);
    const StreamBlock down_draws = stream.take(LINKS * BLOCKS);
    const StreamBlock across_draws = stream.take(BLOCKS * LINKS);
    const StreamBlock margins = stream.take(4 * BLOCKS * BLOCKS);  // top, bottom, left, right
    const StreamBlock lanes = stream.take(2 * BLOCKS * LINKS);     // across, then down

    // A spanning tree of the 4 x 4 rooms: each room but the first joins the room above or the
    // room to its left (the only choice on the top row and the left column); extra links make
    // loops. down[i][j] links room (i, j) to (i + 1, j), across[i][j] room (i, j) to (i, j + 1).
    bool up[BLOCKS][BLOCKS];
    for (int i = 0; i < BLOCKS; ++i) {
        for (int j = 0; j < BLOCKS; ++j) {
            up[i][j] = i > 0 && (j == 0 || up_draws.random(i * BLOCKS + j) < 0.5f);
        }
    }
    bool down[LINKS][BLOCKS];
    bool across[BLOCKS][LINKS];
    for (int i = 0; i < LINKS; ++i) {
        for (int j = 0; j < BLOCKS; ++j) {
            down[i][j] = up[i + 1][j] || down_draws.random(i * BLOCKS + j) < parameters.loops;
        }
    }
    for (int i = 0; i < BLOCKS; ++i) {
        for (int j = 0; j < LINKS; ++j) {
            across[i][j] = !up[i][j + 1] || across_draws.random(i * LINKS + j) < parameters.loops;
        }
    }

    bool corridor[MAP_SIDE][MAP_SIDE] = {};
    for (int i = 0; i < BLOCKS; ++i) {
        for (int link = 0; link < LINKS; ++link) {
            if (across[i][link]) {
                const int lane = i * BLOCK + lanes.integer(i * LINKS + link, 2, 2);
                for (int x = lane; x < lane + CORRIDOR_WIDTH; ++x) {
                    for (int y = HALF + link * BLOCK; y < HALF + (link + 1) * BLOCK; ++y) {
                        corridor[x][y] = true;
                    }
                }
            }
        }
    }
    for (int j = 0; j < BLOCKS; ++j) {
        for (int link = 0; link < LINKS; ++link) {
            if (down[link][j]) {
                const int lane = j * BLOCK + lanes.integer(BLOCKS * LINKS + j * LINKS + link, 2, 2);
                for (int x = HALF + link * BLOCK; x < HALF + (link + 1) * BLOCK; ++x) {
                    for (int y = lane; y < lane + CORRIDOR_WIDTH; ++y) {
                        corridor[x][y] = true;
                    }
                }
            }
        }
    }

    // Margins of 1 or 2 cells on each side leave rooms 4 to 6 cells wide: room (i, j) holds
    // the cells of its block from row top to BLOCK - bottom and column left to BLOCK - right.
    int room_bounds[4][BLOCKS][BLOCKS];  // top, bottom, left, right
    for (int side = 0; side < 4; ++side) {
        for (int room = 0; room < BLOCKS * BLOCKS; ++room) {
            room_bounds[side][room / BLOCKS][room % BLOCKS] =
                margins.integer(side * BLOCKS * BLOCKS + room, 1, 2);
        }
    }
    // Rooms are ground, as the corridor's value times 0: a corridor through a room leaves -0.0.
    for (int x = 0; x < MAP_SIDE; ++x) {
        for (int y = 0; y < MAP_SIDE; ++y) {
            const int i = x / BLOCK;
            const int j = y / BLOCK;
            const int row = x % BLOCK;
            const int column = y % BLOCK;
            const bool in_room =
                row >= room_bounds[0][i][j] && row < BLOCK - room_bounds[1][i][j] &&
                column >= room_bounds[2][i][j] && column < BLOCK - room_bounds[3][i][j];
            const float terrain = WALL - (WALL - FAST_GROUND) * (corridor[x][y] ? 1.0f : 0.0f);
            plane[x * MAP_SIDE + y] = terrain * (in_room ? 0.0f : 1.0f);
        }
    }
}

}  // namespace scoutgrid::maps
