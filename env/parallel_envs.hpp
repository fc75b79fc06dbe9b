#pragma once

#include <algorithm>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace scoutgrid {

// Forking and joining a team costs microseconds, more with every thread (and far more on a busy
// machine), while one environment takes about a microsecond or more: each thread gets at least
// this many environments, and a batch too small for two threads runs on the calling thread.
inline constexpr std::int32_t MIN_ENVS_PER_THREAD = 4;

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
