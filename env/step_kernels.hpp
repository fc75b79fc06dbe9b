#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/lanes.hpp"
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

// A window row holds at most 7 cells: from 4 cells on, two 4-cell accesses, one at each end of
// the row (overlapping in the middle), cover it exactly; shorter rows, cut by the map's edge, go
// cell by cell.
inline constexpr int ROW_CHUNK = 4;

inline void copy_row(const float *from, float *to, int count) {
    if (count < ROW_CHUNK) {
        std::copy(from, from + count, to);
        return;
    }
    const Lanes head = load_lanes(from);
    const Lanes tail = load_lanes(from + count - ROW_CHUNK);
    store_lanes(to, head);
    store_lanes(to + count - ROW_CHUNK, tail);
}

inline void fill_row(float *to, int count, float value) {
    if (count < ROW_CHUNK) {
        std::fill(to, to + count, value);
        return;
    }
    const Lanes v = {value, value, value, value};
    store_lanes(to, v);
    store_lanes(to + count - ROW_CHUNK, v);
}

// Whether some cell of the row is unexplored (explored_mask not above 0.5, NaN included).
inline bool row_has_unexplored(const float *mask, int count) {
    if (count < ROW_CHUNK) {
        bool any = false;
        for (int i = 0; i < count; ++i) {
            any |= !(mask[i] > EXPLORED_THRESHOLD);
        }
        return any;
    }
    return any_lane(~(load_lanes(mask) > EXPLORED_THRESHOLD) |
                    ~(load_lanes(mask + count - ROW_CHUNK) > EXPLORED_THRESHOLD));
}

// 1 / b for b = 1 to 4 agents sharing a cell: the float32 quotients the division gives.
inline constexpr float SHARE_OF[NUM_AGENTS + 1] = {0.0f, 1.0f / 1.0f, 1.0f / 2.0f, 1.0f / 3.0f,
                                                   1.0f / 4.0f};

// Reveals every agent's window in agent order; each newly explored cell pays 1 / b to each of
// the b agents whose truncated cell lies within VIEW_RADIUS of it in both coordinates. Most rows
// hold nothing new: a row is checked as a whole before its new cells are revealed one by one.
// The explored row is read before the observed row is written: the planes lie exactly 4 KiB
// apart, and a load right behind a store whose address matches in its low 12 bits waits for it.
inline void explore_windows(const EnvStateView &view, const AgentCells &cells, float *rewards,
                            std::int32_t &unexplored) {
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const Window w = window_around(cells.tx[agent], cells.ty[agent]);
        const int count = w.col_end - w.col_begin;
        if (count <= 0) {
            continue;
        }
        for (int p = w.row_begin; p < w.row_end; ++p) {
            const int start = p * MAP_SIDE + w.col_begin;
            const bool fresh = row_has_unexplored(view.explored_mask + start, count);
            copy_row(view.true_map + start, view.observed_map + start, count);
            if (!fresh) {
                continue;
            }
            for (int q = w.col_begin; q < w.col_end; ++q) {
                if (cell_is_explored(view.explored_mask, p * MAP_SIDE + q)) {
                    continue;
                }
                view.explored_mask[p * MAP_SIDE + q] = 1.0f;
                --unexplored;
                bool near[NUM_AGENTS];
                int sharers = 0;
                for (int k = 0; k < NUM_AGENTS; ++k) {
                    near[k] = std::abs(cells.tx[k] - p) <= VIEW_RADIUS &&
                              std::abs(cells.ty[k] - q) <= VIEW_RADIUS;
                    sharers += near[k] ? 1 : 0;
                }
                const float share = SHARE_OF[sharers];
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
    if (w.col_end <= w.col_begin) {
        return;
    }
    for (int p = w.row_begin; p < w.row_end; ++p) {
        fill_row(trace_plane + p * MAP_SIDE + w.col_begin, w.col_end - w.col_begin, 1.0f);
    }
}

}  // namespace scoutgrid
