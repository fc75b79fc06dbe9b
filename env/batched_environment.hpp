#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "env/actions_view.hpp"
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
                             std::vector<std::string> expected_map_paths, bool reset_automatically,
                             float death_penalty);

    float *state_block(std::int32_t env_idx) {
        return states.data() + static_cast<std::ptrdiff_t>(env_idx) * STATE_STRIDE;
    }
    EnvStateView state_view(std::int32_t env_idx) { return make_state_view(state_block(env_idx)); }

    // Starts a new episode of one environment; the caller owns its done flag.
    void reset_env(std::int32_t env_idx);
    void reset();
    void reset_single(std::int32_t env_idx);
    void sync_termination();

    // Advances every environment by one step in one parallel loop; rewards is (n_envs, 4)
    // row-major and dones holds n_envs bytes, both written in full. actions must have at least
    // n_envs rows and 8 columns.
    void step(const ActionsView &actions, float *rewards, bool *dones);
    // One environment's step: writes its four rewards and leaves its done flag set exactly when
    // it is done; allocates nothing.
    void step_env(std::int32_t env_idx, const ActionsView &actions, float *rewards);

    // Writes every agent's attraction vector of one feature into out, (n_envs, 4, 2) row-major;
    // agents the mask leaves out get (0, 0).
    void gravity_attractions(const std::array<bool, NUM_AGENTS> &mask, std::int32_t feature_type,
                             std::int32_t pow, bool normalize, bool local, float *out);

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
