#pragma once

#include <cstdint>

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

// Writes the n maps, 1024 floats each, to maps; each round is one parallel loop over the seeds
// still without a map. Returns false, with maps partly written, when a chunk gives up.
bool generate_maps(const MapRecipe &recipe, const std::uint64_t *seeds, std::int64_t n,
                   float *maps);

}  // namespace scoutgrid::maps
