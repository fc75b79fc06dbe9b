#pragma once

#include <cstdint>
#include <vector>

namespace scoutgrid::maps {

// The first uint64 that np.random.SeedSequence(entropy, spawn_key=(world, episode)) generates,
// for an entropy given as its words (32-bit, lowest first, one word 0 for the integer 0): its
// hashing of the words into a pool of four, then two 32-bit words drawn from the pool, the first
// the low half.
std::uint64_t spawned_seed(const std::vector<std::uint32_t> &entropy, std::uint64_t world,
                           std::uint64_t episode);

// spawned_seed for n (world, episode) pairs, in a parallel loop.
void spawned_seeds(const std::vector<std::uint32_t> &entropy, const std::int64_t *worlds,
                   const std::int64_t *episodes, std::int64_t n, std::uint64_t *seeds);

}  // namespace scoutgrid::maps
