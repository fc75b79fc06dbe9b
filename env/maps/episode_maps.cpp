/*
 * Turns seeds into maps and places them in the state blocks of worlds that start an episode.
 * Drawing goes through generate_maps, for a batch or a single world; write_episode_map then fills
 * the true and observed maps from the block's explored mask and expected map, which must already
 * hold the new episode's values.
 */
#include "env/maps/episode_maps.hpp"

#include <algorithm>
#include <cstddef>

#include "env/constants.hpp"
#include "env/maps/map_batch.hpp"
#include "env/maps/seed_sequence.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid::maps {

bool draw_episode_maps(const MapRecipe &recipe, const std::vector<std::uint32_t> &entropy,
                       const EpisodeMaps &target) {
    const std::int64_t n = target.n_selected;
    // The maps go to the state only once all are drawn, so that giving up writes nothing.
    std::vector<float> maps(static_cast<std::size_t>(n) * FLAT_MAP_SIZE);
    const SeedSource seeds{nullptr, &entropy, target.first_world, target.worlds, target.episodes};
    if (!generate_maps(recipe, seeds, n, maps.data())) {
        return false;
    }
    for_each_env(
        static_cast<std::int32_t>(n),
        [&](std::int32_t k) {
            // worlds[k] picks the block within this buffer, without first_world, while k picks the
            // drawn map. The offset is widened first, as k * 1024 would overflow 32 bits from k =
            // 2097152.
            write_episode_map(target.states + target.worlds[k] * STATE_STRIDE,
                              maps.data() + static_cast<std::ptrdiff_t>(k) * FLAT_MAP_SIZE);
        },
        MIN_STARTS_PER_THREAD);
    return true;
}

bool draw_world_map(const MapRecipe &recipe, const std::vector<std::uint32_t> &entropy,
                    std::int64_t world, std::int64_t episode, float *map) {
    // Here world already counts over the whole batch, so no first_world is added.
    const std::uint64_t seed = spawned_seed(entropy, static_cast<std::uint64_t>(world),
                                            static_cast<std::uint64_t>(episode));
    const SeedSource source{&seed, nullptr, 0, nullptr, nullptr};
    return generate_maps(recipe, source, 1, map);
}

void write_episode_map(float *block, const float *map) {
    const float *expected = block + EXPECTED_MAP_OFFSET;
    const float *explored = block + EXPLORED_MASK_OFFSET;
    float *observed = block + OBSERVED_MAP_OFFSET;
    std::copy(map, map + FLAT_MAP_SIZE, block + TRUE_MAP_OFFSET);
    for (int cell = 0; cell < FLAT_MAP_SIZE; ++cell) {
        // The comparison is strict: a mask value of exactly 0.5 still shows the expected map.
        observed[cell] = explored[cell] > EXPLORED_THRESHOLD ? map[cell] : expected[cell];
    }
}

}  // namespace scoutgrid::maps
