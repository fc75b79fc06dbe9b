#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "env/constants.hpp"

namespace scoutgrid {

inline constexpr std::int64_t ACTION_COLUMNS = 2 * NUM_AGENTS;

// A read-only two-dimensional float32 array given by its address, extents and byte strides, so
// that any memory layout (Fortran order, strided or reversed views) is read in place.
struct ActionsView {
    const char *data;
    std::int64_t rows;
    std::int64_t cols;
    std::int64_t row_stride;
    std::int64_t col_stride;

    // Copied byte-wise because NumPy hands over unaligned float32 views in place too.
    float at(std::int64_t row, std::int64_t col) const {
        float value;
        std::memcpy(&value, data + row * row_stride + col * col_stride, sizeof value);
        return value;
    }
};

// The step reads rows 0 to n_envs - 1 and columns 0 to 7; a smaller array is refused rather than
// read beyond its end.
inline void require_actions_shape(const ActionsView &actions, std::int32_t n_envs) {
    if (actions.rows < n_envs || actions.cols < ACTION_COLUMNS) {
        throw std::invalid_argument("actions must have at least " + std::to_string(n_envs) +
                                    " rows and " + std::to_string(ACTION_COLUMNS) +
                                    " columns, got (" + std::to_string(actions.rows) + ", " +
                                    std::to_string(actions.cols) + ")");
    }
}

}  // namespace scoutgrid
