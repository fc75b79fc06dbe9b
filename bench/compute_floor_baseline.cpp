#include "env/attraction/attraction_kernel_dependencies.hpp"

#define SCOUTGRID_LANES 4
#include "bench/compute_floor.hpp"

namespace scoutgrid::bench {
AgentAttractions compute_floor_baseline(const float *agent_positions) {
    return floor_kernel(agent_positions);
}
}  // namespace scoutgrid::bench
