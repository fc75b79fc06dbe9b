/*
 * Starts new episodes, for the whole batch or for one environment. write_episode_head fills the
 * maps and positions and returns the unexplored count; reset_env stores that count, then clears
 * the traces and revives the agents. The done flag is not touched by reset_env, so whoever calls
 * it must set the flag, as reset and reset_single do. Random generators are not reseeded here.
 * sync_termination restarts only flags and counts and leaves the state blocks as they are.
 */
#include <algorithm>
#include <stdexcept>

#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/generated_map.hpp"
#include "env/map_file.hpp"
#include "env/parallel_envs.hpp"

namespace scoutgrid {

namespace {

// Paths are reused in rotation when there are more environments than files. Callers check for an
// empty list first, because the remainder needs a nonzero size.
const std::string &path_for(const std::vector<std::string> &paths, std::int32_t env_idx) {
    return paths[static_cast<std::size_t>(env_idx) % paths.size()];
}

// Reads a map file over a zeroed plane, so that cells the file lacks read 0.
bool read_map_over_zeros(const std::string &path, float *plane) {
    std::fill(plane, plane + FLAT_MAP_SIZE, 0.0f);
    return read_map_file(path, plane);
}

// Writes the head of a new episode's state block (the four maps and the positions, laid out as
// in the block) with the agents' first windows revealed; returns the cells left unexplored.
std::int32_t write_episode_head(float *head, std::int32_t env_idx,
                                const std::vector<std::string> &map_paths,
                                const std::vector<std::string> &expected_map_paths) {
    float *expected_map = head + EXPECTED_MAP_OFFSET;
    float *true_map = head + TRUE_MAP_OFFSET;
    float *observed_map = head + OBSERVED_MAP_OFFSET;
    float *explored_mask = head + EXPLORED_MASK_OFFSET;
    float *positions = head + AGENT_POSITIONS_OFFSET;

    // The || stops at an empty list, so path_for is never called without paths.
    if (map_paths.empty() || !read_map_over_zeros(path_for(map_paths, env_idx), true_map)) {
        generate_fallback_map(true_map, env_idx);
    }
    if (expected_map_paths.empty()) {
        std::fill(expected_map, expected_map + FLAT_MAP_SIZE, 0.0f);
    } else {
        // A failed read is not replaced by a generated map, unlike for the true map.
        read_map_over_zeros(path_for(expected_map_paths, env_idx), expected_map);
    }
    // Comes before the reveal loop, whose true values have to end up on top of the expected ones.
    std::copy(expected_map, expected_map + FLAT_MAP_SIZE, observed_map);
    std::fill(explored_mask, explored_mask + FLAT_MAP_SIZE, 0.0f);
    std::fill(positions, positions + 2 * NUM_AGENTS, AGENT_START_POSITION);

    std::int32_t unexplored = UNEXPLORED_AT_RESET;
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        const Window w = window_around(positions[2 * agent], positions[2 * agent + 1]);
        for (int i = w.row_begin; i < w.row_end; ++i) {
            for (int j = w.col_begin; j < w.col_end; ++j) {
                const int cell = i * MAP_SIDE + j;
                // The agents start at one position, so their windows overlap; the check counts
                // each cell once.
                if (explored_mask[cell] < EXPLORED_THRESHOLD) {
                    explored_mask[cell] = 1.0f;
                    --unexplored;
                }
                observed_map[cell] = true_map[cell];
            }
        }
    }
    return unexplored;
}

}  // namespace

void BatchedEnvironmentGlobal::reset_env(std::int32_t env_idx) {
    float *block = state_block(env_idx);
    unexplored_counts[env_idx] = write_episode_head(block, env_idx, map_paths, expected_map_paths);
    const EnvStateView view = make_state_view(block);
    std::fill(view.agent_traces, view.agent_traces + NUM_AGENTS * FLAT_MAP_SIZE, 0.0f);
    std::fill(view.agent_alive, view.agent_alive + NUM_AGENTS, 1.0f);
}

void BatchedEnvironmentGlobal::reset() {
    std::fill(done_flags.begin(), done_flags.end(), 0);
    // Each call writes only the block and the count of its own index, so the calls do not depend
    // on one another's order.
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
