/*
 * Maps the active instruction set to its table of attraction kernels.
 */
#include "env/attraction/attraction_kernels.hpp"

#include "env/instruction_sets.hpp"

namespace scoutgrid {

const AttractionKernels &attraction_kernels() {
    // Runs on the first call only, so a later change of instruction set goes unnoticed.
    static const AttractionKernels &chosen = []() -> const AttractionKernels & {
        switch (active_instruction_set()) {
#if defined(__x86_64__) || defined(__i386__)
        case InstructionSet::AVX2:
            return AVX2_ATTRACTION_KERNELS;
        case InstructionSet::AVX512:
            return AVX512_ATTRACTION_KERNELS;
#endif
        // The only branch outside x86, where the wider tables are not declared.
        default:
            return BASELINE_ATTRACTION_KERNELS;
        }
    }();
    return chosen;
}

}  // namespace scoutgrid
