#pragma once

#include <cstdint>

namespace scoutgrid {

// The standard 32-bit Mersenne Twister MT19937 (Matsumoto and Nishimura), seeded from one 32-bit
// value: the output sequence of std::mt19937 with the same seed. It keeps 624 words of 32 bits
// (std::mt19937 keeps them in 64-bit words in libstdc++).
class Mt19937 {
public:
    static constexpr int STATE_WORDS = 624;

    Mt19937() { seed(DEFAULT_SEED); }

    void seed(std::uint32_t value) {
        state_[0] = value;
        for (int i = 1; i < STATE_WORDS; ++i) {
            state_[i] = INIT_MULTIPLIER * (state_[i - 1] ^ (state_[i - 1] >> 30)) +
                        static_cast<std::uint32_t>(i);
        }
        next_ = STATE_WORDS;
    }

    std::uint32_t operator()() {
        if (next_ >= STATE_WORDS) {
            twist();
        }
        std::uint32_t y = state_[next_++];
        y ^= y >> 11;
        y ^= (y << 7) & TEMPER_B;
        y ^= (y << 15) & TEMPER_C;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr int SHIFT_WORDS = 397;
    static constexpr std::uint32_t DEFAULT_SEED = 5489u;
    static constexpr std::uint32_t INIT_MULTIPLIER = 1812433253u;
    static constexpr std::uint32_t MATRIX_A = 0x9908b0dfu;
    static constexpr std::uint32_t UPPER_BIT = 0x80000000u;
    static constexpr std::uint32_t LOWER_BITS = 0x7fffffffu;
    static constexpr std::uint32_t TEMPER_B = 0x9d2c5680u;
    static constexpr std::uint32_t TEMPER_C = 0xefc60000u;

    static std::uint32_t mixed(std::uint32_t upper, std::uint32_t lower, std::uint32_t shifted) {
        const std::uint32_t y = (upper & UPPER_BIT) | (lower & LOWER_BITS);
        return shifted ^ (y >> 1) ^ ((y & 1u) != 0 ? MATRIX_A : 0u);
    }

    // Regenerates all 624 words; the three loops avoid a modulo on every index.
    void twist() {
        int i = 0;
        for (; i < STATE_WORDS - SHIFT_WORDS; ++i) {
            state_[i] = mixed(state_[i], state_[i + 1], state_[i + SHIFT_WORDS]);
        }
        for (; i < STATE_WORDS - 1; ++i) {
            state_[i] = mixed(state_[i], state_[i + 1], state_[i + SHIFT_WORDS - STATE_WORDS]);
        }
        state_[i] = mixed(state_[i], state_[0], state_[SHIFT_WORDS - 1]);
        next_ = 0;
    }

    int next_;  // first, so that the object's first line tells where the next draw reads
    std::uint32_t state_[STATE_WORDS];
};

}  // namespace scoutgrid
