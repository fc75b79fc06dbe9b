#include "env/maps/order_statistic.hpp"

#include <algorithm>
#include <cstdint>

namespace scoutgrid::maps {

namespace {

constexpr int BUCKETS = 256;
constexpr int COUNTERS = 4;

}  // namespace

float kth_smallest(const float *values, int n, int k, float lowest, float highest) {
    if (!(highest > lowest)) {
        return lowest;
    }
    // In float64, so that no spread of floats makes the scale infinite.
    const double scale = BUCKETS / (static_cast<double>(highest) - static_cast<double>(lowest));
    auto bucket_of = [&](float value) {
        const double position = (static_cast<double>(value) - static_cast<double>(lowest)) * scale;
        return std::min(BUCKETS - 1, static_cast<int>(position));
    };
    // The buckets once, in a loop the compiler vectorises; counted in four tables in turn, as a
    // smooth field puts neighbours in one bucket and one table would wait on its own increments.
    std::uint8_t buckets[MOST_VALUES];
    for (int i = 0; i < n; ++i) {
        buckets[i] = static_cast<std::uint8_t>(bucket_of(values[i]));
    }
    int counts[COUNTERS][BUCKETS] = {};
    for (int i = 0; i < n; ++i) {
        ++counts[i % COUNTERS][buckets[i]];
    }
    int bucket = 0;
    int below = 0;
    auto count_of = [&](int b) {
        int total = 0;
        for (int table = 0; table < COUNTERS; ++table) {
            total += counts[table][b];
        }
        return total;
    };
    while (below + count_of(bucket) <= k) {
        below += count_of(bucket++);
    }
    float members[MOST_VALUES];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (buckets[i] == bucket) {
            members[count++] = values[i];
        }
    }
    std::nth_element(members, members + (k - below), members + count);
    return members[k - below];
}

}  // namespace scoutgrid::maps
