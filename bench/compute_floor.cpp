// The compute floor for every instruction set this CPU supports (see bench/compute_floor.hpp).
#include "bench/compute_floor_paths.hpp"

#include "env/attraction/attraction_kernel_dependencies.hpp"
#include "env/instruction_sets.hpp"

namespace scoutgrid::bench {

ComputeFloor compute_floor(InstructionSet set) {
    switch (set) {
#if defined(__x86_64__) || defined(__i386__)
    case InstructionSet::AVX2:
        return compute_floor_avx2;
    case InstructionSet::AVX512:
        return compute_floor_avx512;
#endif
    default:
        return compute_floor_baseline;
    }
}

}  // namespace scoutgrid::bench
