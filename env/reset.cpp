#include <algorithm>
#include <stdexcept>

#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/generated_map.hpp"
#include "env/map_file.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid {

namespace {

const std::string &path_for(const std::vector<std::string> &paths, std::int32_t env_idx) {
    return paths[static_cast<std::size_t>(env_idx) % paths.size()];
}

}  // namespace

void BatchedEnvironmentGlobal::reset_env(std::int32_t env_idx) {
    float *block = state_block(env_idx);
    const EnvStateView view = make_state_view(block);
    std::fill(block, block + STATE_STRIDE, 0.0f);

    if (map_paths.empty() || !read_map_file(path_for(map_paths, env_idx), view.true_map)) {
        generate_fallback_map(view.true_map, env_idx);
    }
    if (!expected_map_paths.empty()) {
        read_map_file(path_for(expected_map_paths, env_idx), view.expected_map);
    }

    std::fill(view.agent_positions, view.agent_positions + 2 * NUM_AGENTS, AGENT_START_POSITION);
    std::copy(view.expected_map, view.expected_map + FLAT_MAP_SIZE, view.observed_map);
    std::fill(view.agent_alive, view.agent_alive + NUM_AGENTS, 1.0f);

    std::int32_t &unexplored = unexplored_counts[env_idx];
    unexplored = UNEXPLORED_AT_RESET;
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const Window w =
            window_around(view.agent_positions[2 * agent], view.agent_positions[2 * agent + 1]);
        for (int i = w.row_begin; i < w.row_end; ++i) {
            for (int j = w.col_begin; j < w.col_end; ++j) {
                const int cell = i * MAP_SIDE + j;
                if (view.explored_mask[cell] < EXPLORED_THRESHOLD) {
                    view.explored_mask[cell] = 1.0f;
                    --unexplored;
                }
                view.observed_map[cell] = view.true_map[cell];
            }
        }
    }
}

void BatchedEnvironmentGlobal::reset() {
    std::fill(done_flags.begin(), done_flags.end(), 0);
    for_each_env(n_envs, [this](std::int32_t i) { reset_env(i); });
}

void BatchedEnvironmentGlobal::reset_single(std::int32_t env_idx) {
    if (env_idx < 0 || env_idx >= n_envs) {
        throw std::out_of_range("reset_single: env_idx out of range");
    }
    reset_env(env_idx);
    done_flags[env_idx] = 0;
}

void BatchedEnvironmentGlobal::sync_termination() {
    std::fill(done_flags.begin(), done_flags.end(), 0);
    std::fill(unexplored_counts.begin(), unexplored_counts.end(), UNEXPLORED_SUSPENDED);
}

}  // namespace scoutgrid
