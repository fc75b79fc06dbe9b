#pragma once

#include <cstddef>

namespace scoutgrid {

// The zeroed float32 buffer that holds every environment's state, allocated once and never
// moved. A buffer of a few MiB or more is placed on 2 MiB boundaries and marked for transparent
// huge pages where the system offers them: a large batch then spans a few hundred pages instead
// of tens of thousands, and each environment's first reads no longer wait on address
// translation. The pages only change where the bytes live, never their values.
class StateBuffer {
public:
    explicit StateBuffer(std::size_t floats);
    StateBuffer(const StateBuffer &other);
    StateBuffer &operator=(const StateBuffer &) = delete;
    ~StateBuffer();

    float *data() { return floats_; }
    const float *data() const { return floats_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    float *floats_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace scoutgrid
