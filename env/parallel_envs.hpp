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

// A call that starts the episodes of a few worlds (their resets, maps and observations, some
// 10 us a world) gives each thread at least this many: a team forked for two or three of them
// costs more than the calling thread takes for all, most of all on a busy machine, where the
// team waits for every one of its threads to be scheduled.
inline constexpr std::int32_t MIN_STARTS_PER_THREAD = 4;

inline int threads_for(std::int32_t n_envs, std::int32_t min_per_thread = MIN_ENVS_PER_THREAD) {
#ifdef _OPENMP
    return std::max(1, std::min(omp_get_max_threads(), n_envs / min_per_thread));
#else
    (void)n_envs;
    (void)min_per_thread;
    return 1;
#endif
}

// Runs body(e) for e = 0 to n_envs - 1, statically scheduled over the threads, each of which
// takes at least min_per_thread. Each iteration touches only its own environment, so the results
// never depend on how many threads run.
template <class Body>
void for_each_env(std::int32_t n_envs, Body body,
                  std::int32_t min_per_thread = MIN_ENVS_PER_THREAD) {
    const int threads = threads_for(n_envs, min_per_thread);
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
