#include <cmath>
#include <cstddef>

#include "env/attraction_kernels.hpp"
#include "env/batched_environment.hpp"
#include "env/parallel_envs.hpp"
#include "env/read_ahead.hpp"

namespace scoutgrid {

namespace {

inline constexpr float NORMALISATION_BOUND = 1.0f;

AgentAttractions negated(AgentAttractions a) {
    for (Attraction &v : a.of) {
        v = Attraction{-v.c0, -v.c1};
    }
    return a;
}

// The vectors of one feature type for all four agents; unknown feature types give (0, 0).
AgentAttractions feature_attractions(const EnvStateView &view, std::int32_t feature_type,
                                     std::int32_t pow, bool local) {
    const float *positions = view.agent_positions;
    switch (feature_type) {
    case 0:
        return plane_attractions(view.expected_map, positions, pow, false, local);
    case 1:
        return plane_attractions(view.true_map, positions, pow, false, local);
    case 2:
        return plane_attractions(view.observed_map, positions, pow, false, local);
    case 3:
    case 4:
    case 5:
        return plane_attractions(view.explored_mask, positions, pow, false, local);
    case 6:
    case 7: {
        AgentAttractions out;
        for (int agent = 0; agent < NUM_AGENTS; ++agent) {
            out.of[agent] = agent_attraction(view, agent, pow, local);
        }
        return out;
    }
    case 8:
    case 9:
    case 10:
        return plane_attractions(view.explored_mask, positions, pow, true, local);
    case 11:
        return trace_attractions(view.agent_traces, positions, pow, false, local);
    case 12:
        return trace_attractions(view.agent_traces, positions, pow, true, local);
    case 13:
        return negated(wall_attractions(positions, pow, local));
    case 14:
        return wall_attractions(positions, pow, local);
    case 15:
    case 16:
        return frontier_attractions(view, pow, local);
    default:
        return AgentAttractions{};
    }
}

// The plane agent k's feature reads in its window, or nullptr for the features that read none.
const float *window_plane(const EnvStateView &view, std::int32_t feature_type, int agent) {
    switch (feature_type) {
    case 0:
        return view.expected_map;
    case 1:
        return view.true_map;
    case 2:
        return view.observed_map;
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 15:
    case 16:
        return view.explored_mask;
    case 11:
    case 12:
        return view.agent_traces + agent * FLAT_MAP_SIZE;
    default:
        return nullptr;
    }
}

Attraction normalised(Attraction a) {
    const float length = std::sqrt(a.c0 * a.c0 + a.c1 * a.c1);
    if (length > NORMALISATION_BOUND) {
        const float r = 1.0f / length;
        a.c0 = a.c0 * r;
        a.c1 = a.c1 * r;
    }
    return a;
}

}  // namespace

void BatchedEnvironmentGlobal::gravity_attractions(const std::array<bool, NUM_AGENTS> &mask,
                                                   std::int32_t feature_type, std::int32_t pow,
                                                   bool normalize, bool local, float *out) {
    const bool any_agent = mask[0] || mask[1] || mask[2] || mask[3];
    // A local feature reads a few rows of a plane where the positions place them: the positions
    // eight environments ahead and the window rows four ahead are prefetched (few enough to be
    // kept here, where no hardware stream competes). The whole-map features stream through their
    // planes, which the hardware fetches ahead by itself.
    const bool read_ahead = local && any_agent && worth_reading_ahead(n_envs);
    for_each_env(n_envs, [&](std::int32_t e) {
        if (read_ahead && e + 8 < n_envs) {
            __builtin_prefetch(state_view(e + 8).agent_positions);
        }
        if (read_ahead && e + 4 < n_envs) {
            const EnvStateView next = state_view(e + 4);
            prefetch_windows(next.agent_positions,
                             [&](int k) { return window_plane(next, feature_type, k); });
        }
        const AgentAttractions all =
            any_agent ? feature_attractions(state_view(e), feature_type, pow, local)
                      : AgentAttractions{};
        float *rows = out + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS * 2;
        for (int agent = 0; agent < NUM_AGENTS; ++agent) {
            Attraction a{0.0f, 0.0f};
            if (mask[agent]) {
                a = normalize ? normalised(all.of[agent]) : all.of[agent];
            }
            rows[2 * agent] = a.c0;
            rows[2 * agent + 1] = a.c1;
        }
    });
}

}  // namespace scoutgrid
