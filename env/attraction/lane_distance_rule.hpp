#pragma once

// The distance rule of add_pull on every lane at once, compiled once per instruction set (see
// env/attraction/wide_lanes.hpp). Each lane computes exactly what add_pull computes for its agent
// and target, and each agent's sums take the groups' contributions in group order, so the bits
// equal add_pull's applied target by target.

#include <cstdint>
#include <type_traits>

#include "env/attraction/attraction_kernels.hpp"
#include "env/attraction/wide_lanes.hpp"

namespace scoutgrid {
namespace {

// The four agents' sums, agent k in lane k.
struct LaneSums {
    Lanes c0 = {0.0f, 0.0f, 0.0f, 0.0f};
    Lanes c1 = {0.0f, 0.0f, 0.0f, 0.0f};

    void add(Lanes k0, Lanes k1) {
        c0 += k0;
        c1 += k1;
    }
    // Adds group 0's contributions, then group 1's, and so on: the order of the targets.
    template <int g = 0>
    void add(Wide k0, Wide k1) {
        c0 += group<g>(k0);
        c1 += group<g>(k1);
        if constexpr (g + 1 < GROUPS) {
            add<g + 1>(k0, k1);
        }
    }

    // Adds the contributions of one block of cells (see env/attraction/map_blocks.hpp): group
    // 0's four cells in the order of the vectors, then group 1's, and so on.
    template <int g = 0>
    void add_block(const Wide k0[NUM_AGENTS], const Wide k1[NUM_AGENTS]) {
        for (int j = 0; j < NUM_AGENTS; ++j) {
            c0 += group<g>(k0[j]);
            c1 += group<g>(k1[j]);
        }
        if constexpr (g + 1 < GROUPS) {
            add_block<g + 1>(k0, k1);
        }
    }

    AgentAttractions result() const {
        AgentAttractions out;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            out.of[k] = Attraction{c0[k], c1[k]};
        }
        return out;
    }
};

// The three forms of the denominator, chosen once per call so that no target tests pow.
enum class PowRule { SQUARED_DISTANCE, DIST_TIMES_SQUARED, CHAIN };
template <PowRule R>
using Rule = std::integral_constant<PowRule, R>;

template <class Kernel>
AgentAttractions with_pow_rule(std::int32_t pow, Kernel kernel) {
    if (pow == 1) {
        return kernel(Rule<PowRule::SQUARED_DISTANCE>{});
    }
    if (pow == 2) {
        return kernel(Rule<PowRule::DIST_TIMES_SQUARED>{});
    }
    return kernel(Rule<PowRule::CHAIN>{});
}

// attraction_denominator's chain for every lane: a lane whose product stops changing keeps its
// value under further factors, so running on until no lane changes gives each lane the value of
// its own chain.
template <class V>
inline V chained_denominators(V dist, std::int32_t pow) {
    V den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const V next = den * dist;
        const auto changed = (next != den) & (next == next);
        den = next;
        if (!any_set(changed)) {
            break;
        }
    }
    return den;
}

// Adds one target per lane (V is Lanes, one target for the four agents, or Wide, GROUPS targets
// side by side), (dx, dy) away with squared distance d2 and weight w, to the lanes that take
// it. A lane that does not (or whose target lies within the skip distance) adds +0.0, which
// leaves its sum unchanged: a sum that starts at +0.0 never becomes -0.0. What such a lane
// computes is thrown away (a division by zero there gives an infinity or a NaN and no trap);
// only the chain gives it d2 = 1, so that it ends at once instead of running on for nothing.
template <PowRule R, class V, class M>
inline void lane_pulls(V dx, V dy, V d2, V w, M take, std::int32_t pow, V &k0, V &k1) {
    const M kept = take & ~(d2 < MIN_SQUARED_DISTANCE);
    V den;
    if constexpr (R == PowRule::SQUARED_DISTANCE) {
        den = d2;
    } else if constexpr (R == PowRule::DIST_TIMES_SQUARED) {
        den = exact_sqrt(d2) * d2;
    } else {
        den = chained_denominators(exact_sqrt(kept ? d2 : V{} + 1.0f), pow);
    }
    const V q = w / den;
    k0 = kept_or_zero(kept, q * dx);
    k1 = kept_or_zero(kept, q * dy);
}

template <PowRule R, class V, class M>
inline void add_lane_pulls(LaneSums &sums, V dx, V dy, V d2, V w, M take, std::int32_t pow) {
    V k0, k1;
    lane_pulls<R>(dx, dy, d2, w, take, pow, k0, k1);
    sums.add(k0, k1);
}

// The pulls of one block of cells, vector j of the block in lane 4g + k holding cell 4g + j as
// agent k sees it (see env/attraction/map_blocks.hpp), added in the cells' order.
template <PowRule R>
inline void add_block_pulls(LaneSums &sums, Wide dx, const Wide dy[NUM_AGENTS],
                            const Wide d2[NUM_AGENTS], const Wide w[NUM_AGENTS],
                            const WideMask take[NUM_AGENTS], std::int32_t pow) {
    Wide k0[NUM_AGENTS], k1[NUM_AGENTS];
    for (int j = 0; j < NUM_AGENTS; ++j) {
        lane_pulls<R>(dx, dy[j], d2[j], w[j], take[j], pow, k0[j], k1[j]);
    }
    sums.add_block(k0, k1);
}

}  // namespace
}  // namespace scoutgrid
