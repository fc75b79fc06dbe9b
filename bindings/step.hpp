#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "bindings/environment_caster.hpp"
#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;

// Forced casting turns any array-like into float32; a float32 array arrives as it is, whatever
// its strides or alignment, and is read in place through them.
using ActionsArray = py::array_t<float, py::array::forcecast>;

inline std::tuple<py::array_t<float>, py::array_t<bool>>
step(scoutgrid::BatchedEnvironmentGlobal &env, const ActionsArray &actions) {
    if (actions.ndim() != 2) {
        throw std::domain_error("array has incorrect number of dimensions: " +
                                std::to_string(actions.ndim()) + "; expected 2");
    }
    const scoutgrid::ActionsView view{reinterpret_cast<const char *>(actions.data()),
                                      actions.shape(0), actions.shape(1), actions.strides(0),
                                      actions.strides(1)};
    scoutgrid::require_actions_shape(view, env.n_envs);

    const auto n_envs = static_cast<py::ssize_t>(env.n_envs);
    py::array_t<float> rewards({n_envs, static_cast<py::ssize_t>(scoutgrid::NUM_AGENTS)});
    py::array_t<bool> dones(n_envs);
    env.step(view, rewards.mutable_data(), dones.mutable_data());
    return {rewards, dones};
}

}  // namespace scoutgrid_bindings
