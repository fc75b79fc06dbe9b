#pragma once

#include <cstdint>
#include <vector>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

// Map i of a batch is the first completable candidate of seeds[i]: candidate j is drawn from
// the stream keyed mix(mix(seeds[i]) + j). Seeds are taken in chunks of MOST_DRAWN, and each
// chunk draws its candidates in rounds, as the NumPy generators do: a round draws the next
// candidates of each seed still without a map, as many as the share kept so far suggests, and
// the chunk gives up once GIVE_UP_AFTER candidates have kept less than GIVE_UP_SHARE.
inline constexpr std::int64_t MOST_DRAWN = 4096;
inline constexpr std::int64_t GIVE_UP_AFTER = 1000;
inline constexpr double GIVE_UP_SHARE = 0.02;

// Where a batch's seeds come from: an array, or the seeds of episodes, each derived in the loop
// that draws its map.
struct SeedSource {
    const std::uint64_t *given;                 // seed i is given[i], when not null
    const std::vector<std::uint32_t> *entropy;  // else SeedSequence(entropy, spawn_key=(
    std::int64_t first_world;                   //     first_world + worlds[i], episodes[i]))
    const std::int64_t *worlds;
    const std::int64_t *episodes;

    std::uint64_t operator()(std::int64_t i) const;
};

// Writes the n maps, 1024 floats each, to maps: one parallel loop over the seeds draws them,
// and a later round that needs candidates nobody drew yet adds one more. Returns false, with
// maps partly written, when a chunk gives up.
bool generate_maps(const MapRecipe &recipe, const SeedSource &seeds, std::int64_t n, float *maps);

}  // namespace scoutgrid::maps
