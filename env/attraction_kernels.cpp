#include "env/attraction_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "env/cell_index.hpp"
#include "env/lanes.hpp"

namespace scoutgrid {

namespace {

// The distance rule for a target at offset (dx, dy) from one agent.
inline void add_pull(Attraction &sum, float dx, float dy, float weight, std::int32_t pow) {
    const float d2 = dx * dx + dy * dy;
    if (d2 < MIN_SQUARED_DISTANCE) {
        return;
    }
    const float dist = std::sqrt(d2);
    const float q = weight / attraction_denominator(d2, dist, pow);
    sum.c0 += q * dx;
    sum.c1 += q * dy;
}

static_assert(NUM_AGENTS == 4, "the kernels give each agent one of the four lanes");

inline constexpr Lanes ZERO_LANES = {0.0f, 0.0f, 0.0f, 0.0f};
inline constexpr Lanes ONE_LANES = {1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr LaneMask ALL_LANES = {-1, -1, -1, -1};

inline Lanes lane_sqrt(Lanes v) {
    for (int k = 0; k < NUM_AGENTS; ++k) {
        v[k] = std::sqrt(v[k]);
    }
    return v;
}

// Lane k takes the value of lane (k + step) mod 4.
template <int step>
inline Lanes rotated(Lanes v) {
    return Lanes{v[step % 4], v[(step + 1) % 4], v[(step + 2) % 4], v[(step + 3) % 4]};
}
template <int step>
inline LaneMask rotated(LaneMask v) {
    return LaneMask{v[step % 4], v[(step + 1) % 4], v[(step + 2) % 4], v[(step + 3) % 4]};
}

struct LaneSums {
    Lanes c0 = ZERO_LANES;
    Lanes c1 = ZERO_LANES;
    AgentAttractions result() const {
        AgentAttractions out;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            out.of[k] = Attraction{c0[k], c1[k]};
        }
        return out;
    }
};

// The three forms of the distance rule's denominator, chosen once per call.
enum class PowRule { SQUARED_DISTANCE, DIST_TIMES_SQUARED, CHAIN };
template <PowRule R>
using Rule = std::integral_constant<PowRule, R>;

template <class Kernel>
AgentAttractions with_pow_rule(std::int32_t pow, Kernel kernel) {
    if (pow == 1) {
        return kernel(Rule<PowRule::SQUARED_DISTANCE>{});
    }
    if (pow == 2) {
        return kernel(Rule<PowRule::DIST_TIMES_SQUARED>{});
    }
    return kernel(Rule<PowRule::CHAIN>{});
}

// Plane kernels read each cell's value as its weight or, inverted, 1 - value; chosen once per
// call, so that no cell tests it.
template <class Kernel>
AgentAttractions with_weighing(bool invert, Kernel kernel) {
    return invert ? kernel(std::true_type{}) : kernel(std::false_type{});
}

// The chain of attraction_denominator for every lane at once. A lane whose product stops
// changing keeps its value under further factors, so running on until no lane changes gives
// each lane the value of its own chain; NaN lanes stay NaN and do not hold the others up.
inline Lanes chained_denominators(Lanes dist, std::int32_t pow) {
    Lanes den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const Lanes next = den * dist;
        const LaneMask changed = (next != den) & (next == next);
        den = next;
        if (!any_lane(changed)) {
            break;
        }
    }
    return den;
}

// The lanes of v where keep is set and +0.0 elsewhere, by masking the bits.
inline Lanes kept_or_zero(LaneMask keep, Lanes v) {
    return reinterpret_cast<Lanes>(keep & reinterpret_cast<LaneMask>(v));
}

// Adds one target per lane, (dx, dy) away with squared distance d2 and weight w, to the lanes
// that take it. A lane that does not (or whose target lies within the skip distance) adds +0.0,
// which leaves its sum unchanged: a sum that starts at +0.0 never becomes -0.0. What such a lane
// computes is thrown away (a division by zero there gives an infinity or a NaN and no trap);
// only the chain gives it d2 = 1, so that it ends at once instead of running on for nothing.
template <PowRule R>
inline void add_pulls(LaneSums &sums, Lanes dx, Lanes dy, Lanes d2, Lanes w, LaneMask take,
                      std::int32_t pow) {
    const LaneMask kept = take & ~(d2 < MIN_SQUARED_DISTANCE);
    Lanes den;
    if constexpr (R == PowRule::SQUARED_DISTANCE) {
        den = d2;
    } else if constexpr (R == PowRule::DIST_TIMES_SQUARED) {
        den = lane_sqrt(d2) * d2;
    } else {
        den = chained_denominators(lane_sqrt(kept ? d2 : ONE_LANES), pow);
    }
    const Lanes q = w / den;
    sums.c0 += kept_or_zero(kept, q * dx);
    sums.c1 += kept_or_zero(kept, q * dy);
}

inline float cell_weight(float value, bool invert) { return invert ? 1.0f - value : value; }
inline Lanes cell_weights(Lanes values, bool invert) {
    return invert ? ONE_LANES - values : values;
}

inline Lanes agent_xs(const float *agent_positions) {
    return Lanes{agent_positions[0], agent_positions[2], agent_positions[4], agent_positions[6]};
}
inline Lanes agent_ys(const float *agent_positions) {
    return Lanes{agent_positions[1], agent_positions[3], agent_positions[5], agent_positions[7]};
}

// Offsets of every row and column from each agent and their squares, so that a cell's squared
// distance dx * dx + dy * dy is one addition.
struct MapOffsets {
    explicit MapOffsets(const float *agent_positions) {
        const Lanes px = agent_xs(agent_positions);
        const Lanes py = agent_ys(agent_positions);
        for (int i = 0; i < MAP_SIDE; ++i) {
            row_dx[i] = static_cast<float>(i) - px;
            row_dx2[i] = row_dx[i] * row_dx[i];
            col_dy[i] = static_cast<float>(i) - py;
            col_dy2[i] = col_dy[i] * col_dy[i];
        }
    }
    Lanes row_dx[MAP_SIDE];
    Lanes row_dx2[MAP_SIDE];
    Lanes col_dy[MAP_SIDE];
    Lanes col_dy2[MAP_SIDE];
};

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

// The cells that some agent takes, in row-major order: the work then runs without branches.
// takes_four(c) tells which of the cells c to c + 3 are taken, lane j for cell c + j; they are
// appended four at a time without a branch.
struct CellList {
    template <class TakesFour>
    explicit CellList(TakesFour takes_four) {
        // Counted in a local: the count in the object would have to be reread after every store
        // into cells, which might have changed it as far as the compiler can tell.
        int listed = 0;
        for (int c = 0; c < FLAT_MAP_SIZE; c += 4) {
            const TakenLanes t = TAKEN_LANES[lane_bits(takes_four(c))];
            const std::uint64_t packed = t.indices + std::uint64_t{0x0001000100010001} * c;
            std::memcpy(cells + listed, &packed, sizeof packed);
            listed += t.count;
        }
        count = listed;
    }
    // Each group of four writes four slots from the count on; the count never passes the group's
    // first cell, so the slots stay inside the array.
    std::uint16_t cells[FLAT_MAP_SIZE];
    int count = 0;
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

// Pull of one plane that every agent weighs alike: a cell one agent skips every agent skips.
template <PowRule R, bool invert>
AgentAttractions whole_map_shared_plane(const float *plane, const float *agent_positions,
                                        std::int32_t pow) {
    const MapOffsets offsets(agent_positions);
    const CellList list([&](int c) {
        return ~(cell_weights(load_lanes(plane + c), invert) <= MIN_CELL_WEIGHT);
    });
    LaneSums sums;
    for (int i = 0; i < list.count; ++i) {
        const unsigned c = list.cells[i];
        const unsigned x = c / MAP_SIDE;
        const unsigned y = c % MAP_SIDE;
        const float w = cell_weight(plane[c], invert);
        add_pulls<R>(sums, offsets.row_dx[x], offsets.col_dy[y],
                     offsets.row_dx2[x] + offsets.col_dy2[y], Lanes{w, w, w, w}, ALL_LANES, pow);
    }
    return sums.result();
}

// Pull of lane k's own plane planes[k] on each lane; the four weights of a cell are gathered
// side by side first, for the cells that some agent takes.
template <PowRule R, bool invert>
AgentAttractions whole_map_own_planes(const float *const planes[NUM_AGENTS],
                                      const float *agent_positions, std::int32_t pow) {
    const MapOffsets offsets(agent_positions);
    Lanes weights[FLAT_MAP_SIZE];
    LaneMask takes[FLAT_MAP_SIZE];
    const CellList list([&](int c) {
        // Lane j of w[k] is agent k's weight of cell c + j.
        Lanes w[NUM_AGENTS];
        LaneMask any_agent = {0, 0, 0, 0};
        for (int k = 0; k < NUM_AGENTS; ++k) {
            w[k] = cell_weights(load_lanes(planes[k] + c), invert);
            any_agent |= ~(w[k] <= MIN_CELL_WEIGHT);
        }
        if (any_lane(any_agent)) {
            for (int j = 0; j < NUM_AGENTS; ++j) {
                weights[c + j] = Lanes{w[0][j], w[1][j], w[2][j], w[3][j]};
                takes[c + j] = ~(weights[c + j] <= MIN_CELL_WEIGHT);
            }
        }
        return any_agent;
    });
    LaneSums sums;
    for (int i = 0; i < list.count; ++i) {
        const unsigned c = list.cells[i];
        const unsigned x = c / MAP_SIDE;
        const unsigned y = c % MAP_SIDE;
        add_pulls<R>(sums, offsets.row_dx[x], offsets.col_dy[y],
                     offsets.row_dx2[x] + offsets.col_dy2[y], weights[c], takes[c], pow);
    }
    return sums.result();
}

template <PowRule R, bool invert>
AgentAttractions local_plane(const float *const planes[NUM_AGENTS], const float *agent_positions,
                             std::int32_t pow) {
    const LocalWindows local(agent_positions);
    LaneSums sums;
    for (int r = 0; r < WINDOW_SIDE; ++r) {
        for (int c = 0; c < WINDOW_SIDE; ++c) {
            const Lanes w = cell_weights(local.values(planes, r, c), invert);
            const LaneMask take = local.row_held[r] & local.col_held[c] & ~(w <= MIN_CELL_WEIGHT);
            if (!any_lane(take)) {
                continue;
            }
            add_pulls<R>(sums, local.row_dx[r], local.col_dy[c],
                         local.row_dx2[r] + local.col_dy2[c], w, take, pow);
        }
    }
    return sums.result();
}

// Each lane's squared distances as a rival for the cells of the others: agent k's own where it is
// alive with a position that is a number, +inf (nearer than nothing) otherwise. The live rivals'
// values add up exactly as the lane's own d2 does, bit for bit.
struct RivalOffsets {
    RivalOffsets(const MapOffsets &offsets, LaneMask rivals) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        const Lanes never = {inf, inf, inf, inf};
        for (int i = 0; i < MAP_SIDE; ++i) {
            row_dx2[i] = rivals ? offsets.row_dx2[i] : never;
            col_dy2[i] = rivals ? offsets.col_dy2[i] : never;
        }
    }
    Lanes row_dx2[MAP_SIDE];
    Lanes col_dy2[MAP_SIDE];
};

inline Lanes lane_min(Lanes a, Lanes b) { return a < b ? a : b; }

template <PowRule R>
AgentAttractions whole_map_frontier(const EnvStateView &view, LaneMask alive, std::int32_t pow) {
    const MapOffsets offsets(view.agent_positions);
    // A rival at NaN is nearer to no cell, as a comparison with NaN is false.
    const Lanes px = agent_xs(view.agent_positions);
    const Lanes py = agent_ys(view.agent_positions);
    const RivalOffsets rival(offsets, alive & (px == px) & (py == py));
    const CellList list(
        [&](int c) { return ~(load_lanes(view.explored_mask + c) > EXPLORED_THRESHOLD); });
    LaneSums sums;
    for (int i = 0; i < list.count; ++i) {
        const unsigned x = list.cells[i] / MAP_SIDE;
        const unsigned y = list.cells[i] % MAP_SIDE;
        // Every lane looks at the same cell, so agent k's distance to it is lane k's own; the
        // lane loses the cell when some rival is strictly nearer. The nearest of all four
        // rivals serves every lane: a lane that is a rival is one at its own distance, which is
        // never strictly nearer than itself.
        const Lanes d2 = offsets.row_dx2[x] + offsets.col_dy2[y];
        const Lanes r2 = rival.row_dx2[x] + rival.col_dy2[y];
        const Lanes nearer_half = lane_min(r2, rotated<2>(r2));
        const Lanes nearest = lane_min(nearer_half, rotated<1>(nearer_half));
        add_pulls<R>(sums, offsets.row_dx[x], offsets.col_dy[y], d2, ONE_LANES,
                     ~(d2 > nearest), pow);
    }
    return sums.result();
}

template <PowRule R>
AgentAttractions local_frontier(const EnvStateView &view, LaneMask alive, std::int32_t pow) {
    const float *positions = view.agent_positions;
    const LocalWindows local(positions);
    const float *const masks[NUM_AGENTS] = {view.explored_mask, view.explored_mask,
                                            view.explored_mask, view.explored_mask};
    // Squared offsets of each lane's window rows and columns from agent (lane + step) mod 4, the
    // other agents whose distance to the cell decides whether the lane keeps it.
    Lanes other_dx2[NUM_AGENTS][WINDOW_SIDE], other_dy2[NUM_AGENTS][WINDOW_SIDE];
    const auto fill = [&](auto step) {
        constexpr int s = decltype(step)::value;
        const Lanes ox = rotated<s>(agent_xs(positions));
        const Lanes oy = rotated<s>(agent_ys(positions));
        for (int i = 0; i < WINDOW_SIDE; ++i) {
            const Lanes dx = local.row_x[i] - ox;
            const Lanes dy = local.col_y[i] - oy;
            other_dx2[s][i] = dx * dx;
            other_dy2[s][i] = dy * dy;
        }
    };
    fill(std::integral_constant<int, 1>{});
    fill(std::integral_constant<int, 2>{});
    fill(std::integral_constant<int, 3>{});
    LaneSums sums;
    for (int r = 0; r < WINDOW_SIDE; ++r) {
        for (int c = 0; c < WINDOW_SIDE; ++c) {
            const Lanes own = local.row_dx2[r] + local.col_dy2[c];
            const LaneMask lose =
                (rotated<1>(alive) & (own > other_dx2[1][r] + other_dy2[1][c])) |
                (rotated<2>(alive) & (own > other_dx2[2][r] + other_dy2[2][c])) |
                (rotated<3>(alive) & (own > other_dx2[3][r] + other_dy2[3][c]));
            const LaneMask take = local.row_held[r] & local.col_held[c] &
                                  ~(local.values(masks, r, c) > EXPLORED_THRESHOLD) & ~lose;
            if (!any_lane(take)) {
                continue;
            }
            add_pulls<R>(sums, local.row_dx[r], local.col_dy[c], own, ONE_LANES, take, pow);
        }
    }
    return sums.result();
}

// The wall points near one agent, in the order of the walls and then along each wall.
Attraction local_wall_attraction(std::int32_t pow, float px, float py) {
    Attraction sum{0.0f, 0.0f};
    const auto add_point = [&](float tx, float ty) { add_pull(sum, tx - px, ty - py, 1.0f, pow); };
    const int ix = truncate_coordinate(px);
    const int iy = truncate_coordinate(py);
    // Points along a wall within VIEW_RADIUS positions of the agent's cell; empty far outside.
    const int along_rows_first = std::max(iy - VIEW_RADIUS, WALL_POINT_FIRST);
    const int along_rows_last = std::min(iy + VIEW_RADIUS, WALL_POINT_LAST);
    const int along_cols_first = std::max(ix - VIEW_RADIUS, WALL_POINT_FIRST);
    const int along_cols_last = std::min(ix + VIEW_RADIUS, WALL_POINT_LAST);
    if (ix <= NEAR_WALL_LAST_CELL) {
        for (int i = along_rows_first; i <= along_rows_last; ++i) {
            add_point(WALL_NEAR, static_cast<float>(i));
        }
    }
    if (ix >= FAR_WALL_FIRST_CELL) {
        for (int i = along_rows_first; i <= along_rows_last; ++i) {
            add_point(WALL_FAR, static_cast<float>(i));
        }
    }
    if (iy <= NEAR_WALL_LAST_CELL) {
        for (int i = along_cols_first; i <= along_cols_last; ++i) {
            add_point(static_cast<float>(i), WALL_NEAR);
        }
    }
    if (iy >= FAR_WALL_FIRST_CELL) {
        for (int i = along_cols_first; i <= along_cols_last; ++i) {
            add_point(static_cast<float>(i), WALL_FAR);
        }
    }
    return sum;
}

template <PowRule R>
AgentAttractions all_walls(const float *agent_positions, std::int32_t pow) {
    const Lanes px = agent_xs(agent_positions);
    const Lanes py = agent_ys(agent_positions);
    LaneSums sums;
    const auto add_point = [&](float tx, float ty) {
        const Lanes dx = tx - px;
        const Lanes dy = ty - py;
        add_pulls<R>(sums, dx, dy, dx * dx + dy * dy, ONE_LANES, ALL_LANES, pow);
    };
    for (int i = WALL_POINT_FIRST; i <= WALL_POINT_LAST; ++i) {
        const float t = static_cast<float>(i);
        add_point(WALL_NEAR, t);
        add_point(WALL_FAR, t);
        add_point(t, WALL_NEAR);
        add_point(t, WALL_FAR);
    }
    return sums.result();
}

}  // namespace

float attraction_denominator(float d2, float dist, std::int32_t pow) {
    if (pow == 1) {
        return d2;
    }
    if (pow == 2) {
        return dist * d2;
    }
    if (std::isnan(dist)) {
        return dist;
    }
    float den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const float next = den * dist;
        // Once a factor no longer changes the product (overflow to inf, underflow, dist 1) no
        // later one does, so a huge pow ends here with the same value.
        if (next == den) {
            break;
        }
        den = next;
    }
    return den;
}

AgentAttractions plane_attractions(const float *plane, const float *agent_positions,
                                   std::int32_t pow, bool invert, bool local) {
    const float *const planes[NUM_AGENTS] = {plane, plane, plane, plane};
    return with_pow_rule(pow, [&](auto rule) {
        return with_weighing(invert, [&](auto inverted) {
            constexpr PowRule R = decltype(rule)::value;
            constexpr bool I = decltype(inverted)::value;
            return local ? local_plane<R, I>(planes, agent_positions, pow)
                         : whole_map_shared_plane<R, I>(plane, agent_positions, pow);
        });
    });
}

AgentAttractions trace_attractions(const float *agent_traces, const float *agent_positions,
                                   std::int32_t pow, bool invert, bool local) {
    const float *const planes[NUM_AGENTS] = {agent_traces, agent_traces + FLAT_MAP_SIZE,
                                             agent_traces + 2 * FLAT_MAP_SIZE,
                                             agent_traces + 3 * FLAT_MAP_SIZE};
    return with_pow_rule(pow, [&](auto rule) {
        return with_weighing(invert, [&](auto inverted) {
            constexpr PowRule R = decltype(rule)::value;
            constexpr bool I = decltype(inverted)::value;
            return local ? local_plane<R, I>(planes, agent_positions, pow)
                         : whole_map_own_planes<R, I>(planes, agent_positions, pow);
        });
    });
}

AgentAttractions wall_attractions(const float *agent_positions, std::int32_t pow, bool local) {
    if (local) {
        AgentAttractions out;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            out.of[k] =
                local_wall_attraction(pow, agent_positions[2 * k], agent_positions[2 * k + 1]);
        }
        return out;
    }
    return with_pow_rule(pow, [&](auto rule) {
        return all_walls<decltype(rule)::value>(agent_positions, pow);
    });
}

Attraction agent_attraction(const EnvStateView &view, int agent, std::int32_t pow, bool local) {
    Attraction sum{0.0f, 0.0f};
    const float *positions = view.agent_positions;
    const float px = positions[2 * agent];
    const float py = positions[2 * agent + 1];
    const int ix = truncate_coordinate(px);
    const int iy = truncate_coordinate(py);
    for (int other = 0; other < NUM_AGENTS; ++other) {
        if (other == agent) {
            continue;
        }
        const float ox = positions[2 * other];
        const float oy = positions[2 * other + 1];
        if (local && (std::abs(truncate_coordinate(ox) - ix) > VIEW_RADIUS ||
                      std::abs(truncate_coordinate(oy) - iy) > VIEW_RADIUS)) {
            continue;
        }
        add_pull(sum, ox - px, oy - py, 1.0f, pow);
    }
    return sum;
}

AgentAttractions frontier_attractions(const EnvStateView &view, std::int32_t pow, bool local) {
    LaneMask alive;
    for (int k = 0; k < NUM_AGENTS; ++k) {
        alive[k] = agent_is_alive(view, k) ? -1 : 0;
    }
    return with_pow_rule(pow, [&](auto rule) {
        constexpr PowRule R = decltype(rule)::value;
        return local ? local_frontier<R>(view, alive, pow)
                     : whole_map_frontier<R>(view, alive, pow);
    });
}

}  // namespace scoutgrid
