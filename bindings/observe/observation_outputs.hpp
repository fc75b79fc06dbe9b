#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "bindings/observe/array_checks.hpp"
#include "env/observation_kernel.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;

// The grid (entries, 3, 11, 11) and features (entries, 11) arrays of `entries` agents, float32 in
// C order and writable, appended to `arrays` for the caller's checks of overlaps.
inline scoutgrid::ObservationRows rows_apart(const py::object &grid, const py::object &features,
                                             py::ssize_t entries, std::vector<CheckedArray> &arrays,
                                             const char *grid_name, const char *features_name) {
    CheckedArray grid_out = checked_float32(
        grid, grid_name,
        {entries, scoutgrid::GRID_CHANNELS, scoutgrid::CROP_SIDE, scoutgrid::CROP_SIDE}, true);
    CheckedArray features_out =
        checked_float32(features, features_name, {entries, scoutgrid::OBSERVATION_FEATURES}, true);
    check_apart(grid_out.span(), {features_out.span()});
    arrays.push_back(grid_out);
    arrays.push_back(features_out);
    return scoutgrid::ObservationRows::apart(
        static_cast<float *>(grid_out.array.mutable_data()),
        static_cast<float *>(features_out.array.mutable_data()));
}

// Where the observations of `entries` agents go: a dict of "grid" and "features" arrays (as
// rows_apart checks them), or one flat (entries, 374) float32 array in C order, writable.
inline scoutgrid::ObservationRows observation_rows(const py::object &observation,
                                                   py::ssize_t entries,
                                                   std::vector<CheckedArray> &arrays) {
    if (py::isinstance<py::dict>(observation)) {
        const auto parts = py::reinterpret_borrow<py::dict>(observation);
        if (parts.size() != 2 || !parts.contains("grid") || !parts.contains("features")) {
            throw py::value_error("observation must be a dict of exactly 'grid' and 'features'");
        }
        return rows_apart(parts["grid"], parts["features"], entries, arrays, "observation['grid']",
                          "observation['features']");
    }
    if (!py::isinstance<py::array>(observation)) {
        throw py::type_error(
            "observation must be a dict of 'grid' and 'features' arrays or one flat array, got " +
            std::string(py::str(py::type::of(observation).attr("__name__"))));
    }
    CheckedArray flat = checked_float32(observation, "observation",
                                        {entries, scoutgrid::FLAT_OBSERVATION_FLOATS}, true);
    arrays.push_back(flat);
    return scoutgrid::ObservationRows::flat(static_cast<float *>(flat.array.mutable_data()));
}

}  // namespace scoutgrid_bindings
