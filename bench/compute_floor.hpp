#pragma once

// The compute floor of the whole-map features, compiled once per instruction set like the
// kernels (see env/attraction/wide_lanes.hpp): every one of the 1024 cells pulls each of the four
// agents by the exact distance rule for pow 2 (one square root and one division per cell and
// agent), lanes = agents, each agent's sums in cell order. No compaction, no weights, no tests:
// what no exact whole-map feature can do without.

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/lane_distance_rule.hpp"
#include "env/attraction/local_windows.hpp"
#include "env/attraction/wide_lanes.hpp"

namespace scoutgrid::bench {
namespace {

__attribute__((flatten)) AgentAttractions floor_kernel(const float *agent_positions) {
    const Wide px = tiled(agent_xs(agent_positions));
    const Wide py = tiled(agent_ys(agent_positions));
    const Wide one = wide_splat(1.0f);
    const WideMask all = WideMask{} == 0;
    LaneSums sums;
    for (int c = 0; c < FLAT_MAP_SIZE; c += GROUPS) {
        const CellOffsets at(GROUP_INDEX + c, px, py);
        add_lane_pulls<PowRule::DIST_TIMES_SQUARED>(sums, at.dx, at.dy, at.d2, one, all, 2);
    }
    return sums.result();
}

}  // namespace
}  // namespace scoutgrid::bench
