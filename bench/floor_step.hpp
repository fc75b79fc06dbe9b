#pragma once

#include <cstddef>
#include <cstdint>

#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/parallel_envs.hpp"
#include "env/state_view.hpp"

namespace scoutgrid::bench {

inline constexpr float FLOOR_TRACE_DECAY = 0.99f;

// The memory work that every step of one environment must do and nothing more: reveal the four
// agents' windows (observed cell from the true map, cell marked explored), then decay each
// agent's trace plane in place and stamp its window. No movement, draws, rewards or counts.
inline void floor_env_step(float *block) {
    const EnvStateView view = make_state_view(block);
    Window windows[NUM_AGENTS];
    for (int k = 0; k < NUM_AGENTS; ++k) {
        windows[k] = window_around(view.agent_positions[2 * k], view.agent_positions[2 * k + 1]);
    }
    for (const Window &w : windows) {
        for (int i = w.row_begin; i < w.row_end; ++i) {
            for (int j = w.col_begin; j < w.col_end; ++j) {
                view.observed_map[i * MAP_SIDE + j] = view.true_map[i * MAP_SIDE + j];
                view.explored_mask[i * MAP_SIDE + j] = 1.0f;
            }
        }
    }
    for (int k = 0; k < NUM_AGENTS; ++k) {
        float *plane = view.agent_traces + k * FLAT_MAP_SIZE;
        for (int c = 0; c < FLAT_MAP_SIZE; ++c) {
            plane[c] *= FLOOR_TRACE_DECAY;
        }
        const Window &w = windows[k];
        for (int i = w.row_begin; i < w.row_end; ++i) {
            for (int j = w.col_begin; j < w.col_end; ++j) {
                plane[i * MAP_SIDE + j] = 1.0f;
            }
        }
    }
}

// The floor of a whole step in a plain parallel loop over environments, on every thread
// whatever the size of the batch.
inline void floor_step(float *states, std::int32_t n_envs) {
#pragma omp parallel for schedule(static)
    for (std::int32_t e = 0; e < n_envs; ++e) {
        floor_env_step(states + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE);
    }
}

// The same in the step's own loop, for_each_env, with its policy for small batches.
inline void floor_step_for_each_env(float *states, std::int32_t n_envs) {
    for_each_env(n_envs, [states](std::int32_t e) {
        floor_env_step(states + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE);
    });
}

}  // namespace scoutgrid::bench
