#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scoutgrid {

// Four floats side by side in one vector register. GCC's and Clang's vector types compile every
// operation on them to one IEEE single-precision vector instruction (or four scalar ones where
// there is none), so each lane rounds exactly as the scalar code would.
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
// Lane masks: all bits set (-1) where true, 0 where false, as vector comparisons produce them.
using LaneMask = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));

// Bit k set where lane k of the mask is true.
inline unsigned lane_bits(LaneMask m) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
    return (m[0] & 1u) | (m[1] & 2u) | (m[2] & 4u) | (m[3] & 8u);
#endif
}

inline bool any_lane(LaneMask m) { return lane_bits(m) != 0; }

inline Lanes load_lanes(const float *from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void store_lanes(float *to, Lanes v) { std::memcpy(to, &v, sizeof v); }

}  // namespace scoutgrid
