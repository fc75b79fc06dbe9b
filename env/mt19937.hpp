#pragma once

#include <cstdint>
#include <random>

namespace scoutgrid {

// The standard MT19937 over 32-bit words: the same output sequence as std::mt19937, whose word
// type is 64 bits wide in libstdc++ and so doubles the state kept per environment.
using Mt19937 = std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfu, 11,
                                             0xffffffffu, 7, 0x9d2c5680u, 15, 0xefc60000u, 18,
                                             1812433253u>;

}  // namespace scoutgrid
