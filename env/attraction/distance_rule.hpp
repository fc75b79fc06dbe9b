#pragma once

#include <cmath>
#include <cstdint>

#include "env/attraction/attraction_kernels.hpp"

namespace scoutgrid {

// The distance rule's denominator: d2 for pow 1, dist * d2 for pow 2, otherwise dist multiplied
// by dist pow times (so pow <= 0 leaves dist). Once a factor no longer changes the product
// (overflow to inf, underflow, dist 1, NaN) no later one does, so the chain stops there and a
// huge pow ends at once with the same value. The lane form (add_lane_pulls) is this, lane by lane.
inline float attraction_denominator(float d2, float dist, std::int32_t pow) {
    if (pow == 1) {
        return d2;
    }
    if (pow == 2) {
        return dist * d2;
    }
    float den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const float next = den * dist;
        const bool changed = next != den && next == next;
        den = next;
        if (!changed) {
            break;
        }
    }
    return den;
}

// The distance rule for one target at offset (dx, dy) from one agent with weight w: skipped when
// nearer than MIN_SQUARED_DISTANCE, otherwise a pull of w / dist^pow toward it.
inline void add_pull(Attraction &sum, float dx, float dy, float weight, std::int32_t pow) {
    const float d2 = dx * dx + dy * dy;
    if (d2 < MIN_SQUARED_DISTANCE) {
        return;
    }
    const float dist = std::sqrt(d2);
    const float q = weight / attraction_denominator(d2, dist, pow);
    sum.c0 += q * dx;
    sum.c1 += q * dy;
}

}  // namespace scoutgrid
