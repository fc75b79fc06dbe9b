#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "env/constants.hpp"
#include "env/mt19937.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {

// n_envs independent environments whose whole state lives in one float32 buffer of
// STATE_STRIDE floats per environment, allocated once and never moved.
class BatchedEnvironmentGlobal {
public:
    BatchedEnvironmentGlobal(std::int32_t n_envs, std::int32_t seed,
                             std::vector<std::string> map_paths,
                             std::vector<std::string> expected_map_paths,
                             bool reset_automatically, float death_penalty);

    float *state_block(std::int32_t env_idx) {
        return states.data() + static_cast<std::ptrdiff_t>(env_idx) * STATE_STRIDE;
    }
    EnvStateView state_view(std::int32_t env_idx) { return make_state_view(state_block(env_idx)); }

    // Starts a new episode of one environment; the caller owns its done flag.
    void reset_env(std::int32_t env_idx);
    void reset();
    void reset_single(std::int32_t env_idx);
    void sync_termination();

    std::int32_t n_envs;
    std::int32_t seed;
    std::vector<Mt19937> rngs;
    std::vector<float> states;
    std::vector<std::string> map_paths;
    std::vector<std::string> expected_map_paths;
    // One byte per environment, so parallel iterations never share a flag's memory word.
    std::vector<std::uint8_t> done_flags;
    std::vector<std::int32_t> unexplored_counts;
    bool reset_automatically;
    float death_penalty;
};

}  // namespace scoutgrid
