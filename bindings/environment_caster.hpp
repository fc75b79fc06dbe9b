#pragma once

#include <pybind11/pybind11.h>

#include "env/batched_environment.hpp"

// Every binding file includes this before it names BatchedEnvironmentGlobal, so that all of them
// use the same caster.
namespace pybind11::detail {

// pybind11 would hand a member an unconstructed object (it lazily allocates raw memory) when
// the Python instance was made without __init__, as BatchedEnvironment.__new__(BatchedEnvironment)
// does. This caster refuses such an instance, and None, before anything touches them.
template <>
class type_caster<scoutgrid::BatchedEnvironmentGlobal>
    : public type_caster_base<scoutgrid::BatchedEnvironmentGlobal> {
public:
    bool load(handle src, bool convert) {
        // The generic caster takes None as a null object, also for self.
        if (src.is_none()) {
            return false;
        }
        const type_info *info = get_type_info(typeid(scoutgrid::BatchedEnvironmentGlobal));
        if (info != nullptr &&
            isinstance(src, reinterpret_borrow<object>(reinterpret_cast<PyObject *>(info->type)))) {
            auto *inst = reinterpret_cast<instance *>(src.ptr());
            if (!inst->get_value_and_holder(info).holder_constructed()) {
                throw value_error("_core_global.BatchedEnvironment instance is uninitialized: "
                                  "__init__ was not called");
            }
        }
        return type_caster_base<scoutgrid::BatchedEnvironmentGlobal>::load(src, convert);
    }
};

}  // namespace pybind11::detail
