// One step of one environment, and of all of them in index order.

#include <cmath>

#include "env/reference/reference_cells.hpp"
#include "env/reference/reference_environment.hpp"

namespace scoutgrid::reference {

namespace {

// Speed is 0.5 * (1 - 0.8 * t): 0.5 on a cell of value 0, 0.1 on a cell of value 1, and 0.9 at -1.
inline constexpr float BASE_SPEED = 0.5f;
inline constexpr float TERRAIN_SLOWDOWN = 0.8f;
// Just below 32, so that a clamped position still truncates to cell 31.
inline constexpr float POSITION_MAX = 31.99f;
// A squared length: actions up to 0.0001 long are not normalized.
inline constexpr float ACTION_EPSILON_SQ = 1e-8f;
inline constexpr float TRACE_DECAY = 0.99f;
inline constexpr float COMPLETION_BONUS = 10.0f;
inline constexpr float DRAW_SCALE = 5.9604645e-08f;  // 2^-24

// Written as a negated comparison, so a NaN flag counts as alive.
bool alive(const StateRegions &s, int agent) { return !(s.agent_alive[agent] < 0.5f); }

float clamped_position(float value) {
    if (value > POSITION_MAX) {
        return POSITION_MAX;
    }
    if (value < 0.0f) {
        return 0.0f;
    }
    return value;
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

void ReferenceEnvironments::step(const float *actions, float *rewards, bool *dones) {
    for (std::int32_t e = 0; e < n_envs; ++e) {
        bool done = false;
        step_env(e, actions + static_cast<std::size_t>(e) * ACTIONS_PER_ENV,
                 rewards + static_cast<std::size_t>(e) * NUM_AGENTS, done);
        dones[e] = done;
    }
}

// The phases depend on their order: hazards and exploration use the positions after movement, and
// completion uses the count after exploration. Dead agents no longer move or draw, but their
// windows are still explored and stamped, and they still receive shares and the bonus.
void ReferenceEnvironments::step_env(std::int32_t e, const float *a, float *r, bool &done) {
    // A finished environment is held, or reset and stepped with this call's actions.
    if (done_flags[e] != 0) {
        if (!reset_automatically) {
            for (int k = 0; k < NUM_AGENTS; ++k) {
                r[k] = 0.0f;
            }
            done = true;
            return;
        }
        reset_env(e);
        done_flags[e] = 0;
    }
    const StateRegions s = regions(e);

    for (int k = 0; k < NUM_AGENTS; ++k) {
        r[k] = 0.0f;
    }

    // Movement, at the speed of the cell the agent leaves.
    for (int k = 0; k < NUM_AGENTS; ++k) {
        if (!alive(s, k)) {
            continue;
        }
        float dx = a[2 * k];
        float dy = a[2 * k + 1];
        const float squared = dx * dx + dy * dy;
        // Only the direction of a longer action matters: (3, 4) becomes (0.6, 0.8). A tiny or zero
        // action is used as it is, which avoids dividing by zero.
        if (squared > ACTION_EPSILON_SQ) {
            const float inv = 1.0f / std::sqrt(squared);
            dx = dx * inv;
            dy = dy * inv;
        }
        float &x = s.agent_positions[2 * k];
        float &y = s.agent_positions[2 * k + 1];
        // x and y are references into the state, so the terrain is looked up before they are
        // overwritten.
        const float t = s.true_map[lookup_cell(x, y)];
        const float speed = (1.0f - t * TERRAIN_SLOWDOWN) * BASE_SPEED;
        const float new_x = dx * speed + x;
        const float new_y = dy * speed + y;
        x = clamped_position(new_x);
        y = clamped_position(new_y);
    }

    // Hazards: one draw per alive agent on a cell above 0.
    for (int j = 0; j < NUM_AGENTS; ++j) {
        if (!alive(s, j)) {
            continue;
        }
        const float t =
            s.true_map[lookup_cell(s.agent_positions[2 * j], s.agent_positions[2 * j + 1])];
        // A random word is consumed only inside this branch. Drawing for other agents as well
        // would shift every later draw of this environment.
        if (t > 0.0f) {
            const auto word = static_cast<std::uint32_t>(rngs[e]());
            // The top 24 bits fit a float exactly, so u runs from 0 to just below 1. A cell of
            // value 1 therefore always strikes, and one of value 0.25 strikes for a quarter of the
            // draws.
            const float u = static_cast<float>(word >> 8) * DRAW_SCALE;
            if (t > u) {
                s.agent_alive[j] = 0.0f;
                r[j] += death_penalty;
            }
        }
    }

    // Exploration: every agent's window in agent order; a new cell is shared among the agents
    // within three cells of it.
    int tx[NUM_AGENTS];
    int ty[NUM_AGENTS];
    // Taken once, after movement, and used for both the exploration windows and the traces.
    for (int k = 0; k < NUM_AGENTS; ++k) {
        tx[k] = truncated(s.agent_positions[2 * k]);
        ty[k] = truncated(s.agent_positions[2 * k + 1]);
    }
    for (int i = 0; i < NUM_AGENTS; ++i) {
        const Window w = window_of(tx[i], ty[i]);
        for (int p = w.row_begin; p < w.row_end; ++p) {
            for (int q = w.col_begin; q < w.col_end; ++q) {
                const int c = p * MAP_SIDE + q;
                s.observed_map[c] = s.true_map[c];
                // The observed map is refreshed either way, but only the first window to reach a
                // cell pays for it, even within one step.
                if (s.explored_mask[c] > 0.5f) {
                    continue;
                }
                s.explored_mask[c] = 1.0f;
                --unexplored_counts[e];
                int b = 0;
                for (int k = 0; k < NUM_AGENTS; ++k) {
                    if (distance(tx[k], p) <= VIEW_RADIUS && distance(ty[k], q) <= VIEW_RADIUS) {
                        ++b;
                    }
                }
                // One cell is worth 1 in total: with two agents in range each gets 0.5, whichever
                // of them came first.
                const float share = 1.0f / static_cast<float>(b);
                for (int k = 0; k < NUM_AGENTS; ++k) {
                    if (distance(tx[k], p) <= VIEW_RADIUS && distance(ty[k], q) <= VIEW_RADIUS) {
                        r[k] += share;
                    }
                }
            }
        }
    }

    // Completion.
    if (unexplored_counts[e] <= 0) {
        for (int k = 0; k < NUM_AGENTS; ++k) {
            r[k] += COMPLETION_BONUS;
        }
        done = true;
    } else {
        done = false;
    }

    // Traces decay everywhere, then every agent's window is stamped.
    for (int j = 0; j < NUM_AGENTS; ++j) {
        float *plane = s.agent_traces + j * FLAT_MAP_SIZE;
        for (int c = 0; c < FLAT_MAP_SIZE; ++c) {
            // Decaying before stamping leaves cells in view at exactly 1; once out of view they
            // read 0.99, then 0.9801.
            plane[c] = plane[c] * TRACE_DECAY;
        }
        const Window w = window_of(tx[j], ty[j]);
        for (int p = w.row_begin; p < w.row_end; ++p) {
            for (int q = w.col_begin; q < w.col_end; ++q) {
                plane[p * MAP_SIDE + q] = 1.0f;
            }
        }
    }

    // Read at the start of the next step, which then holds or resets the environment.
    done_flags[e] = done ? 1 : 0;
}

}  // namespace scoutgrid::reference
