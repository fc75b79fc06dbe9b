#pragma once

// Compares the core with the reference after the same calls: every float of the states and of
// the outputs bit for bit, the done flags, the unexplored counts and each generator's next draws.
// In the states and rewards any NaN matches any NaN, as their payloads follow the operand order
// the compiler picks; the attraction features give one NaN only, so theirs match in every bit.
// Each comparison returns where the first difference lies, as a sentence, or "" when none.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "env/batched_environment.hpp"
#include "env/constants.hpp"
#include "env/reference/reference_environment.hpp"

namespace scoutgrid::agreement {

enum class Nans { ANY_MATCHES_ANY, BIT_FOR_BIT };

inline bool same_float(float a, float b, Nans nans) {
    return std::memcmp(&a, &b, sizeof a) == 0 ||
           (nans == Nans::ANY_MATCHES_ANY && std::isnan(a) && std::isnan(b));
}

inline std::string float_text(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(v), bits);
    return text;
}

// "env 2, agent_traces[1][517]" for a float of the state buffer.
inline std::string state_place(std::size_t index) {
    static constexpr struct {
        const char *name;
        int offset;
        int plane;
    } REGIONS[] = {{"agent_alive", AGENT_ALIVE_OFFSET, NUM_AGENTS},
                   {"agent_traces", AGENT_TRACES_OFFSET, FLAT_MAP_SIZE},
                   {"agent_positions", AGENT_POSITIONS_OFFSET, 2 * NUM_AGENTS},
                   {"explored_mask", EXPLORED_MASK_OFFSET, FLAT_MAP_SIZE},
                   {"observed_map", OBSERVED_MAP_OFFSET, FLAT_MAP_SIZE},
                   {"true_map", TRUE_MAP_OFFSET, FLAT_MAP_SIZE},
                   {"expected_map", EXPECTED_MAP_OFFSET, FLAT_MAP_SIZE}};
    const std::size_t env = index / STATE_STRIDE;
    const int offset = static_cast<int>(index % STATE_STRIDE);
    for (const auto &region : REGIONS) {
        if (offset >= region.offset) {
            const int within = offset - region.offset;
            std::string place = "env " + std::to_string(env) + ", " + region.name;
            if (region.plane == FLAT_MAP_SIZE && within >= FLAT_MAP_SIZE) {
                place += "[" + std::to_string(within / FLAT_MAP_SIZE) + "]";
            }
            const int cell = region.plane == FLAT_MAP_SIZE ? within % FLAT_MAP_SIZE : within;
            if (region.plane == FLAT_MAP_SIZE) {
                return place + "[" + std::to_string(cell / MAP_SIDE) + ", " +
                       std::to_string(cell % MAP_SIDE) + "]";
            }
            return place + "[" + std::to_string(cell) + "]";
        }
    }
    return "env " + std::to_string(env);
}

// place(i) names element i of the arrays.
template <class Place>
std::string float_difference(const char *what, const float *core, const float *reference,
                             std::size_t count, Nans nans, Place place) {
    // Equal bits are the rule; the element loop runs only to find a difference.
    if (std::memcmp(core, reference, count * sizeof(float)) == 0) {
        return "";
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!same_float(core[i], reference[i], nans)) {
            return std::string(what) + " differ first at " + place(i) + ": core " +
                   float_text(core[i]) + ", reference " + float_text(reference[i]);
        }
    }
    return "";
}

inline std::string outputs_place(std::size_t i, int per_env, int per_agent) {
    std::string place = "env " + std::to_string(i / per_env);
    if (per_agent > 0) {
        place += ", agent " + std::to_string(i % per_env / per_agent);
        if (per_agent > 1) {
            place += ", component " + std::to_string(i % per_agent);
        }
    }
    return place;
}

inline std::string rewards_difference(const float *core, const float *reference, int n_envs) {
    return float_difference("rewards", core, reference,
                            static_cast<std::size_t>(n_envs) * NUM_AGENTS, Nans::ANY_MATCHES_ANY,
                            [](std::size_t i) { return outputs_place(i, NUM_AGENTS, 1); });
}

inline std::string attractions_difference(const float *core, const float *reference, int n_envs) {
    return float_difference("attractions", core, reference,
                            static_cast<std::size_t>(n_envs) * NUM_AGENTS * 2, Nans::BIT_FOR_BIT,
                            [](std::size_t i) { return outputs_place(i, 2 * NUM_AGENTS, 2); });
}

inline std::string dones_difference(const bool *core, const bool *reference, int n_envs) {
    for (int e = 0; e < n_envs; ++e) {
        if (core[e] != reference[e]) {
            return "dones differ first at env " + std::to_string(e) + ": core " +
                   std::to_string(core[e]) + ", reference " + std::to_string(reference[e]);
        }
    }
    return "";
}

// The states, done flags and unexplored counts.
inline std::string environments_difference(const BatchedEnvironmentGlobal &core,
                                           const reference::ReferenceEnvironments &reference) {
    if (core.n_envs != reference.n_envs || core.states.size() != reference.states.size()) {
        return "the numbers of environments differ";
    }
    const std::string states =
        float_difference("states", core.states.data(), reference.states.data(), core.states.size(),
                         Nans::ANY_MATCHES_ANY, [](std::size_t i) { return state_place(i); });
    if (!states.empty()) {
        return states;
    }
    for (int e = 0; e < core.n_envs; ++e) {
        if (core.done_flags[e] != reference.done_flags[e]) {
            return "done flags differ first at env " + std::to_string(e) + ": core " +
                   std::to_string(core.done_flags[e]) + ", reference " +
                   std::to_string(reference.done_flags[e]);
        }
        if (core.unexplored_counts[e] != reference.unexplored_counts[e]) {
            return "unexplored counts differ first at env " + std::to_string(e) + ": core " +
                   std::to_string(core.unexplored_counts[e]) + ", reference " +
                   std::to_string(reference.unexplored_counts[e]);
        }
    }
    return "";
}

// The next draws of every generator, drawn from copies so the environments are left as they were:
// equal draws mean both sides drew equally often.
inline std::string generators_difference(const BatchedEnvironmentGlobal &core,
                                         const reference::ReferenceEnvironments &reference) {
    for (int e = 0; e < core.n_envs; ++e) {
        auto core_rng = core.rngs[e];
        auto reference_rng = reference.rngs[e];
        for (int draw = 0; draw < 2; ++draw) {
            const std::uint32_t a = core_rng();
            const auto b = static_cast<std::uint32_t>(reference_rng());
            if (a != b) {
                return "generators differ at env " + std::to_string(e) + ": next draw " +
                       std::to_string(draw) + " is " + std::to_string(a) + " in the core, " +
                       std::to_string(b) + " in the reference";
            }
        }
    }
    return "";
}

}  // namespace scoutgrid::agreement
