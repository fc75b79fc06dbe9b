#include <algorithm>

#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/parallel_envs.hpp"
#include "env/read_ahead.hpp"
#include "env/step_kernels.hpp"

namespace scoutgrid {

void BatchedEnvironmentGlobal::step(const ActionsView &actions, float *rewards, bool *dones) {
    // Once the batch outgrows the caches, the positions and the rows of the explored mask and the
    // true map under the windows of the environments ahead are prefetched.
    const bool read_ahead = worth_reading_ahead(n_envs);
    for_each_env(n_envs, [&](std::int32_t e) {
        if (read_ahead && e + STEP_POSITIONS_AHEAD < n_envs) {
            __builtin_prefetch(state_view(e + STEP_POSITIONS_AHEAD).agent_positions);
        }
        if (read_ahead && e + STEP_WINDOWS_AHEAD < n_envs) {
            const EnvStateView next = state_view(e + STEP_WINDOWS_AHEAD);
            prefetch_windows(next.agent_positions, [&](int) { return next.explored_mask; });
            prefetch_windows(next.agent_positions, [&](int) { return next.true_map; });
        }
        step_env(e, actions, rewards + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS);
    });
    // A step reports an environment done exactly when it leaves its done flag set. Copied here on
    // the calling thread, the output is not written byte by byte from many threads at once,
    // which would make them fight over its cache lines.
    std::transform(done_flags.begin(), done_flags.end(), dones,
                   [](std::uint8_t flag) { return flag != 0; });
}

void BatchedEnvironmentGlobal::step_env(std::int32_t env_idx, const ActionsView &actions,
                                        float *rewards) {
    if (done_flags[env_idx] != 0) {
        if (!reset_automatically) {
            for (int k = 0; k < NUM_AGENTS; ++k) {
                rewards[k] = 0.0f;
            }
            return;
        }
        // The done flag is rewritten at the end of this step.
        reset_env(env_idx);
    }

    // Rewards, the unexplored count and the done flag are worked on locally and stored once:
    // the flags and counts of neighbouring environments share cache lines, which every store
    // would take away from the threads stepping those neighbours.
    const EnvStateView view = state_view(env_idx);
    float reward[NUM_AGENTS] = {0.0f, 0.0f, 0.0f, 0.0f};

    for (int k = 0; k < NUM_AGENTS; ++k) {
        if (agent_is_alive(view, k)) {
            move_agent(view.true_map, view.agent_positions + 2 * k, actions.at(env_idx, 2 * k),
                       actions.at(env_idx, 2 * k + 1));
        }
    }

    Mt19937 &rng = rngs[env_idx];
    for (int k = 0; k < NUM_AGENTS; ++k) {
        if (agent_is_alive(view, k) &&
            hazard_strikes(view.true_map, view.agent_positions + 2 * k, rng)) {
            view.agent_alive[k] = 0.0f;
            reward[k] += death_penalty;
        }
    }

    const AgentCells cells = agent_cells(view.agent_positions);
    std::int32_t unexplored = unexplored_counts[env_idx];
    explore_windows(view, cells, reward, unexplored);
    if (unexplored != unexplored_counts[env_idx]) {
        unexplored_counts[env_idx] = unexplored;
    }

    const bool finished = unexplored <= 0;
    if (finished) {
        for (int k = 0; k < NUM_AGENTS; ++k) {
            reward[k] += COMPLETION_BONUS;
        }
    }

    decay_traces(view.agent_traces);
    for (int k = 0; k < NUM_AGENTS; ++k) {
        stamp_trace(view.agent_traces + k * FLAT_MAP_SIZE, window_around(cells.tx[k], cells.ty[k]));
    }

    std::copy(reward, reward + NUM_AGENTS, rewards);
    const std::uint8_t flag = finished ? 1 : 0;
    if (done_flags[env_idx] != flag) {
        done_flags[env_idx] = flag;
    }
}

}  // namespace scoutgrid
