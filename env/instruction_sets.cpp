/*
 * Settles which vector path the process runs, from the SCOUTGRID_ISA environment variable and the
 * features the CPU reports. The first successful call of active_instruction_set keeps its choice
 * in a static, so later changes to the variable have no effect. cpu_supports is the one test
 * behind the automatic choice, the check of a forced path and the list of supported names in the
 * error text.
 */
#include "env/instruction_sets.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace scoutgrid {

namespace {

inline constexpr const char *ISA_VARIABLE = "SCOUTGRID_ISA";

#if defined(__x86_64__) || defined(__i386__)
// The AVX-512 path uses the subsets every AVX-512 CPU from Skylake-SP on has.
bool has_avx512() {
    // Relies on __builtin_cpu_init having run, which cpu_supports does before it calls here.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif

std::string names_supported() {
    std::string out;
    for (InstructionSet set : ALL_INSTRUCTION_SETS) {
        if (cpu_supports(set)) {
            out += out.empty() ? "" : ", ";
            out += instruction_set_name(set);
        }
    }
    return out;
}

InstructionSet choose_instruction_set() {
    const char *forced = std::getenv(ISA_VARIABLE);
    // A variable set to nothing counts as unset.
    if (forced == nullptr || *forced == '\0') {
        InstructionSet widest = InstructionSet::BASELINE;
        for (InstructionSet set : ALL_INSTRUCTION_SETS) {
            // The list runs from narrowest to widest, so the last supported entry wins: with AVX2
            // but no AVX-512, widest goes baseline, avx2, avx2.
            widest = cpu_supports(set) ? set : widest;
        }
        return widest;
    }
    for (InstructionSet set : ALL_INSTRUCTION_SETS) {
        // The match is exact and case-sensitive: "AVX2" in capitals matches no entry and ends in
        // the unknown-name error below.
        if (std::string(forced) != instruction_set_name(set)) {
            continue;
        }
        if (!cpu_supports(set)) {
            throw std::runtime_error(
                std::string(ISA_VARIABLE) + "=" + forced +
                ": this CPU does not support it (it supports: " + names_supported() + ")");
        }
        return set;
    }
    throw std::runtime_error(std::string(ISA_VARIABLE) + "=" + forced +
                             ": unknown instruction set (expected baseline, avx2 or avx512)");
}

}  // namespace

const char *instruction_set_name(InstructionSet set) {
    switch (set) {
    case InstructionSet::AVX2:
        return "avx2";
    case InstructionSet::AVX512:
        return "avx512";
    default:
        return "baseline";
    }
}

bool cpu_supports(InstructionSet set) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (set) {
    case InstructionSet::AVX2:
        return __builtin_cpu_supports("avx2");
    case InstructionSet::AVX512:
        return has_avx512();
    default:
        return true;
    }
#else
    // Off x86 the wider paths count as unsupported, so forcing one throws.
    return set == InstructionSet::BASELINE;
#endif
}

InstructionSet active_instruction_set() {
    // A failed choice throws out of the initialisation, which then runs again at the next call
    // and fails the same way.
    static const InstructionSet chosen = choose_instruction_set();
    return chosen;
}

std::vector<std::string> cpu_features() {
    std::vector<std::string> out;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
// A macro and not a loop over names, because __builtin_cpu_supports takes only a string literal.
#define SCOUTGRID_FEATURE(name)                                                                    \
    if (__builtin_cpu_supports(name)) {                                                            \
        out.push_back(name);                                                                       \
    }
    SCOUTGRID_FEATURE("sse2")
    SCOUTGRID_FEATURE("sse4.2")
    SCOUTGRID_FEATURE("avx")
    SCOUTGRID_FEATURE("avx2")
    SCOUTGRID_FEATURE("fma")
    SCOUTGRID_FEATURE("avx512f")
    SCOUTGRID_FEATURE("avx512dq")
    SCOUTGRID_FEATURE("avx512bw")
    SCOUTGRID_FEATURE("avx512vl")
#undef SCOUTGRID_FEATURE
#endif
    return out;
}

}  // namespace scoutgrid
