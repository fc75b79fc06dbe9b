#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/environment_caster.hpp"
#include "bindings/gravity_attractions.hpp"
#include "bindings/step.hpp"
#include "env/batched_environment.hpp"
#include "env/instruction_sets.hpp"

namespace py = pybind11;
using scoutgrid::BatchedEnvironmentGlobal;

// The GIL stays held in every member: the parallel loops never call into Python, and holding it
// keeps every call on an object serialised with all other Python code.
PYBIND11_MODULE(_core_global, m, py::multiple_interpreters::not_supported()) {
    // The vector path is chosen here, once: a SCOUTGRID_ISA the CPU cannot honour fails the
    // import with its reason instead of the first feature call.
    scoutgrid::active_instruction_set();
    py::class_<BatchedEnvironmentGlobal> cls(m, "BatchedEnvironment");

    cls.def(py::init<std::int32_t, std::int32_t, std::vector<std::string>, std::vector<std::string>,
                     bool, float>(),
            py::arg("n_envs"), py::arg("seed") = 42,
            py::arg("map_paths") = std::vector<std::string>{},
            py::arg("expected_map_paths") = std::vector<std::string>{},
            py::arg("reset_automatically") = true, py::arg("death_penalty") = -20.0f);

    cls.def("reset", &BatchedEnvironmentGlobal::reset);
    cls.def("reset_single", &BatchedEnvironmentGlobal::reset_single, py::arg("env_idx"));
    cls.def("sync_termination", &BatchedEnvironmentGlobal::sync_termination);
    cls.def_readwrite("reset_automatically", &BatchedEnvironmentGlobal::reset_automatically);
    cls.def_readwrite("death_penalty", &BatchedEnvironmentGlobal::death_penalty);
    cls.def("step", &scoutgrid_bindings::step, py::arg("actions"));

    cls.def("get_memory_view", [](const BatchedEnvironmentGlobal &env) {
        const std::uint64_t address =
            env.states.empty() ? 0 : reinterpret_cast<std::uintptr_t>(env.states.data());
        const std::uint64_t bytes = env.states.size() * sizeof(float);
        return std::make_pair(address, bytes);
    });
    cls.def("get_state", [](BatchedEnvironmentGlobal &env) {
        // The Python instance becomes the array's base, so the buffer outlives every view of it.
        py::object owner = py::cast(&env, py::return_value_policy::reference);
        return py::array_t<float>({static_cast<py::ssize_t>(env.n_envs),
                                   static_cast<py::ssize_t>(scoutgrid::STATE_STRIDE)},
                                  {static_cast<py::ssize_t>(scoutgrid::STATE_BLOCK_BYTES),
                                   static_cast<py::ssize_t>(sizeof(float))},
                                  env.states.data(), owner);
    });
    cls.def("get_stride", [](const BatchedEnvironmentGlobal &) {
        return static_cast<std::int32_t>(scoutgrid::STATE_STRIDE);
    });
    cls.def("get_flat_map_size", [](const BatchedEnvironmentGlobal &) {
        return static_cast<std::int32_t>(scoutgrid::FLAT_MAP_SIZE);
    });
    // feature_type is required although agent_mask before it has a default: callers give it by
    // keyword or positionally behind a mask.
    cls.def("get_gravity_attractions", &scoutgrid_bindings::get_gravity_attractions,
            py::arg("agent_mask") = py::none(), py::arg("feature_type"), py::arg("pow") = 2,
            py::arg("normalize") = false, py::arg("local") = false);

    cls.def_readonly("num_envs", &BatchedEnvironmentGlobal::n_envs);
}
