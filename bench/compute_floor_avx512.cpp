/*
 * Compiles the same floor kernel for x86 with the AVX-512 F, DQ, BW and VL extensions enabled.
 */
#include "env/attraction/attraction_kernel_dependencies.hpp"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))),        \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#endif

// Must precede the include; 16 floats of 32 bits fill one 512-bit register.
#define SCOUTGRID_LANES 16
#include "bench/compute_floor.hpp"

namespace scoutgrid::bench {
AgentAttractions compute_floor_avx512(const float *agent_positions) {
    return floor_kernel(agent_positions);
}
}  // namespace scoutgrid::bench

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
