// The attraction kernels in 8-lane AVX2 vectors (without FMA: no product is ever fused into a
// sum). Only x86 CPUs that have AVX2 run them.
#include "env/attraction/attraction_kernel_dependencies.hpp"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define SCOUTGRID_LANES 8
#include "env/attraction/attraction_kernel_set.hpp"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace scoutgrid {
const AttractionKernels AVX2_ATTRACTION_KERNELS = KERNEL_SET;
}  // namespace scoutgrid

#endif
