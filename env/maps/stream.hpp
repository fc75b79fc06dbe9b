#pragma once

#include <cstdint>

namespace scoutgrid::maps {

// SplitMix64: its state steps by GAMMA and each step's output is mix of the state.
inline constexpr std::uint64_t GAMMA = 0x9E3779B97F4A7C15ULL;

// SplitMix64's output function: a bijection of uint64 whose outputs look independent.
inline std::uint64_t mix(std::uint64_t value) {
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// A run of consecutive words of one stream, read by position: word i is the stream's word
// first + i + 1, so a family reads its draws in whatever order its loops like.
class StreamBlock {
public:
    StreamBlock(std::uint64_t key, std::uint64_t first) : key_(key), first_(first) {}

    std::uint64_t word(std::uint64_t i) const { return mix(key_ + (first_ + i + 1) * GAMMA); }

    // A float in [0, 1) from the word's top 24 bits, exact in float32.
    float random(std::uint64_t i) const { return static_cast<float>(word(i) >> 40) * 0x1p-24f; }

    float uniform(std::uint64_t i, float low, float span) const { return low + span * random(i); }

    // An integer in [low, low + count) for a small count, from the word's top 32 bits.
    int integer(std::uint64_t i, int low, std::uint64_t count) const {
        return low + static_cast<int>(((word(i) >> 32) * count) >> 32);
    }

private:
    std::uint64_t key_;
    std::uint64_t first_;
};

// One candidate map's stream: each take hands out the next words, in the order the family
// draws them.
class Stream {
public:
    explicit Stream(std::uint64_t key) : key_(key) {}

    StreamBlock take(std::uint64_t size) {
        const StreamBlock block(key_, used_);
        used_ += size;
        return block;
    }

private:
    std::uint64_t key_;
    std::uint64_t used_ = 0;
};

}  // namespace scoutgrid::maps
