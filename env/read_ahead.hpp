#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid {

// Once a batch outgrows the caches, the step and the local features wait on memory more than
// they compute: an environment's first reads hang on each other (its positions, then the rows of
// the planes its agents' windows cover). So those lines are prefetched a few environments before
// their turn, while another environment's work covers the wait. (The step's decay of the traces
// streams through memory, which the hardware fetches ahead by itself.)

// Reading ahead only pays when a thread's environments do not stay in its own caches from one
// call to the next (about 32 KiB each).
inline constexpr std::int32_t READ_AHEAD_MIN_ENVS_PER_THREAD = 32;

// How many environments ahead of its turn each is fetched: its positions first, then (once they
// have arrived) the window rows they point at. The step takes longer per environment than a local
// feature, so it needs to look less far ahead.
inline constexpr std::int32_t STEP_POSITIONS_AHEAD = 2;
inline constexpr std::int32_t STEP_WINDOWS_AHEAD = 1;
inline constexpr std::int32_t FEATURE_POSITIONS_AHEAD = 8;
inline constexpr std::int32_t FEATURE_WINDOWS_AHEAD = 4;

inline bool worth_reading_ahead(std::int32_t n_envs) {
    return n_envs / threads_for(n_envs) >= READ_AHEAD_MIN_ENVS_PER_THREAD;
}

inline bool same_window(const Window &a, const Window &b) {
    return a.row_begin == b.row_begin && a.row_end == b.row_end && a.col_begin == b.col_begin &&
           a.col_end == b.col_end;
}

// The local attraction features read each row of a window as the WINDOW_READ_COLUMNS cells from
// its first column on, or as the last ones of the map's row where those would run past its edge
// (env/attraction/local_windows.hpp).
inline constexpr int WINDOW_READ_COLUMNS = 8;
inline int window_read_first_column(const Window &w) {
    return std::min(w.col_begin, MAP_SIDE - WINDOW_READ_COLUMNS);
}

// Prefetches, for each agent's window, agent k's in the plane plane_of(k) (none where it gives
// nullptr), the first and the last cell of every row that `columns` gives: (first, last) from a
// window. Agents often share a cell (all of them after a reset); a window already asked for is
// not asked for again, as every repeated prefetch still takes one of the few slots for lines in
// flight.
template <class PlaneOf, class Columns>
void prefetch_window_rows(const float *agent_positions, PlaneOf plane_of, Columns columns) {
    const float *planes[NUM_AGENTS];
    Window windows[NUM_AGENTS];
    for (int k = 0; k < NUM_AGENTS; ++k) {
        planes[k] = plane_of(k);
        windows[k] = window_around(agent_positions[2 * k], agent_positions[2 * k + 1]);
        const float *plane = planes[k];
        const Window &w = windows[k];
        bool asked_for = false;
        for (int j = 0; j < k; ++j) {
            asked_for = asked_for || (planes[j] == plane && same_window(windows[j], w));
        }
        if (plane == nullptr || w.col_begin >= w.col_end || asked_for) {
            continue;
        }
        const auto [first, last] = columns(w);
        for (int i = w.row_begin; i < w.row_end; ++i) {
            __builtin_prefetch(plane + i * MAP_SIDE + first);
            __builtin_prefetch(plane + i * MAP_SIDE + last);
        }
    }
}

// The cells of every window, for the step.
template <class PlaneOf>
void prefetch_windows(const float *agent_positions, PlaneOf plane_of) {
    prefetch_window_rows(agent_positions, plane_of,
                         [](const Window &w) { return std::pair{w.col_begin, w.col_end - 1}; });
}

// The cells that the local attraction features read.
template <class PlaneOf>
void prefetch_read_windows(const float *agent_positions, PlaneOf plane_of) {
    prefetch_window_rows(agent_positions, plane_of, [](const Window &w) {
        const int first = window_read_first_column(w);
        return std::pair{first, first + WINDOW_READ_COLUMNS - 1};
    });
}

}  // namespace scoutgrid
