#include <algorithm>
#include <cmath>

#include "env/maps/blur_lines.hpp"
#include "env/maps/families.hpp"
#include "env/maps/order_statistic.hpp"
#include "env/maps/stream.hpp"

namespace scoutgrid::maps {

namespace {

// Round half to even, exact for |value| < 2**51: the sum lands where float64's spacing is 1.
double round_half_even(double value) {
    constexpr double SHIFT = 0x1.8p52;
    return (value + SHIFT) - SHIFT;
}

}  // namespace

BlurWeights blur_weights(const double *rows) {
    BlurWeights blur{};
    for (int block = 0; block < BLUR_BLOCKS; ++block) {
        blur.block_begin[block] = MAP_SIDE;
        blur.block_end[block] = 0;
    }
    for (int j = 0; j < MAP_SIDE; ++j) {
        for (int c = 0; c < MAP_SIDE; ++c) {
            const double weight = rows[c * MAP_SIDE + j];
            blur.transposed[j][c] = weight;
            if (weight != 0.0) {
                const int block = c / BLUR_BLOCK;
                blur.block_begin[block] = std::min(blur.block_begin[block], j);
                blur.block_end[block] = j + 1;
            }
        }
    }
    for (int block = 0; block < BLUR_BLOCKS; ++block) {
        blur.block_begin[block] = std::min(blur.block_begin[block], blur.block_end[block]);
    }
    return blur;
}

void draw_hazard_field(std::uint64_t key, const HazardFieldParameters &parameters, float *plane) {
    const BlurLines blur_lines = chosen_blur_lines();
    Stream stream(key);
    const StreamBlock cells = stream.take(FLAT_MAP_SIZE);
    // White noise of 24-bit integers; blurred along rows, then (transposed, which white noise
    // does not mind) along columns, the first pass rounded back to about 24 bits.
    double noise[MAP_SIDE][MAP_SIDE];
    for (int i = 0; i < FLAT_MAP_SIZE; ++i) {
        noise[i / MAP_SIDE][i % MAP_SIDE] =
            static_cast<double>(cells.random(i) * 0x1p24f - 0x1p23f);
    }
    double blurred[MAP_SIDE][MAP_SIDE];
    blur_lines(noise, parameters.blur, blurred);
    double once[MAP_SIDE][MAP_SIDE];  // [c][r]: row r blurred, at cell c
    for (int r = 0; r < MAP_SIDE; ++r) {
        for (int c = 0; c < MAP_SIDE; ++c) {
            once[c][r] = round_half_even(blurred[r][c] * 0x1p-23);
        }
    }
    blur_lines(once, parameters.blur, blurred);
    for (int c = 0; c < MAP_SIDE; ++c) {
        for (int k = 0; k < MAP_SIDE; ++k) {
            plane[c * MAP_SIDE + k] = static_cast<float>(blurred[c][k] * 0x1p-43);
        }
    }
    // Eight running minima and maxima, so that no comparison waits on the one before.
    float lows[8];
    float highs[8];
    std::copy(plane, plane + 8, lows);
    std::copy(plane, plane + 8, highs);
    for (int i = 8; i < FLAT_MAP_SIZE; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            lows[lane] = std::min(lows[lane], plane[i + lane]);
            highs[lane] = std::max(highs[lane], plane[i + lane]);
        }
    }
    const float lowest = *std::min_element(lows, lows + 8);
    const float highest = *std::max_element(highs, highs + 8);
    // The field's value with exactly the chosen share of cells above it.
    const float threshold =
        parameters.safe_cells == 0
            ? lowest - 1.0f
            : kth_smallest(plane, FLAT_MAP_SIZE, parameters.safe_cells - 1, lowest, highest);
    const float peak = std::max(highest - threshold, static_cast<float>(1e-12));
    const float trough = std::min(lowest - threshold, static_cast<float>(-1e-12));
    // Hazard rises from just above 0 at the threshold to max_hazard at the peak; fast ground
    // falls from 0 there to FAST_GROUND at the lowest cell. Each step rounds as NumPy's does.
    const float ground_slope = FAST_GROUND / trough;
    const float max_hazard = parameters.max_hazard;  // a local, which the plane cannot alias
    const float hazard_slope = ground_slope + (max_hazard / peak - ground_slope);
    for (int i = 0; i < FLAT_MAP_SIZE; ++i) {
        const float above = plane[i] - threshold;
        const float terrain = above * (above > 0.0f ? hazard_slope : ground_slope);
        const float raised = terrain > FAST_GROUND ? terrain : FAST_GROUND;
        plane[i] = raised < max_hazard ? raised : max_hazard;
    }
}

}  // namespace scoutgrid::maps
