#pragma once

// The pull of the border walls (features 13 and 14) and of the other agents (features 6 and 7),
// compiled once per instruction set (see env/attraction/wide_lanes.hpp).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/distance_rule.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/wide_lanes.hpp"
#include "env/cell_index.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {
namespace {

inline constexpr int WALL_POINTS = 4 * (WALL_POINT_LAST - WALL_POINT_FIRST + 1);
static_assert(WALL_POINTS % GROUPS == 0);

// The wall points in the order they pull: for i = -1 to 32, (-1.1, i), (32.1, i), (i, -1.1) and
// (i, 32.1).
struct WallPoints {
    std::array<float, WALL_POINTS> x{}, y{};
};
constexpr WallPoints all_wall_points() {
    WallPoints p;
    int n = 0;
    for (int i = WALL_POINT_FIRST; i <= WALL_POINT_LAST; ++i) {
        const float t = static_cast<float>(i);
        const float xs[4] = {WALL_NEAR, WALL_FAR, t, t};
        const float ys[4] = {t, t, WALL_NEAR, WALL_FAR};
        for (int j = 0; j < 4; ++j, ++n) {
            p.x[n] = xs[j];
            p.y[n] = ys[j];
        }
    }
    return p;
}
inline constexpr WallPoints WALL_POINT_LIST = all_wall_points();

template <PowRule R>
AgentAttractions all_walls(const float *agent_positions, std::int32_t pow) {
    const Wide px = tiled(agent_xs(agent_positions));
    const Wide py = tiled(agent_ys(agent_positions));
    LaneSums sums;
    for (int i = 0; i < WALL_POINTS; i += GROUPS) {
        const Wide dx = spread_floats(WALL_POINT_LIST.x.data() + i) - px;
        const Wide dy = spread_floats(WALL_POINT_LIST.y.data() + i) - py;
        add_lane_pulls<R>(sums, dx, dy, dx * dx + dy * dy, wide_splat(1.0f), WideMask{} == 0, pow);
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

AgentAttractions wall_kernel(const float *agent_positions, std::int32_t pow, bool local) {
    if (local) {
        AgentAttractions out;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            out.of[k] =
                local_wall_attraction(pow, agent_positions[2 * k], agent_positions[2 * k + 1]);
        }
        return out;
    }
    return with_pow_rule(
        pow, [&](auto rule) { return all_walls<decltype(rule)::value>(agent_positions, pow); });
}

// Pull of the three other agents on each agent, alive or not; locally only of those whose cell
// lies in the agent's 7 x 7 window.
AgentAttractions agent_kernel(const EnvStateView &view, std::int32_t pow, bool local) {
    AgentAttractions out;
    const float *positions = view.agent_positions;
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        Attraction sum{0.0f, 0.0f};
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
        out.of[agent] = sum;
    }
    return out;
}

}  // namespace
}  // namespace scoutgrid
