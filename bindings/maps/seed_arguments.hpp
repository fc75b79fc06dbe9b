#pragma once

// What the map calls take besides the family: the entropy of a SeedSequence, and the refusal of
// a family whose parameters rarely give a completable map.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/maps/recipe_arguments.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;

// An integer at least 0, of any size, as the 32-bit words SeedSequence hashes, lowest first.
inline std::vector<std::uint32_t> entropy_words(const py::object &seed, const char *name) {
    PyObject *index = PyNumber_Index(seed.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(seed));
    }
    py::int_ rest = py::reinterpret_steal<py::int_>(index);
    if (rest < py::int_(0)) {
        throw py::value_error(std::string(name) + " must be at least 0, got " +
                              std::string(py::str(rest)));
    }
    std::vector<std::uint32_t> words;
    const py::int_ low_bits(0xFFFFFFFFu);
    do {
        words.push_back(py::int_(rest & low_bits).cast<std::uint32_t>());
        rest = py::int_(rest >> py::int_(32));
    } while (rest > py::int_(0));
    return words;
}

[[noreturn]] inline void give_up(const py::object &family, const py::dict &params) {
    throw py::value_error("map family " + std::string(py::repr(family)) + " with " +
                          std::string(py::str(params)) +
                          " rarely gives a completable map; try values nearer the defaults");
}

}  // namespace scoutgrid_bindings
