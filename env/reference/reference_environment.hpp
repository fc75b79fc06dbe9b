#pragma once

// The plain version of the environments beside which the fast core is checked: one environment,
// one agent and one cell at a time, every operation in the order the system defines, nothing
// vectorised, read ahead or compacted. The fuzzer and the native reference check compare the core
// with it bit for bit; the module never links it.

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "env/constants.hpp"

namespace scoutgrid::reference {

inline constexpr int ACTIONS_PER_ENV = 2 * NUM_AGENTS;

// The seven regions of one state block.
struct StateRegions {
    float *expected_map;
    float *true_map;
    float *observed_map;
    float *explored_mask;
    float *agent_positions;
    float *agent_traces;
    float *agent_alive;
};

class ReferenceEnvironments {
public:
    ReferenceEnvironments(std::int32_t n_envs, std::int32_t seed,
                          std::vector<std::string> map_paths,
                          std::vector<std::string> expected_map_paths, bool reset_automatically,
                          float death_penalty);

    float *state_block(std::int32_t env_idx);
    StateRegions regions(std::int32_t env_idx);

    void reset_env(std::int32_t env_idx);
    void reset();
    void reset_single(std::int32_t env_idx);
    void sync_termination();

    // actions holds n_envs rows of 8 floats back to back; rewards n_envs rows of 4.
    void step(const float *actions, float *rewards, bool *dones);
    void step_env(std::int32_t env_idx, const float *action, float *reward, bool &done);

    // out is (n_envs, 4, 2) row-major.
    void gravity_attractions(const std::array<bool, NUM_AGENTS> &mask, std::int32_t feature_type,
                             std::int32_t pow, bool normalize, bool local, float *out);

    std::int32_t n_envs;
    std::vector<std::mt19937> rngs;
    std::vector<float> states;
    std::vector<std::string> map_paths;
    std::vector<std::string> expected_map_paths;
    std::vector<std::uint8_t> done_flags;
    std::vector<std::int32_t> unexplored_counts;
    bool reset_automatically;
    float death_penalty;
};

}  // namespace scoutgrid::reference
