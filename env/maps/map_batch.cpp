#include "env/maps/map_batch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "env/maps/completable.hpp"
#include "env/maps/families.hpp"
#include "env/maps/seed_sequence.hpp"
#include "env/maps/stream.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid::maps {

namespace {

// Before the rounds, each seed looks for its first completable candidate among this many, so
// that with ordinary parameters the rounds find every answer known and need no further loop.
constexpr std::int64_t SEARCHED_AHEAD = 8;

// What is known of a seed's candidates: those before `searched` are drawn, `completable` of
// them are, the first of them `first` (or -1), whose map is the seed's.
struct SeedSearch {
    std::int64_t searched = 0;
    std::int64_t completable = 0;
    std::int64_t first = -1;
};

// Runs body(k) for k = 0 to n - 1 over the threads, handing out one map at a time: a map costs
// microseconds and some cost many times others, so no thread waits on another's share. A few
// maps, such as a step's resets, are drawn on the calling thread.
template <class Body>
void for_each_map(std::int64_t n, Body body) {
    const int threads = threads_for(static_cast<std::int32_t>(n), MIN_STARTS_PER_THREAD);
    if (threads == 1) {
        for (std::int64_t k = 0; k < n; ++k) {
            body(k);
        }
        return;
    }
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (std::int64_t k = 0; k < n; ++k) {
        body(k);
    }
}

// Draws the seed's candidates from `searched` to `until`, or to its first completable one.
void search(const MapRecipe &recipe, std::uint64_t key, std::int64_t until, bool to_first,
            SeedSearch &seed, float *map) {
    float spare[FLAT_MAP_SIZE];
    while (seed.searched < until && !(to_first && seed.first >= 0)) {
        float *plane = seed.first >= 0 ? spare : map;
        draw_candidate(recipe, mix(key + static_cast<std::uint64_t>(seed.searched)), plane);
        if (make_completable(plane)) {
            ++seed.completable;
            if (seed.first < 0) {
                seed.first = seed.searched;
            }
        }
        ++seed.searched;
    }
}

// How many candidates of each pending seed a round draws, from the share kept so far.
std::int64_t tries_for(double share, std::int64_t pending) {
    std::int64_t tries = 1;
    if (share < 0.5) {
        tries = static_cast<std::int64_t>(std::ceil(1.0 / std::max(share, GIVE_UP_SHARE)));
    }
    return std::max<std::int64_t>(1,
                                  std::min(tries, MOST_DRAWN / std::max<std::int64_t>(pending, 1)));
}

// The rounds of the NumPy loop, replayed: a round looks at candidates [next, next + tries) of
// every pending seed, finds the seeds with a completable one there and keeps the count of all
// of them. Candidates the replay needs and the search has not drawn are drawn in one parallel
// loop per round that needs any.
bool generate_chunk(const MapRecipe &recipe, const SeedSource &source, std::int64_t start,
                    std::int64_t n, float *maps) {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    std::vector<SeedSearch> seeds(static_cast<std::size_t>(n));
    for_each_map(n, [&](std::int64_t i) {
        keys[static_cast<std::size_t>(i)] = mix(source(start + i));
        search(recipe, keys[static_cast<std::size_t>(i)], SEARCHED_AHEAD, true,
               seeds[static_cast<std::size_t>(i)], maps + i * FLAT_MAP_SIZE);
    });
    std::vector<std::int64_t> pending(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        pending[static_cast<std::size_t>(i)] = i;
    }
    std::int64_t tried = 0;
    std::int64_t kept = 0;
    std::int64_t next = 0;
    std::vector<std::int64_t> unknown;
    while (!pending.empty()) {
        const double share =
            tried > 0 ? static_cast<double>(kept) / static_cast<double>(tried) : 1.0;
        if (tried >= GIVE_UP_AFTER && share < GIVE_UP_SHARE) {
            return false;
        }
        const std::int64_t count = static_cast<std::int64_t>(pending.size());
        const std::int64_t end = next + tries_for(share, count);
        // A seed whose first completable candidate lies at or past the round's end has none in
        // it; any other must have drawn the round's candidates to count them.
        unknown.clear();
        for (const std::int64_t i : pending) {
            const SeedSearch &seed = seeds[static_cast<std::size_t>(i)];
            if (seed.searched < end && seed.first < end) {
                unknown.push_back(i);
            }
        }
        for_each_map(static_cast<std::int64_t>(unknown.size()), [&](std::int64_t u) {
            const std::int64_t i = unknown[static_cast<std::size_t>(u)];
            search(recipe, keys[static_cast<std::size_t>(i)], end, false,
                   seeds[static_cast<std::size_t>(i)], maps + i * FLAT_MAP_SIZE);
        });
        tried += count * (end - next);
        std::vector<std::int64_t> still;
        for (const std::int64_t i : pending) {
            const SeedSearch &seed = seeds[static_cast<std::size_t>(i)];
            if (seed.first >= 0 && seed.first < end) {
                kept += seed.completable;  // all of them in this round: none came before
            } else {
                still.push_back(i);
            }
        }
        pending.swap(still);
        next = end;
    }
    return true;
}

}  // namespace

std::uint64_t SeedSource::operator()(std::int64_t i) const {
    if (given != nullptr) {
        return given[i];
    }
    return spawned_seed(*entropy, static_cast<std::uint64_t>(first_world + worlds[i]),
                        static_cast<std::uint64_t>(episodes[i]));
}

bool generate_maps(const MapRecipe &recipe, const SeedSource &seeds, std::int64_t n, float *maps) {
    for (std::int64_t start = 0; start < n; start += MOST_DRAWN) {
        if (!generate_chunk(recipe, seeds, start, std::min(MOST_DRAWN, n - start),
                            maps + start * FLAT_MAP_SIZE)) {
            return false;
        }
    }
    return true;
}

}  // namespace scoutgrid::maps
