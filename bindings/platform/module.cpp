// scoutgrid._platform: what a bug report needs to know about how the core runs here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "env/instruction_sets.hpp"

namespace py = pybind11;

// Each function asks again when it is called and this module stores no answer, so a report shows
// the settings in force at that moment.
PYBIND11_MODULE(_platform, m, py::multiple_interpreters::not_supported()) {
    m.def(
        "instruction_set",
        [] { return std::string(instruction_set_name(scoutgrid::active_instruction_set())); },
        "The vector path the attraction kernels run: \"baseline\", \"avx2\" or \"avx512\".");
    m.def(
        "supported_instruction_sets",
        [] {
            // Keeps the order of ALL_INSTRUCTION_SETS, on which the docstring's "narrowest first"
            // depends. pybind11/stl.h turns the vector into a Python list.
            std::vector<std::string> out;
            for (scoutgrid::InstructionSet set : scoutgrid::ALL_INSTRUCTION_SETS) {
                if (scoutgrid::cpu_supports(set)) {
                    out.emplace_back(scoutgrid::instruction_set_name(set));
                }
            }
            return out;
        },
        "The vector paths this CPU can run, narrowest first.");
    m.def("cpu_features", &scoutgrid::cpu_features,
          "The CPU features the vector paths look for that this CPU has.");
    m.def(
        "default_threads",
        [] {
#ifdef _OPENMP
            // Follows OMP_NUM_THREADS and earlier omp_set_num_threads calls, so it can differ from
            // the number of cores.
            return omp_get_max_threads();
#else
            return 1;
#endif
        },
        "The threads a parallel loop over environments uses by default.");
}
