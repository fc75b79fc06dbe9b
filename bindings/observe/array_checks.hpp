#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace scoutgrid_bindings {

namespace py = pybind11;

// The bytes [begin, end) of one array of a call, named as the caller knows it.
struct MemorySpan {
    std::uintptr_t begin;
    std::uintptr_t end;
    const char *name;
};

// An array as the kernel needs it: one block of memory in C order, read or written in
// place. Anything else is refused before any array is touched, so a refused call writes nothing.
struct CheckedArray {
    py::array array;
    const char *name;

    MemorySpan span() const {
        const auto begin = reinterpret_cast<std::uintptr_t>(array.data());
        return MemorySpan{begin, begin + static_cast<std::uintptr_t>(array.nbytes()), name};
    }
};

// A dimension of ANY_SIZE in an expected shape matches every size and reads "n".
inline constexpr py::ssize_t ANY_SIZE = -1;

inline std::string shape_text(const std::vector<py::ssize_t> &shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + (shape[i] == ANY_SIZE ? "n" : std::to_string(shape[i]));
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// An array of element type T (float32, int64 or bool) as the kernel needs it.
template <class T>
CheckedArray checked(const py::object &value, const char *name,
                     const std::vector<py::ssize_t> &shape, bool written) {
    if (!py::isinstance<py::array>(value)) {
        throw py::type_error(std::string(name) + " must be a numpy.ndarray, got " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(value);
    const py::dtype wanted = py::dtype::of<T>();
    if (!array.dtype().equal(wanted)) {
        throw py::type_error(std::string(name) + " must have dtype " +
                             std::string(py::str(wanted)) + ", got " +
                             std::string(py::str(array.dtype())));
    }
    const std::vector<py::ssize_t> actual(array.shape(), array.shape() + array.ndim());
    bool matches = actual.size() == shape.size();
    for (std::size_t i = 0; matches && i < shape.size(); ++i) {
        matches = shape[i] == ANY_SIZE || shape[i] == actual[i];
    }
    if (!matches) {
        throw py::value_error(std::string(name) + " must have shape " + shape_text(shape) +
                              ", got " + shape_text(actual));
    }
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(std::string(name) + " must be C-contiguous");
    }
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) != 0) {
        throw py::value_error(std::string(name) + " must be aligned to " +
                              std::to_string(alignof(T)) + " bytes");
    }
    if (written && !array.writeable()) {
        throw py::value_error(std::string(name) + " must be writable");
    }
    return CheckedArray{array, name};
}

inline CheckedArray checked_float32(const py::object &value, const char *name,
                                    const std::vector<py::ssize_t> &shape, bool written) {
    return checked<float>(value, name, shape, written);
}

// The kernel reads its inputs while it writes its outputs, so an output may share no byte with
// any other array of the call.
inline void check_apart(const MemorySpan &output, std::initializer_list<MemorySpan> others) {
    for (const MemorySpan &other : others) {
        if (output.begin < other.end && other.begin < output.end) {
            throw py::value_error(std::string(output.name) + " must not share memory with " +
                                  other.name);
        }
    }
}

}  // namespace scoutgrid_bindings
