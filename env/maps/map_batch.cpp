#include "env/maps/map_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "env/maps/completable.hpp"
#include "env/maps/families.hpp"
#include "env/maps/stream.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid::maps {

namespace {

// How many candidates of each pending seed the next round draws, from the share kept so far.
std::int64_t tries_for(std::int64_t tried, std::int64_t kept, std::int64_t pending) {
    const double share = tried > 0 ? static_cast<double>(kept) / static_cast<double>(tried) : 1.0;
    std::int64_t tries = 1;
    if (share < 0.5) {
        tries = static_cast<std::int64_t>(std::ceil(1.0 / std::max(share, GIVE_UP_SHARE)));
    }
    return std::max<std::int64_t>(1, std::min(tries, MOST_DRAWN / std::max<std::int64_t>(pending, 1)));
}

bool generate_chunk(const MapRecipe &recipe, const std::uint64_t *keys, std::int64_t n,
                    float *maps) {
    std::vector<std::int64_t> pending(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        pending[static_cast<std::size_t>(i)] = i;
    }
    std::vector<std::int64_t> kept_of(static_cast<std::size_t>(n));
    std::vector<char> found(static_cast<std::size_t>(n));
    std::int64_t tried = 0;
    std::int64_t kept = 0;
    std::uint64_t next_try = 0;
    while (!pending.empty()) {
        const double share = tried > 0 ? static_cast<double>(kept) / static_cast<double>(tried) : 1.0;
        if (tried >= GIVE_UP_AFTER && share < GIVE_UP_SHARE) {
            return false;
        }
        const std::int64_t count = static_cast<std::int64_t>(pending.size());
        const std::int64_t tries = tries_for(tried, kept, count);
        // Every candidate of the round is drawn and counted, also those after a seed's first
        // completable one, so that the shares and so the rounds are those of the NumPy loop.
        for_each_env(static_cast<std::int32_t>(count), [&](std::int32_t p) {
            const std::int64_t i = pending[static_cast<std::size_t>(p)];
            float *map = maps + i * FLAT_MAP_SIZE;
            float spare[FLAT_MAP_SIZE];
            std::int64_t completable = 0;
            bool has_map = false;
            for (std::int64_t t = 0; t < tries; ++t) {
                float *plane = has_map ? spare : map;
                draw_candidate(recipe, mix(keys[i] + next_try + static_cast<std::uint64_t>(t)),
                               plane);
                if (make_completable(plane)) {
                    ++completable;
                    has_map = true;
                }
            }
            kept_of[static_cast<std::size_t>(p)] = completable;
            found[static_cast<std::size_t>(p)] = has_map;
        });
        tried += count * tries;
        std::vector<std::int64_t> still;
        for (std::int64_t p = 0; p < count; ++p) {
            kept += kept_of[static_cast<std::size_t>(p)];
            if (!found[static_cast<std::size_t>(p)]) {
                still.push_back(pending[static_cast<std::size_t>(p)]);
            }
        }
        pending.swap(still);
        next_try += static_cast<std::uint64_t>(tries);
    }
    return true;
}

}  // namespace

bool generate_maps(const MapRecipe &recipe, const std::uint64_t *seeds, std::int64_t n,
                   float *maps) {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        keys[static_cast<std::size_t>(i)] = mix(seeds[i]);
    }
    for (std::int64_t start = 0; start < n; start += MOST_DRAWN) {
        if (!generate_chunk(recipe, keys.data() + start, std::min(MOST_DRAWN, n - start),
                            maps + start * FLAT_MAP_SIZE)) {
            return false;
        }
    }
    return true;
}

void draw_candidate(const MapRecipe &recipe, std::uint64_t key, float *plane) {
    switch (recipe.family) {
    case MapFamily::open:
        draw_open(key, recipe.open, plane);
        break;
    case MapFamily::caves:
        draw_caves(key, recipe.caves, plane);
        break;
    case MapFamily::rooms:
        draw_rooms(key, recipe.rooms, plane);
        break;
    case MapFamily::hazard_field:
        draw_hazard_field(key, recipe.hazard_field, plane);
        break;
    }
}

}  // namespace scoutgrid::maps
