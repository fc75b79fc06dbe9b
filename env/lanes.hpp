#pragma once

#include <cstdint>
#include <cstring>

namespace scoutgrid {

// Four floats side by side in one vector register. GCC's and Clang's vector types compile every
// operation on them to one IEEE single-precision vector instruction (or four scalar ones where
// there is none), so each lane rounds exactly as the scalar code would.
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
// Lane masks: all bits set (-1) where true, 0 where false, as vector comparisons produce them.
using LaneMask = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));

inline bool any_lane(LaneMask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

inline Lanes load_lanes(const float *from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void store_lanes(float *to, Lanes v) { std::memcpy(to, &v, sizeof v); }

}  // namespace scoutgrid
