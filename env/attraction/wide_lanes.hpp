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

// WIDTH consecutive floats from `at` on, lane l holding at[l].
inline Wide load_wide(const float *at) {
    Wide v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Bit l set where lane l of a mask of WIDTH lanes is set.
inline std::uint32_t wide_bits(WideMask m) {
#if defined(__x86_64__) || defined(__i386__)
#if SCOUTGRID_LANES == 16
    return _mm512_movepi32_mask(reinterpret_cast<__m512i>(m));
#elif SCOUTGRID_LANES == 8
    return static_cast<std::uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(m)));
#else
    return static_cast<std::uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#endif
#else
    std::uint32_t bits = 0;
    for (int l = 0; l < WIDTH; ++l) {
        bits |= (m[l] != 0 ? 1u : 0u) << l;
    }
    return bits;
#endif
}

// Permutations that stay inside every group of four lanes (one in-lane shuffle each on x86):
// lane 4g + i of the result takes lane 4g + index(i) of a, or of b where index(i) >= 4.
template <class Index, std::size_t... lane>
inline Wide in_groups_impl(Wide a, Wide b, std::index_sequence<lane...>) {
    return __builtin_shufflevector(a, b,
                                   (Index::of(lane % 4) < 4 ? 0 : WIDTH - 4) +
                                       (lane & ~std::size_t{3}) + Index::of(lane % 4)...);
}
template <class Index>
inline Wide in_groups(Wide a, Wide b) {
    return in_groups_impl<Index>(a, b, std::make_index_sequence<WIDTH>{});
}
template <int j>
struct Repeated {
    static constexpr std::size_t of(std::size_t) { return j; }
};
struct LowPairs {
    static constexpr std::size_t of(std::size_t i) { return i / 2 + (i % 2) * 4; }
};
struct HighPairs {
    static constexpr std::size_t of(std::size_t i) { return 2 + i / 2 + (i % 2) * 4; }
};
struct LowHalves {
    static constexpr std::size_t of(std::size_t i) { return i < 2 ? i : i + 2; }
};
struct HighHalves {
    static constexpr std::size_t of(std::size_t i) { return i < 2 ? i + 2 : i + 4; }
};

// Lane j of every group of v, in all four lanes of that group.
template <int j>
inline Wide repeated_in_groups(Wide v) {
    return in_groups<Repeated<j>>(v, v);
}
template <int j>
inline WideMask repeated_in_groups(WideMask m) {
    const Wide v = reinterpret_cast<Wide>(m);
    return reinterpret_cast<WideMask>(in_groups<Repeated<j>>(v, v));
}

// The four-by-four transposition of every group: lane 4g + k of out[j] is lane 4g + j of p[k].
inline void transposed_in_groups(const Wide p[NUM_AGENTS], Wide out[NUM_AGENTS]) {
    const Wide low01 = in_groups<LowPairs>(p[0], p[1]);
    const Wide low23 = in_groups<LowPairs>(p[2], p[3]);
    const Wide high01 = in_groups<HighPairs>(p[0], p[1]);
    const Wide high23 = in_groups<HighPairs>(p[2], p[3]);
    out[0] = in_groups<LowHalves>(low01, low23);
    out[1] = in_groups<HighHalves>(low01, low23);
    out[2] = in_groups<LowHalves>(high01, high23);
    out[3] = in_groups<HighHalves>(high01, high23);
}

}  // namespace
}  // namespace scoutgrid
