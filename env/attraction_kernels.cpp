#include "env/attraction_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "env/cell_index.hpp"

namespace scoutgrid {

namespace {

// The distance rule for a target at offset (dx, dy) from the agent.
inline void add_pull(Attraction &sum, float dx, float dy, float weight, std::int32_t pow) {
    const float d2 = dx * dx + dy * dy;
    if (d2 < MIN_SQUARED_DISTANCE) {
        return;
    }
    const float dist = std::sqrt(d2);
    const float q = weight / attraction_denominator(d2, dist, pow);
    sum.c0 += q * dx;
    sum.c1 += q * dy;
}

Window whole_map() { return Window{0, MAP_SIDE, 0, MAP_SIDE}; }

Window cells_for(float px, float py, bool local) {
    return local ? window_around(px, py) : whole_map();
}

}  // namespace

float attraction_denominator(float d2, float dist, std::int32_t pow) {
    if (pow == 1) {
        return d2;
    }
    if (pow == 2) {
        return dist * d2;
    }
    if (std::isnan(dist)) {
        return dist;
    }
    float den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const float next = den * dist;
        // Once a factor no longer changes the product (overflow to inf, underflow, dist 1) no
        // later one does, so a huge pow ends here with the same value.
        if (next == den) {
            break;
        }
        den = next;
    }
    return den;
}

Attraction plane_attraction(const float *plane, std::int32_t pow, float px, float py, bool invert,
                            bool local) {
    Attraction sum{0.0f, 0.0f};
    const Window w = cells_for(px, py, local);
    for (int x = w.row_begin; x < w.row_end; ++x) {
        for (int y = w.col_begin; y < w.col_end; ++y) {
            const float value = plane[x * MAP_SIDE + y];
            const float weight = invert ? 1.0f - value : value;
            if (weight <= MIN_CELL_WEIGHT) {
                continue;
            }
            add_pull(sum, static_cast<float>(x) - px, static_cast<float>(y) - py, weight, pow);
        }
    }
    return sum;
}

Attraction wall_attraction(std::int32_t pow, float px, float py, bool local) {
    Attraction sum{0.0f, 0.0f};
    const auto add_point = [&](float tx, float ty) { add_pull(sum, tx - px, ty - py, 1.0f, pow); };
    if (!local) {
        for (int i = WALL_POINT_FIRST; i <= WALL_POINT_LAST; ++i) {
            const float t = static_cast<float>(i);
            add_point(WALL_NEAR, t);
            add_point(WALL_FAR, t);
            add_point(t, WALL_NEAR);
            add_point(t, WALL_FAR);
        }
        return sum;
    }
    const int ix = truncate_coordinate(px);
    const int iy = truncate_coordinate(py);
    // Points along a wall within VIEW_RADIUS positions of the agent's cell; empty far outside.
    const int along_rows_first = std::max(iy - VIEW_RADIUS, WALL_POINT_FIRST);
    const int along_rows_last = std::min(iy + VIEW_RADIUS, WALL_POINT_LAST);
    const int along_cols_first = std::max(ix - VIEW_RADIUS, WALL_POINT_FIRST);
    const int along_cols_last = std::min(ix + VIEW_RADIUS, WALL_POINT_LAST);
    if (ix <= NEAR_WALL_LAST_CELL) {
        for (int i = along_rows_first; i <= along_rows_last; ++i) {
            add_point(WALL_NEAR, static_cast<float>(i));
        }
    }
    if (ix >= FAR_WALL_FIRST_CELL) {
        for (int i = along_rows_first; i <= along_rows_last; ++i) {
            add_point(WALL_FAR, static_cast<float>(i));
        }
    }
    if (iy <= NEAR_WALL_LAST_CELL) {
        for (int i = along_cols_first; i <= along_cols_last; ++i) {
            add_point(static_cast<float>(i), WALL_NEAR);
        }
    }
    if (iy >= FAR_WALL_FIRST_CELL) {
        for (int i = along_cols_first; i <= along_cols_last; ++i) {
            add_point(static_cast<float>(i), WALL_FAR);
        }
    }
    return sum;
}

Attraction agent_attraction(const EnvStateView &view, int agent, std::int32_t pow, bool local) {
    Attraction sum{0.0f, 0.0f};
    const float *positions = view.agent_positions;
    const float px = positions[2 * agent];
    const float py = positions[2 * agent + 1];
    const int ix = truncate_coordinate(px);
    const int iy = truncate_coordinate(py);
    for (int other = 0; other < NUM_AGENTS; ++other) {
        if (other == agent) {
            continue;
        }
        const float ox = positions[2 * other];
        const float oy = positions[2 * other + 1];
        if (local && (std::abs(truncate_coordinate(ox) - ix) > VIEW_RADIUS ||
                      std::abs(truncate_coordinate(oy) - iy) > VIEW_RADIUS)) {
            continue;
        }
        add_pull(sum, ox - px, oy - py, 1.0f, pow);
    }
    return sum;
}

Attraction frontier_attraction(const EnvStateView &view, int agent, std::int32_t pow, bool local) {
    Attraction sum{0.0f, 0.0f};
    const float *positions = view.agent_positions;
    const float px = positions[2 * agent];
    const float py = positions[2 * agent + 1];
    const Window w = cells_for(px, py, local);
    for (int x = w.row_begin; x < w.row_end; ++x) {
        for (int y = w.col_begin; y < w.col_end; ++y) {
            if (cell_is_explored(view.explored_mask, x * MAP_SIDE + y)) {
                continue;
            }
            const float cx = static_cast<float>(x);
            const float cy = static_cast<float>(y);
            const float dx = cx - px;
            const float dy = cy - py;
            const float own = dx * dx + dy * dy;
            bool nearest = true;
            for (int other = 0; other < NUM_AGENTS && nearest; ++other) {
                if (other == agent || !agent_is_alive(view, other)) {
                    continue;
                }
                const float ox = cx - positions[2 * other];
                const float oy = cy - positions[2 * other + 1];
                // A tie keeps the cell: it belongs to every agent at that distance.
                nearest = !(own > ox * ox + oy * oy);
            }
            if (nearest) {
                add_pull(sum, dx, dy, 1.0f, pow);
            }
        }
    }
    return sum;
}

}  // namespace scoutgrid
