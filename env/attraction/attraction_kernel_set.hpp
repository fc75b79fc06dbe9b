#pragma once

// One set of attraction kernels, for the instruction set its translation unit compiles it for:
// that unit includes env/attraction/attraction_kernel_dependencies.hpp first, for the baseline,
// then sets SCOUTGRID_LANES and the target and includes this header. Each entry is flattened, so
// that every helper it uses is compiled into it for that target.

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/frontier_kernels.hpp"
#include "env/attraction/plane_kernels.hpp"
#include "env/attraction/wall_and_agent_kernels.hpp"

namespace scoutgrid {
namespace {

__attribute__((flatten)) AgentAttractions planes_entry(const float *const planes[NUM_AGENTS],
                                                       bool own_planes,
                                                       const float *agent_positions,
                                                       std::int32_t pow, bool invert, bool local) {
    return plane_kernel(planes, own_planes, agent_positions, pow, invert, local);
}

__attribute__((flatten)) AgentAttractions walls_entry(const float *agent_positions,
                                                      std::int32_t pow, bool local) {
    return wall_kernel(agent_positions, pow, local);
}

__attribute__((flatten)) AgentAttractions agents_entry(const EnvStateView &view, std::int32_t pow,
                                                       bool local) {
    return agent_kernel(view, pow, local);
}

__attribute__((flatten)) AgentAttractions frontier_entry(const EnvStateView &view, std::int32_t pow,
                                                         bool local) {
    return frontier_kernel(view, pow, local);
}

inline constexpr AttractionKernels KERNEL_SET = {planes_entry, walls_entry, agents_entry,
                                                 frontier_entry};

}  // namespace
}  // namespace scoutgrid
