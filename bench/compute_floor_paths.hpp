#pragma once

#include "env/attraction/attraction_kernels.hpp"
#include "env/instruction_sets.hpp"

namespace scoutgrid::bench {

using ComputeFloor = AgentAttractions (*)(const float *agent_positions);

AgentAttractions compute_floor_baseline(const float *agent_positions);
#if defined(__x86_64__) || defined(__i386__)
AgentAttractions compute_floor_avx2(const float *agent_positions);
AgentAttractions compute_floor_avx512(const float *agent_positions);
#endif

// The floor kernel of one instruction set, which the CPU must support.
ComputeFloor compute_floor(InstructionSet set);

}  // namespace scoutgrid::bench
