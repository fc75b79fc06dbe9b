/*
 * Compiles the floor kernel for x86 with AVX2 enabled between the push and the pop; the
 * dependencies are included ahead of the push, so their functions keep the default target.
 */
#include "env/attraction/attraction_kernel_dependencies.hpp"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define SCOUTGRID_LANES 8
#include "bench/compute_floor.hpp"

namespace scoutgrid::bench {
AgentAttractions compute_floor_avx2(const float *agent_positions) {
    return floor_kernel(agent_positions);
}
}  // namespace scoutgrid::bench

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
