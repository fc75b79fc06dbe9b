#pragma once

namespace scoutgrid::maps {

// The value of rank k (from 0) among n (at most MOST_VALUES) finite floats whose lowest and highest
// are given: what np.partition(values, k)[k] holds. The values are spread over buckets by a
// monotone function of their value, so rank k lies in the bucket where the counts pass k, and only
// that bucket is ordered: the answer is the same as a full sort's.
inline constexpr int MOST_VALUES = 1024;

float kth_smallest(const float *values, int n, int k, float lowest, float highest);

}  // namespace scoutgrid::maps
