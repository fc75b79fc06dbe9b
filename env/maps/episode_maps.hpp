#pragma once

#include <cstdint>
#include <vector>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

// Where the maps of a batch's new episodes go: world worlds[k] of the state buffer (blocks of
// STATE_STRIDE floats) starts episode episodes[k], and is world first_world + worlds[k] of the
// whole batch. The caller has checked every index and that no world repeats.
struct EpisodeMaps {
    float *states;
    const std::int64_t *worlds;
    std::int64_t n_selected;
    const std::int64_t *episodes;
    std::int64_t first_world;
};

// Draws each selected world's map from the seed SeedSequence(entropy, spawn_key=(first_world +
// world, episode)) generates, as generate_maps does for those seeds, and writes it as the
// world's true map and, in its observed map, on the cells its explored mask reveals (> 0.5),
// the expected map elsewhere. Returns false, having written nothing, when generate_maps gives up.
bool draw_episode_maps(const MapRecipe &recipe, const std::vector<std::uint32_t> &entropy,
                       const EpisodeMaps &target);

// Draws the map of episode `episode` of world `world` of the whole batch into map (1024 floats),
// as draw_episode_maps does for that world alone, on the calling thread. Returns false when the
// search gives up.
bool draw_world_map(const MapRecipe &recipe, const std::vector<std::uint32_t> &entropy,
                    std::int64_t world, std::int64_t episode, float *map);

// Writes map as the true map of a state block (STATE_STRIDE floats) and, on the cells its
// explored mask reveals (> 0.5), as its observed map, the expected map elsewhere.
void write_episode_map(float *block, const float *map);

}  // namespace scoutgrid::maps
