#pragma once

// The pull of the cells of a plane (features 0 to 5 and 8 to 12), compiled once per instruction
// set (see env/attraction/wide_lanes.hpp).

#include <cstdint>

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/map_blocks.hpp"
#include "env/attraction/map_rows.hpp"
#include "env/attraction/wide_lanes.hpp"

namespace scoutgrid {
namespace {

template <class V>
inline V cell_weights(V values, bool invert) {
    return invert ? 1.0f - values : values;
}

// The lanes whose cells weigh enough to pull (NaN weights included).
inline WideMask heavy_enough(Wide w) { return ~(w <= MIN_CELL_WEIGHT); }

// The cells of one plane that every agent weighs alike: a cell one agent skips every agent
// skips. The cells of pull_of_cells (env/attraction/map_rows.hpp).
template <bool invert>
struct SharedPlaneCells {
    WideMask takes(int c) const { return heavy_enough(cell_weights(load_wide(plane + c), invert)); }
    void weigh_block(int c, const Wide *, Wide w[NUM_AGENTS], WideMask take[NUM_AGENTS]) const {
        spread_block(cell_weights(load_wide(plane + c), invert), w);
        for (int j = 0; j < NUM_AGENTS; ++j) {
            take[j] = heavy_enough(w[j]);
        }
    }
    // Every agent takes a listed cell.
    void weigh_listed(const std::uint16_t *at, Wide, Wide &w, WideMask &take) const {
        w = cell_weights(spread_values(plane, at), invert);
        take = WideMask{} == 0;
    }
    const float *plane;
};

// Each agent's cells of its own plane, agent k's of planes[k]. The cells of pull_of_cells.
template <bool invert>
struct OwnPlaneCells {
    WideMask takes(int c) const {
        WideMask some{};
        for (int k = 0; k < NUM_AGENTS; ++k) {
            some |= heavy_enough(cell_weights(load_wide(planes[k] + c), invert));
        }
        return some;
    }
    // The block's four planes transposed within the groups: lane 4g + k of w[j] weighs cell
    // c + 4g + j of planes[k].
    void weigh_block(int c, const Wide *, Wide w[NUM_AGENTS], WideMask take[NUM_AGENTS]) const {
        const Wide values[NUM_AGENTS] = {load_wide(planes[0] + c), load_wide(planes[1] + c),
                                         load_wide(planes[2] + c), load_wide(planes[3] + c)};
        transposed_in_groups(values, w);
        for (int j = 0; j < NUM_AGENTS; ++j) {
            w[j] = cell_weights(w[j], invert);
            take[j] = heavy_enough(w[j]);
        }
    }
    void weigh_listed(const std::uint16_t *at, Wide, Wide &w, WideMask &take) const {
        Lanes by_cell[GROUPS];
        for (int g = 0; g < GROUPS; ++g) {
            const int c = at[g];
            by_cell[g] = Lanes{planes[0][c], planes[1][c], planes[2][c], planes[3][c]};
        }
        w = cell_weights(joined(by_cell), invert);
        take = heavy_enough(w);
    }
    const float *const *planes;
};

// Pull of the cells of each agent's window, a block at a time (see
// env/attraction/local_windows.hpp). Every block is read before the first is pulled, so that
// the lines that are not in the caches are all asked for at once rather than a block's at a
// time. A block that no lane takes is skipped: the cells near an agent are often all explored,
// or all just visited, alike.
template <PowRule R, bool invert>
AgentAttractions local_plane(const float *const planes[NUM_AGENTS], const float *agent_positions,
                             std::int32_t pow) {
    const LocalWindows local(agent_positions);
    Wide values[WINDOW_BLOCKS][NUM_AGENTS];
    local.read(planes, values);
    LaneSums sums;
    for (int b = 0; b < WINDOW_BLOCKS; ++b) {
        const int p = b % COLUMN_PATTERNS;
        const Wide *w = values[b];
        Wide d2[NUM_AGENTS];
        WideMask take[NUM_AGENTS];
        for (int j = 0; j < NUM_AGENTS; ++j) {
            values[b][j] = cell_weights(values[b][j], invert);
            take[j] = local.held(b, j) & heavy_enough(w[j]);
            d2[j] = local.dx2[b] + local.dy2[p][j];
        }
        if (any_set(take[0] | take[1] | take[2] | take[3])) {
            add_block_pulls<R>(sums, local.dx[b], local.dy[p], d2, w, take, pow);
        }
    }
    return sums.result();
}

// Plane kernels read each cell's value as its weight or, inverted, 1 - value; chosen once per
// call, so that no cell tests it.
template <class Kernel>
AgentAttractions with_weighing(bool invert, Kernel kernel) {
    return invert ? kernel(std::true_type{}) : kernel(std::false_type{});
}

// Pull of planes[k] on agent k: one plane for all four agents, or each agent's own (its trace).
AgentAttractions plane_kernel(const float *const planes[NUM_AGENTS], bool own_planes,
                              const float *agent_positions, std::int32_t pow, bool invert,
                              bool local) {
    return with_pow_rule(pow, [&](auto rule) {
        return with_weighing(invert, [&](auto inverted) {
            constexpr PowRule R = decltype(rule)::value;
            constexpr bool I = decltype(inverted)::value;
            if (local) {
                return local_plane<R, I>(planes, agent_positions, pow);
            }
            if (own_planes) {
                return pull_of_cells<R>(OwnPlaneCells<I>{planes}, agent_positions, pow);
            }
            return pull_of_cells<R>(SharedPlaneCells<I>{planes[0]}, agent_positions, pow);
        });
    });
}

}  // namespace
}  // namespace scoutgrid
