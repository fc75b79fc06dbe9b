#include "env/maps/order_statistic.hpp"

#include <algorithm>

namespace scoutgrid::maps {

namespace {

constexpr int BUCKETS = 256;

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
    int counts[BUCKETS] = {};
    for (int i = 0; i < n; ++i) {
        ++counts[bucket_of(values[i])];
    }
    int bucket = 0;
    int below = 0;
    while (below + counts[bucket] <= k) {
        below += counts[bucket++];
    }
    float members[MOST_VALUES];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (bucket_of(values[i]) == bucket) {
            members[count++] = values[i];
        }
    }
    std::nth_element(members, members + (k - below), members + count);
    return members[k - below];
}

}  // namespace scoutgrid::maps
