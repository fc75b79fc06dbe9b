/*
 * Derives a 64-bit seed from the run's entropy words, a world and an episode by the hashing of
 * NumPy's SeedSequence. The words pass through a pool of four, which is filled, stirred and then
 * fed the remaining words, and two pool words give the result. One running multiplier passes
 * through all the hashes that build the pool, so their number and order are part of the result.
 */
#include "env/maps/seed_sequence.hpp"

#include <algorithm>
#include <array>

#include "env/parallel_envs.hpp"

namespace scoutgrid::maps {

namespace {

constexpr int POOL_SIZE = 4;
constexpr std::uint32_t INIT_A = 0x43b0d7e5u;
constexpr std::uint32_t MULT_A = 0x931e8875u;
constexpr std::uint32_t INIT_B = 0x8b51f9ddu;
constexpr std::uint32_t MULT_B = 0x58f38dedu;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9ddu;
constexpr std::uint32_t MIX_MULT_R = 0x4973f715u;
constexpr int XSHIFT = 16;

// The hash of one word; it steps the multiplier it shares with every other word's hash.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t &hash_const) {
    // The word meets the multiplier before its step and again after it, so the same word generally
    // hashes differently at another place in the sequence.
    value ^= hash_const;
    hash_const *= MULT_A;
    value *= hash_const;
    return value ^ (value >> XSHIFT);
}

// Not symmetric: x is the pool word being updated, y the hashed word coming in. The arithmetic
// wraps modulo 2**32.
std::uint32_t mix_words(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
    return result ^ (result >> XSHIFT);
}

// Splits value into 32-bit words, lowest first, and sets count to their number. The test comes
// after the first word so that 0 still yields one word; 2**32 + 5 yields 5, then 1.
void append_words(std::uint64_t value, std::array<std::uint32_t, 2> &words, int &count) {
    count = 0;
    do {
        words[static_cast<std::size_t>(count++)] = static_cast<std::uint32_t>(value);
        value >>= 32;
    } while (value > 0);
}

}  // namespace

std::uint64_t spawned_seed(const std::vector<std::uint32_t> &entropy, std::uint64_t world,
                           std::uint64_t episode) {
    // The assembled entropy: the run entropy, filled with zeros to the pool size because a
    // spawn key follows, then the spawn key's words.
    const std::size_t run_words = std::max<std::size_t>(entropy.size(), POOL_SIZE);
    std::array<std::uint32_t, 2> world_words;
    std::array<std::uint32_t, 2> episode_words;
    int world_count = 0;
    int episode_count = 0;
    append_words(world, world_words, world_count);
    append_words(episode, episode_words, episode_count);
    // One entropy word, world 3 and episode 7 make 4 + 1 + 1 = 6 words: the entropy word, three
    // zeros, 3 and 7.
    const std::size_t total = run_words + static_cast<std::size_t>(world_count + episode_count);
    auto word = [&](std::size_t i) -> std::uint32_t {
        if (i < run_words) {
            return i < entropy.size() ? entropy[i] : 0u;
        }
        i -= run_words;
        const std::size_t from_world = static_cast<std::size_t>(world_count);
        return i < from_world ? world_words[i] : episode_words[i - from_world];
    };

    std::uint32_t hash_const = INIT_A;
    std::array<std::uint32_t, POOL_SIZE> pool;
    for (int i = 0; i < POOL_SIZE; ++i) {
        pool[static_cast<std::size_t>(i)] = hashmix(word(static_cast<std::size_t>(i)), hash_const);
    }
    // Every pool word mixes into every other, so late words can affect earlier ones.
    for (int source = 0; source < POOL_SIZE; ++source) {
        for (int target = 0; target < POOL_SIZE; ++target) {
            if (source != target) {
                // The pool changes in place, so later sources are read already mixed.
                pool[static_cast<std::size_t>(target)] =
                    mix_words(pool[static_cast<std::size_t>(target)],
                              hashmix(pool[static_cast<std::size_t>(source)], hash_const));
            }
        }
    }
    // The words beyond the pool's size mix into each pool word.
    for (std::size_t source = POOL_SIZE; source < total; ++source) {
        for (std::size_t target = 0; target < POOL_SIZE; ++target) {
            // The word is hashed anew for each target, since the multiplier has moved on in
            // between.
            pool[target] = mix_words(pool[target], hashmix(word(source), hash_const));
        }
    }

    // The output hashes run on a multiplier sequence of their own, whatever the number of words
    // before.
    std::uint32_t state_const = INIT_B;
    std::uint32_t halves[2];
    for (int i = 0; i < 2; ++i) {
        std::uint32_t value = pool[static_cast<std::size_t>(i)] ^ state_const;
        state_const *= MULT_B;
        value *= state_const;
        halves[i] = value ^ (value >> XSHIFT);
    }
    return static_cast<std::uint64_t>(halves[0]) | (static_cast<std::uint64_t>(halves[1]) << 32);
}

// Each i writes only seeds[i] and the entropy is only read, so the loop needs no locking. n must
// fit in an int32.
void spawned_seeds(const std::vector<std::uint32_t> &entropy, const std::int64_t *worlds,
                   const std::int64_t *episodes, std::int64_t n, std::uint64_t *seeds) {
    for_each_env(static_cast<std::int32_t>(n), [&](std::int32_t i) {
        seeds[i] = spawned_seed(entropy, static_cast<std::uint64_t>(worlds[i]),
                                static_cast<std::uint64_t>(episodes[i]));
    });
}

}  // namespace scoutgrid::maps
