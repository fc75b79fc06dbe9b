#pragma once

#include <cstdint>

namespace scoutgrid {

// Fills a 32 x 32 plane with the map that stands in for a missing map file: values in [-1, 1]
// that depend only on the environment index.
void generate_fallback_map(float *true_map, std::int32_t env_idx);

}  // namespace scoutgrid
