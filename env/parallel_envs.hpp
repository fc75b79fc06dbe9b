#pragma once

#include <algorithm>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace scoutgrid {

// Each thread gets at least this many environments, and a batch too small for two threads runs
// on the calling thread. Forking and joining a team costs a few microseconds, about as much as
// one environment's step, whatever the number of threads: a small batch spread over every thread
// finishes as soon as a plain parallel loop over it does, while one that kept a few environments
// per thread (4 here before) took up to twice as long at 16 environments on 16 threads.
inline constexpr std::int32_t MIN_ENVS_PER_THREAD = 1;

inline int threads_for(std::int32_t n_envs) {
#ifdef _OPENMP
    return std::max(1, std::min(omp_get_max_threads(), n_envs / MIN_ENVS_PER_THREAD));
#else
    (void)n_envs;
    return 1;
#endif
}

// Runs body(e) for e = 0 to n_envs - 1, statically scheduled over the threads. Each iteration
// touches only its own environment, so the results never depend on how many threads run.
template <class Body>
void for_each_env(std::int32_t n_envs, Body body) {
    const int threads = threads_for(n_envs);
    if (threads == 1) {
        for (std::int32_t e = 0; e < n_envs; ++e) {
            body(e);
        }
        return;
    }
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int32_t e = 0; e < n_envs; ++e) {
        body(e);
    }
}

}  // namespace scoutgrid
