#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/step_kernels.hpp"

namespace scoutgrid {

void BatchedEnvironmentGlobal::step(const ActionsView &actions, float *rewards, bool *dones) {
#pragma omp parallel for schedule(static)
    for (std::int32_t e = 0; e < n_envs; ++e) {
        step_env(e, actions, rewards + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS, dones + e);
    }
}

void BatchedEnvironmentGlobal::step_env(std::int32_t env_idx, const ActionsView &actions,
                                        float *rewards, bool *done) {
    if (done_flags[env_idx] != 0) {
        if (!reset_automatically) {
            for (int k = 0; k < NUM_AGENTS; ++k) {
                rewards[k] = 0.0f;
            }
            *done = true;
            return;
        }
        // The done flag is rewritten at the end of this step.
        reset_env(env_idx);
    }

    const EnvStateView view = state_view(env_idx);
    for (int k = 0; k < NUM_AGENTS; ++k) {
        rewards[k] = 0.0f;
    }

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
            rewards[k] += death_penalty;
        }
    }

    const AgentCells cells = agent_cells(view.agent_positions);
    std::int32_t &unexplored = unexplored_counts[env_idx];
    explore_windows(view, cells, rewards, unexplored);

    const bool finished = unexplored <= 0;
    if (finished) {
        for (int k = 0; k < NUM_AGENTS; ++k) {
            rewards[k] += COMPLETION_BONUS;
        }
    }

    decay_traces(view.agent_traces);
    for (int k = 0; k < NUM_AGENTS; ++k) {
        stamp_trace(view.agent_traces + k * FLAT_MAP_SIZE, window_around(cells.tx[k], cells.ty[k]));
    }

    *done = finished;
    done_flags[env_idx] = finished ? 1 : 0;
}

}  // namespace scoutgrid
