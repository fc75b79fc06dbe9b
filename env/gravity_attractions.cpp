#include <cmath>
#include <cstddef>

#include "env/attraction/attraction_kernels.hpp"
#include "env/batched_environment.hpp"
#include "env/feature_types.hpp"
#include "env/lanes.hpp"
#include "env/parallel_envs.hpp"
#include "env/read_ahead.hpp"
#include "env/world_attractions.hpp"

namespace scoutgrid {

namespace {

inline constexpr float NORMALISATION_BOUND = 1.0f;

// The vectors of one feature type for all four agents.
AgentAttractions feature_attractions(const AttractionKernels &kernels, const EnvStateView &view,
                                     const FeatureTypeInfo &type, std::int32_t pow, bool local) {
    AgentAttractions out{};
    switch (type.kind) {
    case TargetKind::PLANE_CELLS:
    case TargetKind::OWN_TRACE_CELLS: {
        const bool own = type.kind == TargetKind::OWN_TRACE_CELLS;
        const float *const planes[NUM_AGENTS] = {
            feature_plane(view, type.plane, 0), feature_plane(view, type.plane, 1),
            feature_plane(view, type.plane, 2), feature_plane(view, type.plane, 3)};
        out = kernels.planes(planes, own, view.agent_positions, pow, type.inverted, local);
        break;
    }
    case TargetKind::OTHER_AGENTS:
        out = kernels.agents(view, pow, local);
        break;
    case TargetKind::WALL_POINTS:
        out = kernels.walls(view.agent_positions, pow, local);
        break;
    case TargetKind::FRONTIER:
        out = kernels.frontier(view, pow, local);
        break;
    case TargetKind::NONE:
        break;
    }
    if (type.sign < 0.0f) {
        for (Attraction &v : out.of) {
            v = Attraction{-v.c0, -v.c1};
        }
    }
    return out;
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

// Every NaN of a row becomes FEATURE_NAN: the sign and payload a NaN comes out with follow its
// operands and their order, which the vector paths do not share.
Lanes with_one_nan(Lanes v) { return (v == v) ? v : Lanes{} + FEATURE_NAN; }

}  // namespace

void world_attractions(const AttractionKernels &kernels, const EnvStateView &view,
                       const FeatureTypeInfo &type, std::int32_t pow, bool normalize, bool local,
                       const std::array<bool, NUM_AGENTS> &mask, float *rows) {
    const bool any_agent = mask[0] || mask[1] || mask[2] || mask[3];
    const AgentAttractions all =
        any_agent ? feature_attractions(kernels, view, type, pow, local) : AgentAttractions{};
    float pulls[2 * NUM_AGENTS];
    for (int agent = 0; agent < NUM_AGENTS; ++agent) {
        Attraction a{0.0f, 0.0f};
        if (mask[agent]) {
            a = normalize ? normalised(all.of[agent]) : all.of[agent];
        }
        pulls[2 * agent] = a.c0;
        pulls[2 * agent + 1] = a.c1;
    }
    store_lanes(rows, with_one_nan(load_lanes(pulls)));
    store_lanes(rows + 4, with_one_nan(load_lanes(pulls + 4)));
}

void BatchedEnvironmentGlobal::gravity_attractions(const std::array<bool, NUM_AGENTS> &mask,
                                                   std::int32_t feature_type, std::int32_t pow,
                                                   bool normalize, bool local, float *out) {
    const bool any_agent = mask[0] || mask[1] || mask[2] || mask[3];
    const AttractionKernels &kernels = attraction_kernels();
    const FeatureTypeInfo &type = feature_type_info(feature_type);
    // A local feature reads a few rows of a plane where the positions place them: the positions
    // and the window rows some environments ahead are prefetched (few enough to be kept here,
    // where no hardware stream competes). The whole-map features stream through their planes,
    // which the hardware fetches ahead by itself.
    const bool read_ahead = local && any_agent && worth_reading_ahead(n_envs);
    for_each_env(n_envs, [&](std::int32_t e) {
        if (read_ahead && e + FEATURE_POSITIONS_AHEAD < n_envs) {
            __builtin_prefetch(state_view(e + FEATURE_POSITIONS_AHEAD).agent_positions);
        }
        if (read_ahead && e + FEATURE_WINDOWS_AHEAD < n_envs) {
            const EnvStateView next = state_view(e + FEATURE_WINDOWS_AHEAD);
            prefetch_read_windows(next.agent_positions,
                                  [&](int k) { return feature_plane(next, type.plane, k); });
        }
        world_attractions(kernels, state_view(e), type, pow, normalize, local, mask,
                          out + static_cast<std::ptrdiff_t>(e) * NUM_AGENTS * 2);
    });
}

}  // namespace scoutgrid
