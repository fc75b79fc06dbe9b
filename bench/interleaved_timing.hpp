#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scoutgrid::bench {

// One thing to time: a call that does `units` units of work (env-steps, agents, resets), and an
// untimed preparation run before the first call of every repetition and again after every
// `prepare_every` calls (for state that must not drift too far while it is timed).
struct Kernel {
    std::function<void()> call;
    double units = 1.0;
    std::function<void()> prepare = [] {};
    std::int64_t prepare_every = INT64_MAX;
};

// Nanoseconds per unit of every repetition of one kernel.
struct Samples {
    std::vector<double> ns_per_unit;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds spent in `calls` calls, preparations left out.
inline double time_calls(const Kernel &k, std::int64_t calls) {
    double total = 0.0;
    for (std::int64_t done = 0; done < calls;) {
        k.prepare();
        const std::int64_t chunk = std::min(calls - done, k.prepare_every);
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < chunk; ++i) {
            k.call();
        }
        total += seconds_since(start);
        done += chunk;
    }
    return total;
}

// Times the kernels side by side: each repetition runs every kernel for the same number of
// calls, the order rotating from one repetition to the next, so that drift of the machine (clock,
// other load) falls on all of them alike. The calls per repetition are chosen so the whole
// measurement takes about `seconds`; slow kernels get fewer repetitions, never fewer than
// min_reps.
inline std::vector<Samples> time_interleaved(const std::vector<Kernel> &kernels, double seconds,
                                             int reps, int min_reps = 3) {
    double one_round = 0.0;
    for (const Kernel &k : kernels) {
        k.prepare();
        k.call();  // warm-up: pages, caches, the thread pool
        one_round += time_calls(k, 1);
    }
    one_round = std::max(one_round, 1e-9);
    int rounds = reps;
    std::int64_t calls = static_cast<std::int64_t>(seconds / (reps * one_round));
    if (calls < 1) {
        calls = 1;
        rounds = std::max(min_reps, std::min(reps, static_cast<int>(seconds / one_round)));
    }

    std::vector<Samples> out(kernels.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < kernels.size(); ++i) {
            const std::size_t which = (i + r) % kernels.size();
            const Kernel &k = kernels[which];
            const double t = time_calls(k, calls);
            out[which].ns_per_unit.push_back(t * 1e9 / (calls * k.units));
        }
    }
    return out;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

// Per-repetition ratios a[i] / b[i] of two kernels timed side by side.
inline std::vector<double> ratios(const Samples &a, const Samples &b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.ns_per_unit.size(); ++i) {
        r.push_back(a.ns_per_unit[i] / b.ns_per_unit[i]);
    }
    return r;
}

}  // namespace scoutgrid::bench
