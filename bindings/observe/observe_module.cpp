#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/observe/array_checks.hpp"
#include "env/constants.hpp"
#include "env/observation_kernel.hpp"

namespace py = pybind11;
using scoutgrid_bindings::ANY_SIZE;
using scoutgrid_bindings::check_apart;
using scoutgrid_bindings::checked_float32;
using scoutgrid_bindings::CheckedArray;

namespace {

constexpr py::ssize_t AGENTS = scoutgrid::NUM_AGENTS;

// None selects every world; else an integer array of world indices, each below n_worlds.
std::optional<py::array_t<std::int64_t>> selected_worlds(const py::object &envs,
                                                         py::ssize_t n_worlds) {
    if (envs.is_none()) {
        return std::nullopt;
    }
    const py::array given = py::array::ensure(envs);
    if (!given || (given.dtype().kind() != 'i' && given.dtype().kind() != 'u')) {
        throw py::type_error("envs must be None or an array of integer world indices, got " +
                             std::string(py::str(py::type::of(envs).attr("__name__"))) +
                             (given ? " of dtype " + std::string(py::str(given.dtype())) : ""));
    }
    if (given.ndim() != 1) {
        throw py::value_error("envs must be one-dimensional, got " + std::to_string(given.ndim()) +
                              " dimensions");
    }
    auto worlds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!worlds) {
        throw py::error_already_set();
    }
    // An unsigned index past the signed range arrives negative and is refused with the others.
    const std::int64_t *index = worlds.data();
    for (py::ssize_t j = 0; j < worlds.size(); ++j) {
        if (index[j] < 0 || index[j] >= n_worlds) {
            throw py::index_error("envs[" + std::to_string(j) + "] = " + std::to_string(index[j]) +
                                  " is not a world index in [0, " + std::to_string(n_worlds) + ")");
        }
    }
    return worlds;
}

void build_observations(const py::object &state, const py::object &frontier_pulls,
                        const py::object &agent_pulls, const py::object &grid,
                        const py::object &features, const py::object &envs) {
    const CheckedArray checked_state =
        checked_float32(state, "state", {ANY_SIZE, scoutgrid::STATE_STRIDE}, false);
    const py::ssize_t n_worlds = checked_state.array.shape(0);
    if (n_worlds > INT32_MAX) {
        throw py::value_error("state holds more worlds than one call can build");
    }
    const CheckedArray frontier =
        checked_float32(frontier_pulls, "frontier_pulls", {n_worlds, AGENTS, 2}, false);
    const CheckedArray agents =
        checked_float32(agent_pulls, "agent_pulls", {n_worlds, AGENTS, 2}, false);
    const std::optional<py::array_t<std::int64_t>> worlds = selected_worlds(envs, n_worlds);
    const py::ssize_t n_selected = worlds ? worlds->size() : n_worlds;
    if (n_selected > INT32_MAX / AGENTS) {
        throw py::value_error("envs selects more worlds than one call can build");
    }
    CheckedArray grid_out = checked_float32(
        grid, "grid",
        {AGENTS * n_selected, scoutgrid::GRID_CHANNELS, scoutgrid::CROP_SIDE, scoutgrid::CROP_SIDE},
        true);
    CheckedArray features_out = checked_float32(
        features, "features", {AGENTS * n_selected, scoutgrid::OBSERVATION_FEATURES}, true);
    check_apart(grid_out, {&checked_state, &frontier, &agents, &features_out});
    check_apart(features_out, {&checked_state, &frontier, &agents});

    scoutgrid::build_observations(scoutgrid::ObservationBatch{
        static_cast<const float *>(checked_state.array.data()),
        static_cast<std::int32_t>(n_worlds),
        static_cast<const float *>(frontier.array.data()),
        static_cast<const float *>(agents.array.data()),
        worlds ? worlds->data() : nullptr,
        static_cast<std::int32_t>(n_selected),
        static_cast<float *>(grid_out.array.mutable_data()),
        static_cast<float *>(features_out.array.mutable_data()),
    });
}

void copy_floor(const py::object &source, const py::object &destination) {
    const CheckedArray from = checked_float32(source, "source", {ANY_SIZE, ANY_SIZE}, false);
    const std::vector<py::ssize_t> shape{from.array.shape(0), from.array.shape(1)};
    CheckedArray to = checked_float32(destination, "destination", shape, true);
    check_apart(to, {&from});
    if (shape[0] > INT32_MAX) {
        throw py::value_error("source has more rows than one call can copy");
    }
    scoutgrid::copy_rows(static_cast<const float *>(from.array.data()),
                         static_cast<float *>(to.array.mutable_data()),
                         static_cast<std::int32_t>(shape[0]), shape[1]);
}

}  // namespace

// Like the core's members, both functions hold the GIL throughout: the loop never calls Python.
PYBIND11_MODULE(_observe, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "The observation kernel: every agent's grid crops and features, read from the state "
              "buffer in place.";
    m.def("build_observations", &build_observations, py::arg("state"), py::arg("frontier_pulls"),
          py::arg("agent_pulls"), py::arg("grid"), py::arg("features"),
          py::arg("envs") = py::none(),
          "Writes the observation of every agent of every world, or of the worlds `envs`, into\n"
          "`grid` (4 m, 3, 11, 11) and `features` (4 m, 11); row 4 j + k is agent k of world\n"
          "j (of world envs[j]). `state` is the (n, 8204) buffer of get_state(), the pulls the\n"
          "(n, 4, 2) arrays of get_gravity_attractions; all float32 in C order.");
    m.def("copy_floor", &copy_floor, py::arg("source"), py::arg("destination"),
          "Copies `source` into `destination` row by row in the kernel's parallel loop: the\n"
          "memory work of writing as many bytes, for benchmarks.");
}
