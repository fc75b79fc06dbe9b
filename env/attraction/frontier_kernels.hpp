#pragma once

// The pull of the unexplored cells of each agent's Voronoi share (features 15 and 16), compiled
// once per instruction set (see env/attraction/wide_lanes.hpp).

#include <cstdint>
#include <limits>
#include <utility>

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/map_blocks.hpp"
#include "env/attraction/map_rows.hpp"
#include "env/attraction/wide_lanes.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {
namespace {

// Lane k takes the value of lane (k + step) mod 4.
template <int step>
inline Lanes rotated(Lanes v) {
    return Lanes{v[step % 4], v[(step + 1) % 4], v[(step + 2) % 4], v[(step + 3) % 4]};
}
template <int step>
inline LaneMask rotated(LaneMask v) {
    return LaneMask{v[step % 4], v[(step + 1) % 4], v[(step + 2) % 4], v[(step + 3) % 4]};
}

// Within every group, lane 4g + k takes the value of lane 4g + (k + step) mod 4.
template <int step, std::size_t... lane>
inline Wide rotated_in_groups_impl(Wide v, std::index_sequence<lane...>) {
    return __builtin_shufflevector(v, v, ((lane & ~std::size_t{3}) | ((lane + step) & 3))...);
}
template <int step>
inline Wide rotated_in_groups(Wide v) {
    return rotated_in_groups_impl<step>(v, std::make_index_sequence<WIDTH>{});
}

// The unexplored cells of each agent's share. The cells of pull_of_cells
// (env/attraction/map_rows.hpp).
struct FrontierCells {
    FrontierCells(const EnvStateView &view, LaneMask alive)
        : explored_mask(view.explored_mask),
          rivals(tiled(alive & (agent_xs(view.agent_positions) == agent_xs(view.agent_positions)) &
                       (agent_ys(view.agent_positions) == agent_ys(view.agent_positions)))) {}
    WideMask takes(int c) const { return ~(load_wide(explored_mask + c) > EXPLORED_THRESHOLD); }
    // Every lane of a group looks at the same cell, so agent k's distance to it is lane k's own;
    // the lane loses the cell when some rival is strictly nearer. The nearest of all four rivals
    // serves every lane: a lane that is a rival is one at its own distance, which is never
    // strictly nearer than itself.
    WideMask kept_by_nearest(Wide d2) const {
        const Wide r2 = rivals ? d2 : wide_splat(std::numeric_limits<float>::infinity());
        const Wide nearer_half = lane_min(r2, rotated_in_groups<2>(r2));
        return ~(d2 > lane_min(nearer_half, rotated_in_groups<1>(nearer_half)));
    }
    void weigh_block(int c, const Wide d2[NUM_AGENTS], Wide w[NUM_AGENTS],
                     WideMask take[NUM_AGENTS]) const {
        spread_block(takes(c), take);
        for (int j = 0; j < NUM_AGENTS; ++j) {
            w[j] = wide_splat(1.0f);
            take[j] &= kept_by_nearest(d2[j]);
        }
    }
    // A listed cell is unexplored.
    void weigh_listed(const std::uint16_t *, Wide d2, Wide &w, WideMask &take) const {
        w = wide_splat(1.0f);
        take = kept_by_nearest(d2);
    }
    const float *explored_mask;
    // Each lane's squared distance counts as a rival's for the cells of the others where its
    // agent is alive with a position that is a number (a rival at NaN is nearer to no cell, as a
    // comparison with NaN is false); elsewhere +inf stands in, nearer than nothing.
    WideMask rivals;
};

template <PowRule R>
AgentAttractions local_frontier(const EnvStateView &view, LaneMask alive, std::int32_t pow) {
    const float *positions = view.agent_positions;
    const LocalWindows local(positions);
    const float *const masks[NUM_AGENTS] = {view.explored_mask, view.explored_mask,
                                            view.explored_mask, view.explored_mask};
    // The squared offsets of each lane's cells from agent (k + s) mod 4 for lane k, s = 1 to 3:
    // the other agents whose distance to the cell decides whether the lane keeps it.
    WideMask rival_alive[NUM_AGENTS - 1];
    Wide rival_dx2[NUM_AGENTS - 1][WINDOW_BLOCKS];
    Wide rival_dy2[NUM_AGENTS - 1][COLUMN_PATTERNS][NUM_AGENTS];
    const auto fill = [&](auto step) {
        constexpr int s = decltype(step)::value;
        rival_alive[s - 1] = tiled(rotated<s>(alive));
        const Wide ox = tiled(rotated<s>(agent_xs(positions)));
        const Wide oy = tiled(rotated<s>(agent_ys(positions)));
        for (int b = 0; b < WINDOW_BLOCKS; ++b) {
            const Wide dx = local.row_x[b] - ox;
            rival_dx2[s - 1][b] = dx * dx;
        }
        for (int p = 0; p < COLUMN_PATTERNS; ++p) {
            for (int j = 0; j < NUM_AGENTS; ++j) {
                const Wide dy = local.col_y[p][j] - oy;
                rival_dy2[s - 1][p][j] = dy * dy;
            }
        }
    };
    fill(std::integral_constant<int, 1>{});
    fill(std::integral_constant<int, 2>{});
    fill(std::integral_constant<int, 3>{});
    const Wide ones[NUM_AGENTS] = {wide_splat(1.0f), wide_splat(1.0f), wide_splat(1.0f),
                                   wide_splat(1.0f)};
    // Every block read first, as in local_plane.
    Wide explored[WINDOW_BLOCKS][NUM_AGENTS];
    local.read(masks, explored);
    LaneSums sums;
    for (int b = 0; b < WINDOW_BLOCKS; ++b) {
        const int p = b % COLUMN_PATTERNS;
        Wide own[NUM_AGENTS];
        WideMask take[NUM_AGENTS];
        for (int j = 0; j < NUM_AGENTS; ++j) {
            own[j] = local.dx2[b] + local.dy2[p][j];
            WideMask lose{};
            for (int s = 0; s < NUM_AGENTS - 1; ++s) {
                lose |= rival_alive[s] & (own[j] > rival_dx2[s][b] + rival_dy2[s][p][j]);
            }
            take[j] = local.held(b, j) & ~(explored[b][j] > EXPLORED_THRESHOLD) & ~lose;
        }
        if (any_set(take[0] | take[1] | take[2] | take[3])) {
            add_block_pulls<R>(sums, local.dx[b], local.dy[p], own, ones, take, pow);
        }
    }
    return sums.result();
}

AgentAttractions frontier_kernel(const EnvStateView &view, std::int32_t pow, bool local) {
    LaneMask alive;
    for (int k = 0; k < NUM_AGENTS; ++k) {
        alive[k] = agent_is_alive(view, k) ? -1 : 0;
    }
    return with_pow_rule(pow, [&](auto rule) {
        constexpr PowRule R = decltype(rule)::value;
        return local ? local_frontier<R>(view, alive, pow)
                     : pull_of_cells<R>(FrontierCells(view, alive), view.agent_positions, pow);
    });
}

}  // namespace
}  // namespace scoutgrid
