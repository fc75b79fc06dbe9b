// The blur in 4-lane AVX2 vectors: a block of four outputs is one vector, summed for four lines
// at once. Written with intrinsics, as the compiler's own AVX2 code for the plain loop shuffles
// more than it multiplies.
#include "env/maps/blur_lines.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace scoutgrid::maps {

static_assert(BLUR_BLOCK == 4, "a block of outputs is one vector of 4 doubles");

__attribute__((target("avx2"))) void
blur_lines_avx2(const double (*lines)[MAP_SIDE], const BlurWeights &blur, double (*out)[MAP_SIDE]) {
    for (int r = 0; r < MAP_SIDE; r += 4) {
        for (int block = 0; block < BLUR_BLOCKS; ++block) {
            const int first = block * BLUR_BLOCK;
            __m256d sum0 = _mm256_setzero_pd();
            __m256d sum1 = sum0;
            __m256d sum2 = sum0;
            __m256d sum3 = sum0;
            for (int j = blur.block_begin[block]; j < blur.block_end[block]; ++j) {
                const __m256d weights = _mm256_loadu_pd(blur.transposed[j] + first);
                sum0 =
                    _mm256_add_pd(sum0, _mm256_mul_pd(_mm256_broadcast_sd(&lines[r][j]), weights));
                sum1 = _mm256_add_pd(sum1,
                                     _mm256_mul_pd(_mm256_broadcast_sd(&lines[r + 1][j]), weights));
                sum2 = _mm256_add_pd(sum2,
                                     _mm256_mul_pd(_mm256_broadcast_sd(&lines[r + 2][j]), weights));
                sum3 = _mm256_add_pd(sum3,
                                     _mm256_mul_pd(_mm256_broadcast_sd(&lines[r + 3][j]), weights));
            }
            _mm256_storeu_pd(out[r] + first, sum0);
            _mm256_storeu_pd(out[r + 1] + first, sum1);
            _mm256_storeu_pd(out[r + 2] + first, sum2);
            _mm256_storeu_pd(out[r + 3] + first, sum3);
        }
    }
}

}  // namespace scoutgrid::maps

#endif
