#include "env/maps/order_statistic.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace scoutgrid::maps {

namespace {

constexpr int BUCKETS = 256;
constexpr int COUNTERS = 4;
constexpr int WORD_BYTES = 8;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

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
    std::uint8_t buckets[MOST_VALUES + WORD_BYTES];
    for (int i = 0; i < n; ++i) {
        buckets[i] = static_cast<std::uint8_t>(bucket_of(values[i]));
    }
    int counts[COUNTERS][BUCKETS] = {};
    int i = 0;
    for (; i + COUNTERS <= n; i += COUNTERS) {
        for (int table = 0; table < COUNTERS; ++table) {
            ++counts[table][buckets[i + table]];
        }
    }
    for (; i < n; ++i) {
        ++counts[0][buckets[i]];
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
    // The bucket's members, found eight buckets at a time: a word of them without that bucket
    // has no zero byte once xored with it, and the padding past n holds another bucket.
    std::fill(buckets + n, buckets + n + WORD_BYTES, static_cast<std::uint8_t>(bucket + 1));
    const std::uint64_t repeated = ONES * static_cast<std::uint64_t>(bucket);
    float members[MOST_VALUES];
    int count = 0;
    for (int first = 0; first < n; first += WORD_BYTES) {
        std::uint64_t word;
        std::memcpy(&word, buckets + first, sizeof word);
        word ^= repeated;
        if (((word - ONES) & ~word & HIGH_BITS) == 0) {
            continue;
        }
        for (int j = first; j < first + WORD_BYTES; ++j) {
            if (buckets[j] == bucket) {
                members[count++] = values[j];
            }
        }
    }
    std::nth_element(members, members + (k - below), members + count);
    return members[k - below];
}

}  // namespace scoutgrid::maps
