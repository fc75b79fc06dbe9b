#include "env/state_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace scoutgrid {

namespace {

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t CACHE_LINE_BYTES = 64;

std::size_t rounded_up(std::size_t bytes, std::size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// Zeroed memory for floats values, on a boundary that suits its size; throws std::bad_alloc when
// there is none.
float *allocate_zeroed(std::size_t floats) {
    if (floats == 0) {
        return nullptr;
    }
    if (floats > (std::numeric_limits<std::size_t>::max() - HUGE_PAGE_BYTES) / sizeof(float)) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = floats * sizeof(float);
    const std::size_t alignment = bytes >= HUGE_PAGE_BYTES ? HUGE_PAGE_BYTES : CACHE_LINE_BYTES;
    const std::size_t allocated = rounded_up(bytes, alignment);
    void *memory = std::aligned_alloc(alignment, allocated);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Marked before the first write, so the pages are huge from the start; a refusal (no
    // transparent huge pages here) leaves ordinary pages, which work the same.
    if (alignment == HUGE_PAGE_BYTES) {
        madvise(memory, allocated, MADV_HUGEPAGE);
    }
#endif
    std::memset(memory, 0, bytes);
    return static_cast<float *>(memory);
}

}  // namespace

StateBuffer::StateBuffer(std::size_t floats) : floats_(allocate_zeroed(floats)), size_(floats) {}

StateBuffer::StateBuffer(const StateBuffer &other)
    : floats_(allocate_zeroed(other.size_)), size_(other.size_) {
    if (size_ != 0) {
        std::memcpy(floats_, other.floats_, size_ * sizeof(float));
    }
}

StateBuffer::~StateBuffer() { std::free(floats_); }

}  // namespace scoutgrid
