// The attraction kernels in 4-lane vectors, for any CPU.
#include "env/attraction/attraction_kernel_dependencies.hpp"

#define SCOUTGRID_LANES 4
#include "env/attraction/attraction_kernel_set.hpp"

namespace scoutgrid {
const AttractionKernels BASELINE_ATTRACTION_KERNELS = KERNEL_SET;
}  // namespace scoutgrid
