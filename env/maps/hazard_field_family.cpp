#include <algorithm>
#include <cmath>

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

// out[r][c] = sum over j of lines[r][j] * weight(c, j), for 32 lines. Lines and weights are
// integers whose products and sums float64 holds exactly, so the order of the sums cannot
// change them: each half of an output line is summed in registers over the inputs it weights.
void blur_lines(const double (*lines)[MAP_SIDE], const BlurWeights &blur, double (*out)[MAP_SIDE]) {
    for (int r = 0; r < MAP_SIDE; ++r) {
        for (int half = 0; half < 2; ++half) {
            const int first = half * HALF_LINE;
            double sums[HALF_LINE] = {};
            for (int j = blur.half_begin[half]; j < blur.half_end[half]; ++j) {
                const double value = lines[r][j];
                const double *weights = blur.transposed[j] + first;
                for (int c = 0; c < HALF_LINE; ++c) {
                    sums[c] += value * weights[c];
                }
            }
            std::copy(sums, sums + HALF_LINE, out[r] + first);
        }
    }
}

}  // namespace

BlurWeights blur_weights(const double *rows) {
    BlurWeights blur{};
    for (int half = 0; half < 2; ++half) {
        blur.half_begin[half] = MAP_SIDE;
        blur.half_end[half] = 0;
    }
    for (int j = 0; j < MAP_SIDE; ++j) {
        for (int c = 0; c < MAP_SIDE; ++c) {
            const double weight = rows[c * MAP_SIDE + j];
            blur.transposed[j][c] = weight;
            if (weight != 0.0) {
                const int half = c / HALF_LINE;
                blur.half_begin[half] = std::min(blur.half_begin[half], j);
                blur.half_end[half] = j + 1;
            }
        }
    }
    for (int half = 0; half < 2; ++half) {
        blur.half_begin[half] = std::min(blur.half_begin[half], blur.half_end[half]);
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
    double blurred[MAP_SIDE][MAP_SIDE];
    blur_lines(noise, parameters.blur, blurred);
    double once[MAP_SIDE][MAP_SIDE];  // [c][r]: row r blurred, at cell c
    for (int r = 0; r < MAP_SIDE; ++r) {
        for (int c = 0; c < MAP_SIDE; ++c) {
            once[c][r] = round_half_even(blurred[r][c] * 0x1p-23);
        }
    }
    blur_lines(once, parameters.blur, blurred);
    // Eight running minima and maxima, which the compiler keeps in two vector registers each.
    float lows[8];
    float highs[8];
    std::fill(lows, lows + 8, INFINITY);
    std::fill(highs, highs + 8, -INFINITY);
    for (int c = 0; c < MAP_SIDE; ++c) {
        for (int k = 0; k < MAP_SIDE; ++k) {
            const float value = static_cast<float>(blurred[c][k] * 0x1p-43);
            plane[c * MAP_SIDE + k] = value;
            float &low = lows[k % 8];
            float &high = highs[k % 8];
            low = value < low ? value : low;
            high = value > high ? value : high;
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
    const float hazard_slope = ground_slope + (parameters.max_hazard / peak - ground_slope);
    for (int i = 0; i < FLAT_MAP_SIZE; ++i) {
        const float above = plane[i] - threshold;
        const float terrain = above * (above > 0.0f ? hazard_slope : ground_slope);
        const float raised = terrain > FAST_GROUND ? terrain : FAST_GROUND;
        plane[i] = raised < parameters.max_hazard ? raised : parameters.max_hazard;
    }
}

}  // namespace scoutgrid::maps
