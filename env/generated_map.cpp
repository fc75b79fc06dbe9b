#include "env/generated_map.hpp"

#include <algorithm>
#include <cmath>

#include "env/constants.hpp"

namespace scoutgrid {

void generate_fallback_map(float *true_map, std::int32_t env_idx) {
    constexpr float frequency = 0.3f;
    const float a = static_cast<float>(env_idx);
    const float b = a + a;
    // The cosine term depends only on the row and the sine term only on the column, so one call
    // per row and per column gives exactly the values of one call per cell.
    float row_term[MAP_SIDE];
    float col_term[MAP_SIDE];
    for (int i = 0; i < MAP_SIDE; ++i) {
        const float f = static_cast<float>(i);
        row_term[i] = std::cos(f * frequency + b);
        col_term[i] = std::sin(f * frequency + a);
    }
    for (int r = 0; r < MAP_SIDE; ++r) {
        for (int c = 0; c < MAP_SIDE; ++c) {
            const float v = (row_term[r] + col_term[c]) * 0.5f;
            true_map[r * MAP_SIDE + c] = std::min(1.0f, std::max(-1.0f, v));
        }
    }
}

}  // namespace scoutgrid
