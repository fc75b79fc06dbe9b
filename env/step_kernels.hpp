#pragma once

#include <cmath>
#include <cstdint>

#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/mt19937.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {

inline constexpr float BASE_SPEED = 0.5f;
inline constexpr float TERRAIN_SLOWDOWN = 0.8f;
// Just below 32, so that a clamped coordinate still truncates to the last row or column.
inline constexpr float POSITION_MAX = 31.99f;
inline constexpr float ACTION_EPSILON_SQ = 1e-8f;
inline constexpr float TRACE_DECAY = 0.99f;
inline constexpr float COMPLETION_BONUS = 10.0f;
// 2^-24: the top 24 bits of a generator word, scaled by this, are an exact float32 in [0, 1).
inline constexpr float HAZARD_DRAW_SCALE = 5.9604645e-08f;

// A value above POSITION_MAX becomes POSITION_MAX and one below 0 becomes 0; NaN and -0.0 pass
// unchanged (the cell mapping takes NaN as 0).
inline float clamp_position(float value) {
    if (value > POSITION_MAX) {
        return POSITION_MAX;
    }
    if (value < 0.0f) {
        return 0.0f;
    }
    return value;
}

// Moves one agent by its action, scaled to unit length unless it is nearly zero, at the speed of
// the cell it leaves; a cell above 1.25 gives a negative speed, moving it against its action.
inline void move_agent(const float *true_map, float *position, float dx, float dy) {
    const float squared_length = dx * dx + dy * dy;
    if (squared_length > ACTION_EPSILON_SQ) {
        const float inv = 1.0f / std::sqrt(squared_length);
        dx *= inv;
        dy *= inv;
    }
    const float terrain = true_map[lookup_cell(position[0], position[1])];
    const float speed = (1.0f - terrain * TERRAIN_SLOWDOWN) * BASE_SPEED;
    position[0] = clamp_position(dx * speed + position[0]);
    position[1] = clamp_position(dy * speed + position[1]);
}

// An agent on a cell of value t > 0 dies when t exceeds one draw from the environment's
// generator; on any other cell (NaN included) nothing is drawn.
inline bool hazard_strikes(const float *true_map, const float *position, Mt19937 &rng) {
    const float terrain = true_map[lookup_cell(position[0], position[1])];
    if (!(terrain > 0.0f)) {
        return false;
    }
    const float draw = static_cast<float>(rng() >> 8) * HAZARD_DRAW_SCALE;
    return terrain > draw;
}

// The truncated cell coordinates of every agent, alive or not; windows and sharing use them.
struct AgentCells {
    int tx[NUM_AGENTS];
    int ty[NUM_AGENTS];
};

inline AgentCells agent_cells(const float *agent_positions) {
    AgentCells cells;
    for (int k = 0; k < NUM_AGENTS; ++k) {
        cells.tx[k] = truncate_coordinate(agent_positions[2 * k]);
        cells.ty[k] = truncate_coordinate(agent_positions[2 * k + 1]);
    }
    return cells;
}

// Reveals every agent's window in agent order; each newly explored cell pays 1 / b to each of
// the b agents whose truncated cell lies within VIEW_RADIUS of it in both coordinates.
inline void explore_windows(const EnvStateView &view, const AgentCells &cells, float *rewards,
                            std::int32_t &unexplored) {
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const Window w = window_around(cells.tx[agent], cells.ty[agent]);
        for (int p = w.row_begin; p < w.row_end; ++p) {
            for (int q = w.col_begin; q < w.col_end; ++q) {
                const int cell = p * MAP_SIDE + q;
                view.observed_map[cell] = view.true_map[cell];
                if (cell_is_explored(view.explored_mask, cell)) {
                    continue;
                }
                view.explored_mask[cell] = 1.0f;
                --unexplored;
                bool near[NUM_AGENTS];
                int sharers = 0;
                for (int k = 0; k < NUM_AGENTS; ++k) {
                    near[k] = std::abs(cells.tx[k] - p) <= VIEW_RADIUS &&
                              std::abs(cells.ty[k] - q) <= VIEW_RADIUS;
                    sharers += near[k] ? 1 : 0;
                }
                const float share = 1.0f / static_cast<float>(sharers);
                for (int k = 0; k < NUM_AGENTS; ++k) {
                    if (near[k]) {
                        rewards[k] += share;
                    }
                }
            }
        }
    }
}

// The four trace planes are contiguous, so their decay is one straight multiply loop.
inline void decay_traces(float *agent_traces) {
    for (int c = 0; c < NUM_AGENTS * FLAT_MAP_SIZE; ++c) {
        agent_traces[c] *= TRACE_DECAY;
    }
}

inline void stamp_trace(float *trace_plane, const Window &w) {
    for (int p = w.row_begin; p < w.row_end; ++p) {
        for (int q = w.col_begin; q < w.col_end; ++q) {
            trace_plane[p * MAP_SIDE + q] = 1.0f;
        }
    }
}

}  // namespace scoutgrid
