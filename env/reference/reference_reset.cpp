// The environments' construction, the generated map, map files and the resets.

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "env/reference/reference_cells.hpp"
#include "env/reference/reference_environment.hpp"

namespace scoutgrid::reference {

namespace {

inline constexpr float AGENT_START = 16.0f;
inline constexpr std::int32_t CELLS_AT_RESET = FLAT_MAP_SIZE;
// Far above the number of cells on a map, so that counting down newly explored cells does not
// reach the completion test's zero.
inline constexpr std::int32_t SUSPENDED_COUNT = 1000000;

// Depends on the index alone, so an environment gets the same generated map at every reset. Cell 0
// of environment 0 is (cos 0 + sin 0) / 2 = 0.5.
void generate_fallback_map(float *true_map, std::int32_t env_idx) {
    const float a = static_cast<float>(env_idx);
    const float b = a + a;
    for (int k = 0; k < FLAT_MAP_SIZE; ++k) {
        const float r = static_cast<float>(k / MAP_SIDE);
        const float c = static_cast<float>(k % MAP_SIDE);
        const float u = std::cos(r * 0.3f + b);
        const float w = std::sin(c * 0.3f + a);
        const float v = (u + w) * 0.5f;
        const float at_least_minus_one = v < -1.0f ? -1.0f : v;
        true_map[k] = at_least_minus_one > 1.0f ? 1.0f : at_least_minus_one;
    }
}

// Reads up to 4096 bytes of the file into the plane; false when it does not open. A path with a
// NUL in it names no file (the operating system would open the file named by its first part).
bool read_map_file(const std::string &path, float *plane) {
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    // The bytes are taken as raw floats in the machine's own order. A shorter file still counts as
    // read and leaves the remaining cells as they were, which is zero because reset_env clears the
    // block first.
    file.read(reinterpret_cast<char *>(plane), FLAT_MAP_SIZE * sizeof(float));
    return true;
}

// Hands the files out in rotation: with three paths, environment 4 gets path 1. The list must not
// be empty, since the remainder would divide by zero.
const std::string &file_for(const std::vector<std::string> &paths, std::int32_t env_idx) {
    return paths[static_cast<std::size_t>(env_idx) % paths.size()];
}

}  // namespace

ReferenceEnvironments::ReferenceEnvironments(std::int32_t n_envs, std::int32_t seed,
                                             std::vector<std::string> map_paths,
                                             std::vector<std::string> expected_map_paths,
                                             bool reset_automatically, float death_penalty)
    : n_envs(n_envs),
      map_paths(std::move(map_paths)),
      expected_map_paths(std::move(expected_map_paths)),
      reset_automatically(reset_automatically),
      death_penalty(death_penalty) {
    // Checked before the cast below, which would turn a negative count into a huge size.
    if (n_envs < 0) {
        throw std::length_error("vector too long");
    }
    const auto count = static_cast<std::size_t>(n_envs);
    states.assign(count * STATE_STRIDE, 0.0f);
    rngs.resize(count);
    done_flags.assign(count, 0);
    unexplored_counts.assign(count, CELLS_AT_RESET);
    for (std::int32_t i = 0; i < n_envs; ++i) {
        // Added as unsigned numbers, so the sum wraps instead of overflowing: seed -1 gives
        // environment 1 the seed 0. Generators are seeded only here; a reset lets their streams
        // run on.
        rngs[i].seed(static_cast<std::uint32_t>(seed) + static_cast<std::uint32_t>(i));
    }
    // Has to come last, as it fills the vectors sized above. It reads the path members; in this
    // body the plain names mean the parameters, already moved from.
    reset();
}

float *ReferenceEnvironments::state_block(std::int32_t env_idx) {
    return states.data() + static_cast<std::size_t>(env_idx) * STATE_STRIDE;
}

StateRegions ReferenceEnvironments::regions(std::int32_t env_idx) {
    float *block = state_block(env_idx);
    return StateRegions{block + EXPECTED_MAP_OFFSET,    block + TRUE_MAP_OFFSET,
                        block + OBSERVED_MAP_OFFSET,    block + EXPLORED_MASK_OFFSET,
                        block + AGENT_POSITIONS_OFFSET, block + AGENT_TRACES_OFFSET,
                        block + AGENT_ALIVE_OFFSET};
}

// Rebuilds one environment's state and unexplored count. The done flag is left to the callers.
void ReferenceEnvironments::reset_env(std::int32_t i) {
    float *block = state_block(i);
    // Later steps rely on this clearing: short map files, a missing expected map, the explored
    // mask and the traces all start from these zeros.
    for (int k = 0; k < STATE_STRIDE; ++k) {
        block[k] = 0.0f;
    }
    const StateRegions s = regions(i);

    if (map_paths.empty()) {
        generate_fallback_map(s.true_map, i);
    } else if (!read_map_file(file_for(map_paths, i), s.true_map)) {
        generate_fallback_map(s.true_map, i);
    }
    if (!expected_map_paths.empty()) {
        // The result is not needed: when the file does not open, the expected map stays zero.
        read_map_file(file_for(expected_map_paths, i), s.expected_map);
    }
    for (int k = 0; k < 2 * NUM_AGENTS; ++k) {
        s.agent_positions[k] = AGENT_START;
    }
    // Must come before the windows are revealed, or it would overwrite the true values they write
    // into the observed map.
    for (int k = 0; k < FLAT_MAP_SIZE; ++k) {
        s.observed_map[k] = s.expected_map[k];
    }
    for (int k = 0; k < NUM_AGENTS; ++k) {
        s.agent_alive[k] = 1.0f;
    }
    unexplored_counts[i] = CELLS_AT_RESET;

    for (int k = 0; k < NUM_AGENTS; ++k) {
        const Window w =
            window_of(truncated(s.agent_positions[2 * k]), truncated(s.agent_positions[2 * k + 1]));
        for (int row = w.row_begin; row < w.row_end; ++row) {
            for (int col = w.col_begin; col < w.col_end; ++col) {
                const int cell = row * MAP_SIDE + col;
                // All agents start in the same cell and their windows coincide, so the mask check
                // makes each cell lower the count once, not once per agent.
                if (s.explored_mask[cell] < 0.5f) {
                    s.explored_mask[cell] = 1.0f;
                    --unexplored_counts[i];
                }
                s.observed_map[cell] = s.true_map[cell];
            }
        }
    }
}

void ReferenceEnvironments::reset() {
    for (std::int32_t i = 0; i < n_envs; ++i) {
        done_flags[i] = 0;
    }
    for (std::int32_t i = 0; i < n_envs; ++i) {
        reset_env(i);
    }
}

// The index is checked before anything is written, so a bad one leaves every environment as it
// was.
void ReferenceEnvironments::reset_single(std::int32_t env_idx) {
    if (env_idx < 0 || env_idx >= n_envs) {
        throw std::out_of_range("reset_single: env_idx out of range");
    }
    reset_env(env_idx);
    done_flags[env_idx] = 0;
}

// Leaves the state blocks alone. Real counts come back only when an environment is reset.
void ReferenceEnvironments::sync_termination() {
    for (std::int32_t i = 0; i < n_envs; ++i) {
        done_flags[i] = 0;
        unexplored_counts[i] = SUSPENDED_COUNT;
    }
}

}  // namespace scoutgrid::reference
