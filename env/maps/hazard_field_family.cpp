#include <algorithm>
#include <array>

#include "env/maps/families.hpp"
#include "env/maps/stream.hpp"

namespace scoutgrid::maps {

namespace {

// Round half to even, exact for |value| < 2**51: the sum lands where float64's spacing is 1.
double round_half_even(double value) {
    constexpr double SHIFT = 0x1.8p52;
    return (value + SHIFT) - SHIFT;
}

// out[c] = sum over j of line[j] * weight(c, j). Lines and weights are integers whose products
// and sums float64 holds exactly, so the order of the sum cannot change it.
void blur_line(const double *line, const BlurWeights &blur, double *out) {
    std::fill(out, out + MAP_SIDE, 0.0);
    for (int j = 0; j < MAP_SIDE; ++j) {
        const double value = line[j];
        const double *weights = blur.transposed[j];
        for (int c = blur.reach_begin[j]; c < blur.reach_end[j]; ++c) {
            out[c] += value * weights[c];
        }
    }
}

}  // namespace

BlurWeights blur_weights(const double *rows) {
    BlurWeights blur{};
    for (int j = 0; j < MAP_SIDE; ++j) {
        blur.reach_begin[j] = MAP_SIDE;
        blur.reach_end[j] = 0;
        for (int c = 0; c < MAP_SIDE; ++c) {
            const double weight = rows[c * MAP_SIDE + j];
            blur.transposed[j][c] = weight;
            if (weight != 0.0) {
                blur.reach_begin[j] = std::min(blur.reach_begin[j], c);
                blur.reach_end[j] = c + 1;
            }
        }
        blur.reach_begin[j] = std::min(blur.reach_begin[j], blur.reach_end[j]);
    }
    return blur;
}

void draw_hazard_field(std::uint64_t key, const HazardFieldParameters &parameters, float *plane) {
    Stream stream(key);
    const StreamBlock cells = stream.take(FLAT_MAP_SIZE);
    // White noise of 24-bit integers; blurred along rows, then (transposed, which white noise
    // does not mind) along columns, the first pass rounded back to about 24 bits.
    double noise[MAP_SIDE][MAP_SIDE];
    for (int i = 0; i < FLAT_MAP_SIZE; ++i) {
        noise[i / MAP_SIDE][i % MAP_SIDE] =
            static_cast<double>(cells.random(i) * 0x1p24f - 0x1p23f);
    }
    double once[MAP_SIDE][MAP_SIDE];  // [c][r]: row r blurred, at cell c
    double line[MAP_SIDE];
    for (int r = 0; r < MAP_SIDE; ++r) {
        blur_line(noise[r], parameters.blur, line);
        for (int c = 0; c < MAP_SIDE; ++c) {
            once[c][r] = round_half_even(line[c] * 0x1p-23);
        }
    }
    for (int c = 0; c < MAP_SIDE; ++c) {
        blur_line(once[c], parameters.blur, line);
        for (int k = 0; k < MAP_SIDE; ++k) {
            plane[c * MAP_SIDE + k] = static_cast<float>(line[k] * 0x1p-43);
        }
    }

    const auto [lowest, highest] = std::minmax_element(plane, plane + FLAT_MAP_SIZE);
    // The field's value with exactly the chosen share of cells above it.
    float threshold = *lowest - 1.0f;
    if (parameters.safe_cells > 0) {
        std::array<float, FLAT_MAP_SIZE> sorted;
        std::copy(plane, plane + FLAT_MAP_SIZE, sorted.begin());
        std::nth_element(sorted.begin(), sorted.begin() + (parameters.safe_cells - 1),
                         sorted.end());
        threshold = sorted[parameters.safe_cells - 1];
    }
    const float peak = std::max(*highest - threshold, static_cast<float>(1e-12));
    const float trough = std::min(*lowest - threshold, static_cast<float>(-1e-12));
    // Hazard rises from just above 0 at the threshold to max_hazard at the peak; fast ground
    // falls from 0 there to FAST_GROUND at the lowest cell. Each step rounds as NumPy's does.
    const float ground_slope = FAST_GROUND / trough;
    const float hazard_slope = ground_slope + (parameters.max_hazard / peak - ground_slope);
    for (int i = 0; i < FLAT_MAP_SIZE; ++i) {
        const float above = plane[i] - threshold;
        const float terrain = above * (above > 0.0f ? hazard_slope : ground_slope);
        const float raised = terrain > FAST_GROUND ? terrain : FAST_GROUND;
        plane[i] = raised < parameters.max_hazard ? raised : parameters.max_hazard;
    }
}

}  // namespace scoutgrid::maps
