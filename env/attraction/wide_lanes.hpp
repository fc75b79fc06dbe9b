#pragma once

// Lane algebra of the attraction kernels, compiled once per instruction set: the translation unit
// that includes this header sets SCOUTGRID_LANES (4, 8 or 16 floats per vector) and the target
// the functions are compiled for. Everything here has internal linkage, so the builds for
// different instruction sets never stand in for one another at link time.
//
// Lane 4g + k holds agent k at the g-th of the GROUPS targets side by side. GCC's and Clang's
// vector types compile every operation to one IEEE single-precision instruction per lane (or
// several narrower ones), so each lane rounds exactly as scalar code would, whatever the width.

#include <cstdint>
#include <cstring>
#include <utility>

#include "env/constants.hpp"
#include "env/lanes.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#ifndef SCOUTGRID_LANES
#error "set SCOUTGRID_LANES to the floats per vector before including env/attraction/wide_lanes.hpp"
#endif

namespace scoutgrid {
namespace {

inline constexpr int WIDTH = SCOUTGRID_LANES;
inline constexpr int GROUPS = WIDTH / NUM_AGENTS;
static_assert(NUM_AGENTS == 4 && (GROUPS == 1 || GROUPS == 2 || GROUPS == 4),
              "each group of four lanes holds the four agents");

using Wide = float __attribute__((vector_size(WIDTH * sizeof(float))));
// Lane masks: all bits set (-1) where true, 0 where false, as vector comparisons produce them.
using WideMask = std::int32_t __attribute__((vector_size(WIDTH * sizeof(std::int32_t))));
using WideInts = WideMask;
using Quad = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));

// GCC builds a vector from a narrower one through memory unless each step joins two vectors of
// the same width; so every widening here doubles, and every permutation keeps the width.

// q in every group.
inline Wide tiled(Lanes q) {
#if SCOUTGRID_LANES == 4
    return q;
#else
    using Eight = float __attribute__((vector_size(8 * sizeof(float))));
    const Eight eight = __builtin_shufflevector(q, q, 0, 1, 2, 3, 4, 5, 6, 7);
#if SCOUTGRID_LANES == 8
    return eight;
#else
    return __builtin_shufflevector(eight, eight, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                   15);
#endif
#endif
}
inline WideMask tiled(LaneMask m) {
    return reinterpret_cast<WideMask>(tiled(reinterpret_cast<Lanes>(m)));
}

template <std::size_t... lane>
inline Wide spread_impl(Wide v, std::index_sequence<lane...>) {
    return __builtin_shufflevector(v, v, (lane / NUM_AGENTS)...);
}
// Value g of q (g < GROUPS) in all four lanes of group g.
inline Wide spread(Lanes q) { return spread_impl(tiled(q), std::make_index_sequence<WIDTH>{}); }
inline WideInts spread(Quad q) {
    return reinterpret_cast<WideInts>(spread(reinterpret_cast<Lanes>(q)));
}

// Group g of v, four lanes.
template <int g>
inline Lanes group(Wide v) {
    return __builtin_shufflevector(v, v, 4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3);
}

// Four-lane vectors q[0] to q[GROUPS - 1] side by side.
inline Wide joined(const Lanes *q) {
#if SCOUTGRID_LANES == 4
    return q[0];
#elif SCOUTGRID_LANES == 8
    return __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3, 4, 5, 6, 7);
#else
    using Eight = float __attribute__((vector_size(8 * sizeof(float))));
    const Eight low = __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3, 4, 5, 6, 7);
    const Eight high = __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3, 4, 5, 6, 7);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#endif
}

inline Wide wide_splat(float v) { return Wide{} + v; }

// Lane 4g + k holds the group index g: compared with a count it masks off groups past the end.
template <std::size_t... lane>
constexpr WideInts group_indices_impl(std::index_sequence<lane...>) {
    return WideInts{static_cast<std::int32_t>(lane / NUM_AGENTS)...};
}
inline constexpr WideInts GROUP_INDEX = group_indices_impl(std::make_index_sequence<WIDTH>{});

// Exact square roots of a vector of 4, 8 or 16 floats: the IEEE operation of every lane, never
// an approximation.
template <class V>
inline V exact_sqrt(V v) {
    constexpr std::size_t n = sizeof(V) / sizeof(float);
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (n == 16) {
        // The masked form with every lane set: the plain one hands GCC an undefined operand,
        // which it takes for an uninitialised read.
        const __m512 x = reinterpret_cast<__m512>(v);
        return reinterpret_cast<V>(_mm512_mask_sqrt_ps(x, 0xffff, x));
    } else if constexpr (n == 8) {
        return reinterpret_cast<V>(_mm256_sqrt_ps(reinterpret_cast<__m256>(v)));
    } else {
        static_assert(n == 4);
        return reinterpret_cast<V>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
    }
#else
    for (std::size_t l = 0; l < n; ++l) {
        v[l] = __builtin_sqrtf(v[l]);
    }
    return v;
#endif
}

// Whether some lane of a mask of 4, 8 or 16 lanes is set.
template <class M>
inline bool any_set(M m) {
    constexpr std::size_t n = sizeof(M) / sizeof(std::int32_t);
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (n == 16) {
        const __m512i bits = reinterpret_cast<__m512i>(m);
        return _mm512_test_epi32_mask(bits, bits) != 0;
    } else if constexpr (n == 8) {
        return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0;
    } else {
        static_assert(n == 4);
        return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
    }
#else
    bool any = false;
    for (std::size_t l = 0; l < n; ++l) {
        any = any || m[l] != 0;
    }
    return any;
#endif
}

// The lanes of v where keep is set and +0.0 elsewhere, by masking the bits.
template <class V, class M>
inline V kept_or_zero(M keep, V v) {
    return reinterpret_cast<V>(keep & reinterpret_cast<M>(v));
}

// GROUPS cells of a list from `at` on, each in the four lanes of its group.
inline WideInts spread_cells(const std::uint16_t *at) {
#if SCOUTGRID_LANES == 4
    return WideInts{} + static_cast<std::int32_t>(at[0]);
#elif SCOUTGRID_LANES == 8
    return spread(Quad{at[0], at[1], 0, 0});
#else
    return spread(Quad{at[0], at[1], at[2], at[3]});
#endif
}

inline Wide spread_floats(const float *at) {
#if SCOUTGRID_LANES == 4
    return Wide{} + at[0];
#elif SCOUTGRID_LANES == 8
    return spread(Lanes{at[0], at[1], 0.0f, 0.0f});
#else
    return spread(Lanes{at[0], at[1], at[2], at[3]});
#endif
}

// plane[cells[g]] in the four lanes of group g.
inline Wide spread_values(const float *plane, const std::uint16_t *cells) {
#if SCOUTGRID_LANES == 4
    return Wide{} + plane[cells[0]];
#elif SCOUTGRID_LANES == 8
    return spread(Lanes{plane[cells[0]], plane[cells[1]], 0.0f, 0.0f});
#else
    return spread(Lanes{plane[cells[0]], plane[cells[1]], plane[cells[2]], plane[cells[3]]});
#endif
}

inline Wide to_floats(WideInts v) { return __builtin_convertvector(v, Wide); }

}  // namespace
}  // namespace scoutgrid
