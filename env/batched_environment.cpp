/*
 * Builds the batch: sizes the shared state buffer and the per-environment vectors, seeds
 * environment i's generator with seed + i, and resets once all of that is in place.
 */
#include "env/batched_environment.hpp"

#include <stdexcept>
#include <utility>

namespace scoutgrid {

namespace {

// Called from the initializer list, so a negative count throws before the constructor body casts
// it to a size.
std::size_t state_floats_for(std::int32_t n_envs) {
    if (n_envs < 0) {
        throw std::length_error("vector too long");
    }
    // Widened before multiplying: 261761 environments times 8204 floats already exceeds a signed
    // 32-bit integer.
    return static_cast<std::size_t>(static_cast<std::int64_t>(n_envs) * STATE_STRIDE);
}

}  // namespace

BatchedEnvironmentGlobal::BatchedEnvironmentGlobal(std::int32_t n_envs, std::int32_t seed,
                                                   std::vector<std::string> map_paths,
                                                   std::vector<std::string> expected_map_paths,
                                                   bool reset_automatically, float death_penalty)
    : n_envs(n_envs),
      seed(seed),
      states(state_floats_for(n_envs), 0.0f),
      map_paths(std::move(map_paths)),
      expected_map_paths(std::move(expected_map_paths)),
      reset_automatically(reset_automatically),
      death_penalty(death_penalty) {
    // In this body the parameters hide the members of the same name, so map_paths here is the
    // moved-from argument.
    rngs.resize(static_cast<std::size_t>(n_envs));
    done_flags.assign(static_cast<std::size_t>(n_envs), 0);
    unexplored_counts.assign(static_cast<std::size_t>(n_envs), UNEXPLORED_AT_RESET);
    for (std::int32_t i = 0; i < n_envs; ++i) {
        // The sum wraps on the two's-complement bit patterns: seed -1 gives env 1 the value 0.
        rngs[i].seed(static_cast<std::uint32_t>(seed) + static_cast<std::uint32_t>(i));
    }
    reset();
}

}  // namespace scoutgrid
