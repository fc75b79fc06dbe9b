#pragma once

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

// out[r][c] = sum over j of lines[r][j] * weight(c, j), for 32 lines. Lines and weights are
// integers whose products and sums float64 holds exactly, so the order of the sums cannot
// change them and every path gives the same bits.
using BlurLines = void (*)(const double (*lines)[MAP_SIDE], const BlurWeights &blur,
                           double (*out)[MAP_SIDE]);

// In plain C++, which the compiler vectorises for the baseline.
void blur_lines_baseline(const double (*lines)[MAP_SIDE], const BlurWeights &blur,
                         double (*out)[MAP_SIDE]);

#if defined(__x86_64__) || defined(__i386__)
// In 4-lane AVX2 vectors, without FMA; only CPUs that have AVX2 run it.
void blur_lines_avx2(const double (*lines)[MAP_SIDE], const BlurWeights &blur,
                     double (*out)[MAP_SIDE]);
#endif

// The path in use: AVX2 where the kernels' path is AVX2 or wider, else the baseline.
BlurLines chosen_blur_lines();

}  // namespace scoutgrid::maps
