#pragma once

// The pull of the cells of a plane (features 0 to 5 and 8 to 12), compiled once per instruction
// set (see env/attraction/wide_lanes.hpp).

#include <cstdint>

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/cell_list.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/map_blocks.hpp"
#include "env/attraction/wide_lanes.hpp"

namespace scoutgrid {
namespace {

inline float cell_weight(float value, bool invert) { return invert ? 1.0f - value : value; }
template <class V>
inline V cell_weights(V values, bool invert) {
    return invert ? 1.0f - values : values;
}

// The lanes of a block whose cells weigh enough to pull (NaN weights included), vector by vector.
struct BlockTakes {
    explicit BlockTakes(const Wide w[NUM_AGENTS])
        : of{~(w[0] <= MIN_CELL_WEIGHT), ~(w[1] <= MIN_CELL_WEIGHT), ~(w[2] <= MIN_CELL_WEIGHT),
             ~(w[3] <= MIN_CELL_WEIGHT)} {}
    WideMask of[NUM_AGENTS];
};

// Pull of one plane that every agent weighs alike: a cell one agent skips every agent skips.
template <PowRule R, bool invert>
AgentAttractions whole_map_shared_plane(const float *plane, const float *agent_positions,
                                        std::int32_t pow) {
    const auto takes = [&](int c) {
        return ~(cell_weights(load_wide(plane + c), invert) <= MIN_CELL_WEIGHT);
    };
    LaneSums sums;
    if (count_taken(takes) >= DENSE_MIN_TAKEN_CELLS) {
        for_each_block(agent_positions,
                       [&](int c, Wide dx, const Wide dy[NUM_AGENTS], const Wide d2[NUM_AGENTS]) {
                           Wide w[NUM_AGENTS];
                           spread_block(cell_weights(load_wide(plane + c), invert), w);
                           add_block_pulls<R>(sums, dx, dy, d2, w, BlockTakes(w).of, pow);
                       });
        return sums.result();
    }
    const Wide px = tiled(agent_xs(agent_positions));
    const Wide py = tiled(agent_ys(agent_positions));
    const CellList list(takes);
    for (int i = 0; i < list.count; i += GROUPS) {
        const CellOffsets at(spread_cells(list.cells + i), px, py);
        const Wide w = cell_weights(spread_values(plane, list.cells + i), invert);
        add_lane_pulls<R>(sums, at.dx, at.dy, at.d2, w, GROUP_INDEX < list.count - i, pow);
    }
    return sums.result();
}

// Agent k's weights of the block from cell c on, lanes as in env/attraction/map_blocks.hpp: lane
// 4g + k of w[j] weighs cell c + 4g + j of planes[k].
template <bool invert>
inline void own_block_weights(const float *const planes[NUM_AGENTS], int c, Wide w[NUM_AGENTS]) {
    const Wide values[NUM_AGENTS] = {load_wide(planes[0] + c), load_wide(planes[1] + c),
                                     load_wide(planes[2] + c), load_wide(planes[3] + c)};
    transposed_in_groups(values, w);
    for (int j = 0; j < NUM_AGENTS; ++j) {
        w[j] = cell_weights(w[j], invert);
    }
}

// Which of the WIDTH cells from c on some agent takes, lane l for cell c + l.
template <bool invert>
inline WideMask taken_by_some_agent(const float *const planes[NUM_AGENTS], int c) {
    WideMask some{};
    for (int k = 0; k < NUM_AGENTS; ++k) {
        some |= ~(cell_weights(load_wide(planes[k] + c), invert) <= MIN_CELL_WEIGHT);
    }
    return some;
}

// Pull of lane k's own plane planes[k] on each lane, over every cell a block at a time.
template <PowRule R, bool invert>
AgentAttractions every_cell_of_own_planes(const float *const planes[NUM_AGENTS],
                                          const float *agent_positions, std::int32_t pow) {
    LaneSums sums;
    for_each_block(agent_positions,
                   [&](int c, Wide dx, const Wide dy[NUM_AGENTS], const Wide d2[NUM_AGENTS]) {
                       Wide w[NUM_AGENTS];
                       own_block_weights<invert>(planes, c, w);
                       add_block_pulls<R>(sums, dx, dy, d2, w, BlockTakes(w).of, pow);
                   });
    return sums.result();
}

// Pull of lane k's own plane planes[k] on each lane; the four weights of a cell are gathered
// side by side first, for the cells that some agent takes (or, when most cells are taken, the
// pull runs over every cell).
template <PowRule R, bool invert>
AgentAttractions whole_map_own_planes(const float *const planes[NUM_AGENTS],
                                      const float *agent_positions, std::int32_t pow) {
    const int taken = count_taken([&](int c) { return taken_by_some_agent<invert>(planes, c); });
    if (taken >= DENSE_MIN_TAKEN_CELLS) {
        return every_cell_of_own_planes<R, invert>(planes, agent_positions, pow);
    }
    Lanes weights[FLAT_MAP_SIZE];
    // The slots after the list's last cell name cell 0, whose weights are then read and masked.
    weights[0] = Lanes{};
    const CellList list([&](int c) {
        const WideMask some = taken_by_some_agent<invert>(planes, c);
        if (any_set(some)) {
            Wide w[NUM_AGENTS];
            own_block_weights<invert>(planes, c, w);
            store_by_cell(w, weights + c);
        }
        return some;
    });
    const Wide px = tiled(agent_xs(agent_positions));
    const Wide py = tiled(agent_ys(agent_positions));
    LaneSums sums;
    for (int i = 0; i < list.count; i += GROUPS) {
        Lanes group_weights[GROUPS];
        for (int g = 0; g < GROUPS; ++g) {
            group_weights[g] = weights[list.cells[i + g]];
        }
        const Wide w = joined(group_weights);
        const CellOffsets at(spread_cells(list.cells + i), px, py);
        add_lane_pulls<R>(sums, at.dx, at.dy, at.d2, w,
                          (GROUP_INDEX < list.count - i) & ~(w <= MIN_CELL_WEIGHT), pow);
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
            add_lane_pulls<R>(sums, local.row_dx[r], local.col_dy[c],
                              local.row_dx2[r] + local.col_dy2[c], w, take, pow);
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
            return own_planes ? whole_map_own_planes<R, I>(planes, agent_positions, pow)
                              : whole_map_shared_plane<R, I>(planes[0], agent_positions, pow);
        });
    });
}

}  // namespace
}  // namespace scoutgrid
