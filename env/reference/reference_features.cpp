// The attraction features: every target of one agent in turn, through one distance rule.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "env/reference/reference_cells.hpp"
#include "env/reference/reference_environment.hpp"

namespace scoutgrid::reference {

namespace {

// Squared, so targets nearer than about 0.032 cells pull nothing; this also keeps the division in
// add_pull away from zero.
inline constexpr float MIN_SQUARED_DISTANCE = 0.001f;
// Compared with <=, so a weight of exactly 0.001 is left out, and so are zero and negative
// weights.
inline constexpr float MIN_CELL_WEIGHT = 0.001f;
// The walls stand outside the cells. An agent at 31.99, the furthest a step lets it go, is still
// 0.11 from the far wall, and 0.11 squared is 0.0121, so the minimum distance never hides a wall
// from it.
inline constexpr float WALL_NEAR = -1.1f;
inline constexpr float WALL_FAR = 32.1f;
inline constexpr int WALL_FIRST = -1;
inline constexpr int WALL_LAST = 32;

// A feature's NaN is always the positive quiet NaN without payload, whatever NaN the arithmetic
// produced.
float one_nan(float v) {
    if (!std::isnan(v)) {
        return v;
    }
    const std::uint32_t bits = 0x7fc00000u;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

struct Pull {
    float c0 = 0.0f;
    float c1 = 0.0f;
};

// Returns dist to the power pow + 1, not pow: add_pull multiplies by the raw offset, whose length
// is dist, and that cancels one factor. With dist 2 and pow 2 this gives 8, and the pull has
// length 2 / 8 = 1 / 4. For pow 0 or below the loop does not run, the result is dist, and the pull
// has length w at every distance.
float denominator(float d2, float dist, std::int32_t pow) {
    // Powers 1 and 2 use d2 itself instead of the rounded root multiplied back, so their last bits
    // can differ from what the loop would give.
    if (pow == 1) {
        return d2;
    }
    if (pow == 2) {
        return dist * d2;
    }
    float den = dist;
    for (std::int32_t i = 0; i < pow; ++i) {
        const float next = den * dist;
        // A product that a factor leaves unchanged (infinity, zero, dist 1) or that is NaN stays
        // so under every further factor: the rest of a huge pow's chain is skipped.
        const bool settled = next == den || std::isnan(next);
        // The test above has to see the old den: after this assignment the two would be equal and
        // the loop would end after one factor.
        den = next;
        if (settled) {
            break;
        }
    }
    return den;
}

// Adds the pull of one target at (tx, ty) with weight w on an agent at (px, py). The sum is a
// running float, so the order in which callers visit their targets is part of the exact result.
void add_pull(Pull &sum, float tx, float ty, float w, float px, float py, std::int32_t pow) {
    const float dx = tx - px;
    const float dy = ty - py;
    const float d2 = dx * dx + dy * dy;
    // A NaN distance fails this comparison and goes on into the sum; one_nan gives it its fixed
    // form at the end.
    if (d2 < MIN_SQUARED_DISTANCE) {
        return;
    }
    const float dist = std::sqrt(d2);
    const float q = w / denominator(d2, dist, pow);
    sum.c0 += q * dx;
    sum.c1 += q * dy;
}

// The cells a feature visits: the whole map, or the 7 x 7 window around the agent's cell.
struct CellRange {
    int x_first, x_last, y_first, y_last;
};

// Both ends of each range are included. The window is cut at the map's edge, not shifted: an agent
// in row 1 gets rows 0 to 4, because 1 - 3 is raised to 0.
CellRange cells_for(float px, float py, bool local) {
    if (!local) {
        return CellRange{0, MAP_SIDE - 1, 0, MAP_SIDE - 1};
    }
    const int ix = truncated(px);
    const int iy = truncated(py);
    return CellRange{max_of(ix - VIEW_RADIUS, 0), min_of(ix + VIEW_RADIUS, MAP_SIDE - 1),
                     max_of(iy - VIEW_RADIUS, 0), min_of(iy + VIEW_RADIUS, MAP_SIDE - 1)};
}

// Each cell pulls with its own value as weight, from the point given by its integer indices. With
// invert, low cells pull most: a value of 0.25 weighs 0.75.
Pull plane_attraction(const float *plane, std::int32_t pow, float px, float py, bool invert,
                      bool local) {
    Pull sum;
    const CellRange range = cells_for(px, py, local);
    for (int x = range.x_first; x <= range.x_last; ++x) {
        for (int y = range.y_first; y <= range.y_last; ++y) {
            float v = plane[x * MAP_SIDE + y];
            if (invert) {
                v = 1.0f - v;
            }
            // Tested after the inversion, so an inverted plane skips its cells at 1 and keeps
            // those at 0.
            if (v <= MIN_CELL_WEIGHT) {
                continue;
            }
            add_pull(sum, static_cast<float>(x), static_cast<float>(y), v, px, py, pow);
        }
    }
    return sum;
}

// Treats each wall as a row of points of weight 1, spaced one cell apart.
Pull wall_attraction(std::int32_t pow, float px, float py, bool local) {
    Pull sum;
    if (!local) {
        // From -1 to 32 there are 34 points on each wall, 136 pulls in all, taken in turn from the
        // four walls.
        for (int i = WALL_FIRST; i <= WALL_LAST; ++i) {
            const float t = static_cast<float>(i);
            add_pull(sum, WALL_NEAR, t, 1.0f, px, py, pow);
            add_pull(sum, WALL_FAR, t, 1.0f, px, py, pow);
            add_pull(sum, t, WALL_NEAR, 1.0f, px, py, pow);
            add_pull(sum, t, WALL_FAR, 1.0f, px, py, pow);
        }
        return sum;
    }
    const int ix = truncated(px);
    const int iy = truncated(py);
    // The near wall counts as index -1, so it is in view from row 2 down (2 - 3 = -1), and the far
    // wall, index 32, from row 29 up. The four tests are independent: an agent in cell (0, 0) sees
    // points -1 to 3 on both near walls, five on each.
    if (ix <= 2) {
        for (int i = max_of(iy - 3, WALL_FIRST); i <= min_of(iy + 3, WALL_LAST); ++i) {
            add_pull(sum, WALL_NEAR, static_cast<float>(i), 1.0f, px, py, pow);
        }
    }
    if (ix >= 29) {
        for (int i = max_of(iy - 3, WALL_FIRST); i <= min_of(iy + 3, WALL_LAST); ++i) {
            add_pull(sum, WALL_FAR, static_cast<float>(i), 1.0f, px, py, pow);
        }
    }
    if (iy <= 2) {
        for (int i = max_of(ix - 3, WALL_FIRST); i <= min_of(ix + 3, WALL_LAST); ++i) {
            add_pull(sum, static_cast<float>(i), WALL_NEAR, 1.0f, px, py, pow);
        }
    }
    if (iy >= 29) {
        for (int i = max_of(ix - 3, WALL_FIRST); i <= min_of(ix + 3, WALL_LAST); ++i) {
            add_pull(sum, static_cast<float>(i), WALL_FAR, 1.0f, px, py, pow);
        }
    }
    return sum;
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

// Other agents pull with weight 1 whether alive or not; agent_alive is not consulted here. Right
// after a reset all agents share one position, so each pull is dropped by the minimum distance and
// the sum is zero.
Pull agent_attraction(const StateRegions &s, int d, std::int32_t pow, bool local) {
    Pull sum;
    const float px = s.agent_positions[2 * d];
    const float py = s.agent_positions[2 * d + 1];
    for (int j = 0; j < NUM_AGENTS; ++j) {
        if (j == d) {
            continue;
        }
        const float x = s.agent_positions[2 * j];
        const float y = s.agent_positions[2 * j + 1];
        // Visibility goes by whole cells, not by exact distance: agents at 5.0 and 8.9 are three
        // cells apart and see each other, while 5.9 and 9.0 are four apart and do not.
        if (local && (distance(truncated(x), truncated(px)) > VIEW_RADIUS ||
                      distance(truncated(y), truncated(py)) > VIEW_RADIUS)) {
            continue;
        }
        add_pull(sum, x, y, 1.0f, px, py, pow);
    }
    return sum;
}

// Sums the unexplored cells that no other living agent is strictly closer to. Dead agents claim no
// cells, so theirs fall to the living ones.
Pull frontier_attraction(const StateRegions &s, int d, std::int32_t pow, bool local) {
    Pull sum;
    const float px = s.agent_positions[2 * d];
    const float py = s.agent_positions[2 * d + 1];
    const CellRange range = cells_for(px, py, local);
    for (int x = range.x_first; x <= range.x_last; ++x) {
        for (int y = range.y_first; y <= range.y_last; ++y) {
            if (s.explored_mask[x * MAP_SIDE + y] > 0.5f) {
                continue;
            }
            const float fx = static_cast<float>(x);
            const float fy = static_cast<float>(y);
            const float own = (fx - px) * (fx - px) + (fy - py) * (fy - py);
            bool dropped = false;
            for (int k = 0; k < NUM_AGENTS; ++k) {
                if (k == d || s.agent_alive[k] < 0.5f) {
                    continue;
                }
                const float kx = s.agent_positions[2 * k];
                const float ky = s.agent_positions[2 * k + 1];
                // Squared distances are enough for comparing. A tie keeps the cell for both:
                // between agents at (0, 0) and (4, 0), cell (2, 0) has 4 against 4 and pulls both,
                // while (3, 0) has 9 against 1 and is dropped for the first.
                if (own > (fx - kx) * (fx - kx) + (fy - ky) * (fy - ky)) {
                    dropped = true;
                }
            }
            if (!dropped) {
                add_pull(sum, fx, fy, 1.0f, px, py, pow);
            }
        }
    }
    return sum;
}

// Maps a feature type to its plane or target set. Several types share one computation, and an
// unknown type yields a zero vector instead of an error.
Pull feature_of(const StateRegions &s, int d, std::int32_t feature_type, std::int32_t pow,
                bool local) {
    const float px = s.agent_positions[2 * d];
    const float py = s.agent_positions[2 * d + 1];
    const float *own_trace = s.agent_traces + d * FLAT_MAP_SIZE;
    switch (feature_type) {
    case 0:
        return plane_attraction(s.expected_map, pow, px, py, false, local);
    case 1:
        return plane_attraction(s.true_map, pow, px, py, false, local);
    case 2:
        return plane_attraction(s.observed_map, pow, px, py, false, local);
    case 3:
    case 4:
    case 5:
        return plane_attraction(s.explored_mask, pow, px, py, false, local);
    case 6:
    case 7:
        return agent_attraction(s, d, pow, local);
    case 8:
    case 9:
    case 10:
        return plane_attraction(s.explored_mask, pow, px, py, true, local);
    case 11:
        return plane_attraction(own_trace, pow, px, py, false, local);
    case 12:
        return plane_attraction(own_trace, pow, px, py, true, local);
    case 13: {
        const Pull toward = wall_attraction(pow, px, py, local);
        // The same sum as type 14 with both signs flipped, so the agent is pushed away from the
        // walls.
        return Pull{-toward.c0, -toward.c1};
    }
    case 14:
        return wall_attraction(pow, px, py, local);
    case 15:
    case 16:
        return frontier_attraction(s, d, pow, local);
    default:
        return Pull{};
    }
}

}  // namespace

// Writes two floats per agent, environment after environment, and only reads the state. With four
// agents, agent 1 of environment 2 starts at out[(2 * 4 + 1) * 2], which is out[18].
void ReferenceEnvironments::gravity_attractions(const std::array<bool, NUM_AGENTS> &mask,
                                                std::int32_t feature_type, std::int32_t pow,
                                                bool normalize, bool local, float *out) {
    for (std::int32_t e = 0; e < n_envs; ++e) {
        const StateRegions s = regions(e);
        for (int d = 0; d < NUM_AGENTS; ++d) {
            float *vector = out + (static_cast<std::size_t>(e) * NUM_AGENTS + d) * 2;
            if (!mask[d]) {
                vector[0] = 0.0f;
                vector[1] = 0.0f;
                continue;
            }
            Pull p = feature_of(s, d, feature_type, pow, local);
            if (normalize) {
                const float length = std::sqrt(p.c0 * p.c0 + p.c1 * p.c1);
                // Vectors are only ever shortened: (3, 4) has length 5 and becomes (0.6, 0.8),
                // while (0.3, 0.4) stays as it is. A NaN length fails the test and the vector
                // passes through.
                if (length > 1.0f) {
                    const float r = 1.0f / length;
                    p.c0 = p.c0 * r;
                    p.c1 = p.c1 * r;
                }
            }
            vector[0] = one_nan(p.c0);
            vector[1] = one_nan(p.c1);
        }
    }
}

}  // namespace scoutgrid::reference
