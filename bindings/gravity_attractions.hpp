#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "bindings/environment_caster.hpp"
#include "env/batched_environment.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;

// None selects every agent; anything else goes through NumPy's forced bool conversion, whose
// first four elements in row-major order are the flags. The converted array is released on return.
inline std::array<bool, scoutgrid::NUM_AGENTS> agent_flags(const py::object &agent_mask) {
    std::array<bool, scoutgrid::NUM_AGENTS> flags;
    flags.fill(true);
    if (agent_mask.is_none()) {
        return flags;
    }
    // Throws error_already_set, so NumPy's own error reaches the caller unchanged.
    const py::array_t<bool, py::array::c_style | py::array::forcecast> converted(agent_mask);
    if (converted.size() < scoutgrid::NUM_AGENTS) {
        throw py::value_error("agent_mask needs four agent flags, one per agent; got " +
                              std::to_string(converted.size()));
    }
    std::copy(converted.data(), converted.data() + scoutgrid::NUM_AGENTS, flags.begin());
    return flags;
}

inline py::array_t<float> get_gravity_attractions(scoutgrid::BatchedEnvironmentGlobal &env,
                                                  const py::object &agent_mask,
                                                  std::int32_t feature_type, std::int32_t pow,
                                                  bool normalize, bool local) {
    const std::array<bool, scoutgrid::NUM_AGENTS> mask = agent_flags(agent_mask);
    py::array_t<float> result({static_cast<py::ssize_t>(env.n_envs),
                               static_cast<py::ssize_t>(scoutgrid::NUM_AGENTS),
                               static_cast<py::ssize_t>(2)});
    env.gravity_attractions(mask, feature_type, pow, normalize, local, result.mutable_data());
    return result;
}

}  // namespace scoutgrid_bindings
