#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scoutgrid {

// Stores that go to memory without first reading the line they write (which an ordinary store
// must). For a block that will have left the caches before it is read again they halve the memory
// traffic; for one read again soon they are slower, so the caller decides. Where the target has
// no such stores they are ordinary ones. The values written are the same either way.

#if defined(__SSE2__)
inline constexpr std::size_t STREAM_FLOATS = 4;

// The floats before `to` reaches the 16-byte alignment the streaming store needs.
inline std::size_t floats_to_alignment(const float *to, std::size_t count) {
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(to) % 16 / sizeof(float);
    return std::min(count, misaligned == 0 ? 0 : STREAM_FLOATS - misaligned);
}

inline void stream_copy(float *to, const float *from, std::size_t count) {
    std::size_t i = floats_to_alignment(to, count);
    std::copy(from, from + i, to);
    for (; i + STREAM_FLOATS <= count; i += STREAM_FLOATS) {
        _mm_stream_ps(to + i, _mm_loadu_ps(from + i));
    }
    std::copy(from + i, from + count, to + i);
}

inline void stream_fill(float *to, float value, std::size_t count) {
    std::size_t i = floats_to_alignment(to, count);
    std::fill(to, to + i, value);
    const __m128 v = _mm_set1_ps(value);
    for (; i + STREAM_FLOATS <= count; i += STREAM_FLOATS) {
        _mm_stream_ps(to + i, v);
    }
    std::fill(to + i, to + count, value);
}

// Streaming stores are not ordered with later ones: this makes them visible before any store the
// thread issues afterwards (such as the one that tells other threads the work is done).
inline void finish_streaming() { _mm_sfence(); }
#else
inline void stream_copy(float *to, const float *from, std::size_t count) {
    std::copy(from, from + count, to);
}
inline void stream_fill(float *to, float value, std::size_t count) {
    std::fill(to, to + count, value);
}
inline void finish_streaming() {}
#endif

}  // namespace scoutgrid
