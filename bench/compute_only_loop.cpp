// A compute-only OpenMP loop (square roots and divisions, no memory traffic) of about a step's
// length, timed back to back: the machine's own floor for several processes of OpenMP threads
// at once. Prints the median milliseconds of one loop over the repeats given as argument 1.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int ITEMS = 4096;
constexpr int WORK_PER_ITEM = 1000;

float out[ITEMS];

double timed_loop() {
    const double start = omp_get_wtime();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < ITEMS; i++) {
        float sum = 0;
        for (int j = 0; j < WORK_PER_ITEM; j++)
            sum += 1.0f / std::sqrt(float(i + j) + 1.0f);
        out[i] = sum;
    }
    return omp_get_wtime() - start;
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 300;
    std::vector<double> times;
    for (int r = 0; r < std::max(repeats, 1); r++)
        times.push_back(timed_loop());
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    std::printf("%.4f\n", times[times.size() / 2] * 1e3);
    return out[7] > 0 ? 0 : 1;
}
