/*
 * Multiplies 32 lines by the blur weights in plain C++, and picks once per process between this
 * loop and the AVX2 one. The output must not overlap the input, since a group's lines are read
 * again for each block after earlier blocks are stored.
 */
#include "env/maps/blur_lines.hpp"

#include <algorithm>

#include "env/instruction_sets.hpp"

namespace scoutgrid::maps {

namespace {

// Has to divide MAP_SIDE, or the last group would run past the final line.
constexpr int BLUR_ROWS = 4;

}  // namespace

// A block of outputs of BLUR_ROWS lines is summed in registers over the inputs it weights, each
// weight loaded once for the lines.
void blur_lines_baseline(const double (*lines)[MAP_SIDE], const BlurWeights &blur,
                         double (*out)[MAP_SIDE]) {
    for (int r = 0; r < MAP_SIDE; r += BLUR_ROWS) {
        for (int block = 0; block < BLUR_BLOCKS; ++block) {
            const int first = block * BLUR_BLOCK;
            double sums[BLUR_ROWS][BLUR_BLOCK];
            for (int k = 0; k < BLUR_ROWS; ++k) {
                for (int c = 0; c < BLUR_BLOCK; ++c) {
                    sums[k][c] = 0.0;
                }
            }
            // Inputs outside this range have zero weight for the whole block; an empty range
            // leaves the sums at 0.
            for (int j = blur.block_begin[block]; j < blur.block_end[block]; ++j) {
                const double *weights = blur.transposed[j] + first;
                for (int k = 0; k < BLUR_ROWS; ++k) {
                    const double value = lines[r + k][j];
                    for (int c = 0; c < BLUR_BLOCK; ++c) {
                        sums[k][c] += value * weights[c];
                    }
                }
            }
            for (int k = 0; k < BLUR_ROWS; ++k) {
                std::copy(sums[k], sums[k] + BLUR_BLOCK, out[r + k] + first);
            }
        }
    }
}

BlurLines chosen_blur_lines() {
    static const BlurLines chosen = [] {
#if defined(__x86_64__) || defined(__i386__)
        // AVX-512 takes the AVX2 function too, and forcing the baseline holds for the blur as
        // well.
        if (active_instruction_set() != InstructionSet::BASELINE) {
            return &blur_lines_avx2;
        }
#endif
        return &blur_lines_baseline;
    }();
    return chosen;
}

}  // namespace scoutgrid::maps
