#pragma once

// The family and parameters of a call as a MapRecipe, checked as scoutgrid.maps checks them and
// refused with its messages: an unknown family or a value out of range raises ValueError, an
// unknown parameter or a value of the wrong type TypeError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;
using scoutgrid::maps::MapFamily;
using scoutgrid::maps::MapRecipe;

struct FamilyEntry {
    const char *name;
    MapFamily family;
    std::vector<const char *> parameters;  // in the order the generator checks them
};

inline const std::vector<FamilyEntry> &family_entries() {
    static const std::vector<FamilyEntry> entries = {
        {"open", MapFamily::open, {"hazards", "max_hazard"}},
        {"caves", MapFamily::caves, {"fill", "iterations"}},
        {"rooms", MapFamily::rooms, {"loops"}},
        {"hazard_field", MapFamily::hazard_field, {"density", "max_hazard", "scale"}},
    };
    return entries;
}

inline std::string joined(const std::vector<std::string> &parts) {
    std::string text;
    for (const std::string &part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

inline std::string type_name(const py::handle &value) {
    return py::str(py::type::of(value).attr("__name__"));
}

// The family's entry, once its name and the names of the parameters are known to be valid.
inline const FamilyEntry &checked_family(const py::object &family, const py::dict &params) {
    const FamilyEntry *entry = nullptr;
    std::vector<std::string> names;
    for (const FamilyEntry &candidate : family_entries()) {
        names.emplace_back(candidate.name);
        if (py::isinstance<py::str>(family) && family.cast<std::string>() == candidate.name) {
            entry = &candidate;
        }
    }
    const std::string family_text = py::repr(family);
    if (entry == nullptr) {
        throw py::value_error("unknown map family " + family_text + "; the families are " +
                              joined(names));
    }
    std::vector<std::string> unknown;
    for (const auto &item : params) {
        if (!py::isinstance<py::str>(item.first)) {
            throw py::type_error("params must be a dict with str keys, got the key " +
                                 std::string(py::repr(item.first)));
        }
        const std::string key = item.first.cast<std::string>();
        if (std::none_of(entry->parameters.begin(), entry->parameters.end(),
                         [&](const char *name) { return key == name; })) {
            unknown.push_back(key);
        }
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        std::vector<std::string> quoted;
        for (const std::string &key : unknown) {
            quoted.emplace_back(py::repr(py::str(key)));
        }
        throw py::type_error("map family " + family_text + " has no parameter " + joined(quoted) +
                             "; its parameters are " +
                             joined({entry->parameters.begin(), entry->parameters.end()}));
    }
    return *entry;
}

inline py::dict params_dict(const py::object &params) {
    if (params.is_none()) {
        return py::dict();
    }
    if (!py::isinstance<py::dict>(params)) {
        throw py::type_error("params must be None or a dict of the family's parameters, got " +
                             type_name(params));
    }
    return py::reinterpret_borrow<py::dict>(params);
}

// The most hazard patches or automaton rounds a map takes, as scoutgrid.maps.families refuses
// more: each costs a pass over the map, and a map of 1024 cells gains nothing from more.
inline constexpr std::int32_t MOST_REPEATS = scoutgrid::FLAT_MAP_SIZE;

// A count: an integer from 0 to MOST_REPEATS.
inline std::int32_t count_parameter(const py::dict &params, const char *name, long fallback) {
    if (!params.contains(name)) {
        return static_cast<std::int32_t>(fallback);
    }
    const py::object value = params[name];
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(value));
    }
    const py::int_ count = py::reinterpret_steal<py::int_>(index);
    if (count < py::int_(0)) {
        throw py::value_error(std::string(name) + " must be at least 0, got " +
                              std::string(py::str(count)));
    }
    if (count > py::int_(MOST_REPEATS)) {
        throw py::value_error(std::string(name) + " must be at most " +
                              std::to_string(MOST_REPEATS) + ", got " +
                              std::string(py::str(count)));
    }
    return count.cast<std::int32_t>();
}

// A finite real number: a Python or NumPy integer or float, never a bool.
inline double real_parameter(const py::dict &params, const char *name, double fallback) {
    if (!params.contains(name)) {
        return fallback;
    }
    const py::object value = params[name];
    bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (!number && !PyBool_Check(value.ptr())) {
        const py::module_ numpy = py::module_::import("numpy");
        number = py::isinstance(value, numpy.attr("integer")) ||
                 py::isinstance(value, numpy.attr("floating"));
    }
    if (PyBool_Check(value.ptr()) || !number) {
        throw py::type_error(std::string(name) + " must be a number, not " + type_name(value));
    }
    const double real = py::float_(value);
    if (!std::isfinite(real)) {
        throw py::value_error(std::string(name) + " must be finite, got " +
                              std::string(py::str(py::float_(real))));
    }
    return real;
}

inline double share_parameter(const py::dict &params, const char *name, double fallback) {
    const double share = real_parameter(params, name, fallback);
    if (!(share >= 0.0 && share <= 1.0)) {
        throw py::value_error(std::string(name) + " must be between 0 and 1, got " +
                              std::string(py::str(py::float_(share))));
    }
    return share;
}

inline double positive_parameter(const py::dict &params, const char *name, double fallback) {
    const double positive = real_parameter(params, name, fallback);
    if (positive <= 0.0) {
        throw py::value_error(std::string(name) + " must be above 0, got " +
                              std::string(py::str(py::float_(positive))));
    }
    return positive;
}

// The blur's weights as NumPy computes them in scoutgrid.maps, so that they are its weights
// whatever its exp: rint(g / norm(g's row) * 2**20) for g = exp(-0.5 (offset / scale)**2).
inline scoutgrid::maps::BlurWeights numpy_blur_weights(double scale) {
    const py::module_ np = py::module_::import("numpy");
    const py::object cells = np.attr("arange")(scoutgrid::MAP_SIDE);
    const py::object offsets = np.attr("subtract").attr("outer")(cells, cells);
    const py::object scaled = offsets / py::float_(scale);
    py::object blur = np.attr("exp")(py::float_(-0.5) * scaled.attr("__pow__")(2));
    const py::object norms = np.attr("sqrt")(
        blur.attr("__pow__")(2).attr("sum")(py::arg("axis") = 1, py::arg("keepdims") = true));
    blur = np.attr("rint")(blur / norms * py::float_(0x1p20));
    const auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(blur);
    if (!rows || rows.size() != scoutgrid::FLAT_MAP_SIZE) {
        throw py::value_error("the blur weights of scale " + std::to_string(scale) +
                              " are not a 32 x 32 matrix");
    }
    return scoutgrid::maps::blur_weights(rows.data());
}

// numpy_blur_weights of the last scale asked for: NumPy takes some 35 us to compute them, more
// than drawing a step's few maps takes. Every call holds the GIL, so one entry needs no lock.
inline const scoutgrid::maps::BlurWeights &blur_weights_for(double scale) {
    static double cached_scale = 0.0;  // no scale the family accepts
    static scoutgrid::maps::BlurWeights cached;
    if (scale != cached_scale) {
        cached = numpy_blur_weights(scale);
        cached_scale = scale;
    }
    return cached;
}

// The recipe of family with params (None or a dict); the defaults are scoutgrid.maps'.
inline MapRecipe map_recipe(const FamilyEntry &entry, const py::dict &params) {
    MapRecipe recipe{};
    recipe.family = entry.family;
    switch (entry.family) {
    case MapFamily::open: {
        recipe.open.hazards = count_parameter(params, "hazards", 6);
        const double max_hazard = share_parameter(params, "max_hazard", 0.5);
        recipe.open.peak_low = static_cast<float>(max_hazard / 2);
        recipe.open.peak_span = static_cast<float>(max_hazard - max_hazard / 2);
        break;
    }
    case MapFamily::caves:
        recipe.caves.fill = static_cast<float>(share_parameter(params, "fill", 0.45));
        recipe.caves.iterations = count_parameter(params, "iterations", 4);
        break;
    case MapFamily::rooms:
        recipe.rooms.loops = static_cast<float>(share_parameter(params, "loops", 0.25));
        break;
    case MapFamily::hazard_field: {
        const double density = share_parameter(params, "density", 0.25);
        const double max_hazard = share_parameter(params, "max_hazard", 0.5);
        const double scale = positive_parameter(params, "scale", 2.0);
        recipe.hazard_field.safe_cells = static_cast<std::int32_t>(
            scoutgrid::FLAT_MAP_SIZE - std::nearbyint(density * scoutgrid::FLAT_MAP_SIZE));
        recipe.hazard_field.max_hazard = static_cast<float>(max_hazard);
        recipe.hazard_field.blur = blur_weights_for(scale);
        break;
    }
    }
    return recipe;
}

}  // namespace scoutgrid_bindings
