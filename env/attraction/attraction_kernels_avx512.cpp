// The attraction kernels in 16-lane AVX-512 vectors (F, DQ, BW and VL, as Skylake-SP and later
// have them). Products are never fused into sums: the module is compiled without contraction.
// Only x86 CPUs that have these run them.
#include "env/attraction/attraction_kernel_dependencies.hpp"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))),        \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#endif

#define SCOUTGRID_LANES 16
#include "env/attraction/attraction_kernel_set.hpp"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace scoutgrid {
const AttractionKernels AVX512_ATTRACTION_KERNELS = KERNEL_SET;
}  // namespace scoutgrid

#endif
