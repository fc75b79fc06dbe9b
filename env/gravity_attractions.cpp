#include <cmath>
#include <cstddef>

#include "env/attraction_kernels.hpp"
#include "env/batched_environment.hpp"

namespace scoutgrid {

namespace {

inline constexpr float NORMALISATION_BOUND = 1.0f;

// The vector of one feature type for one agent; unknown feature types give (0, 0).
Attraction feature_attraction(const EnvStateView &view, int agent, std::int32_t feature_type,
                              std::int32_t pow, bool local) {
    const float px = view.agent_positions[2 * agent];
    const float py = view.agent_positions[2 * agent + 1];
    const float *own_trace = view.agent_traces + agent * FLAT_MAP_SIZE;
    switch (feature_type) {
    case 0:
        return plane_attraction(view.expected_map, pow, px, py, false, local);
    case 1:
        return plane_attraction(view.true_map, pow, px, py, false, local);
    case 2:
        return plane_attraction(view.observed_map, pow, px, py, false, local);
    case 3:
    case 4:
    case 5:
        return plane_attraction(view.explored_mask, pow, px, py, false, local);
    case 6:
    case 7:
        return agent_attraction(view, agent, pow, local);
    case 8:
    case 9:
    case 10:
        return plane_attraction(view.explored_mask, pow, px, py, true, local);
    case 11:
        return plane_attraction(own_trace, pow, px, py, false, local);
    case 12:
        return plane_attraction(own_trace, pow, px, py, true, local);
    case 13: {
        const Attraction toward = wall_attraction(pow, px, py, local);
        return Attraction{-toward.c0, -toward.c1};
    }
    case 14:
        return wall_attraction(pow, px, py, local);
    case 15:
    case 16:
        return frontier_attraction(view, agent, pow, local);
    default:
        return Attraction{0.0f, 0.0f};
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
#pragma omp parallel for schedule(static)
    for (std::int32_t e = 0; e < n_envs; ++e) {
        const EnvStateView view = state_view(e);
        float *rows = out + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS * 2;
        for (int agent = 0; agent < NUM_AGENTS; ++agent) {
            Attraction a{0.0f, 0.0f};
            if (mask[agent]) {
                a = feature_attraction(view, agent, feature_type, pow, local);
                if (normalize) {
                    a = normalised(a);
                }
            }
            rows[2 * agent] = a.c0;
            rows[2 * agent + 1] = a.c1;
        }
    }
}

}  // namespace scoutgrid
