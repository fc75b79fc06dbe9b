#pragma once

#include <string>
#include <vector>

namespace scoutgrid {

// The vector paths of the attraction kernels, narrowest first. Every path gives the same bits;
// the module runs the widest one the CPU supports unless SCOUTGRID_ISA names another.
enum class InstructionSet { BASELINE, AVX2, AVX512 };

inline constexpr InstructionSet ALL_INSTRUCTION_SETS[] = {
    InstructionSet::BASELINE, InstructionSet::AVX2, InstructionSet::AVX512};

// "baseline", "avx2" or "avx512": the names SCOUTGRID_ISA takes.
const char *instruction_set_name(InstructionSet set);

// Whether this CPU (and its operating system, which must save the wide registers) runs the path.
bool cpu_supports(InstructionSet set);

// The path in use, chosen once: the one SCOUTGRID_ISA names, or else the widest this CPU
// supports. Throws std::runtime_error, with the reason, when SCOUTGRID_ISA names no path or one
// this CPU lacks; the module's import fails with that message.
InstructionSet active_instruction_set();

// The CPU features the paths look for that this CPU has, e.g. {"sse2", "avx2", "avx512f"}.
std::vector<std::string> cpu_features();

}  // namespace scoutgrid
