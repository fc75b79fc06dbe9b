#pragma once

#include <array>
#include <cstdint>

#include "env/state_view.hpp"

namespace scoutgrid {

// What a feature type pulls toward, and which kernel computes it.
enum class TargetKind { NONE, PLANE_CELLS, OWN_TRACE_CELLS, OTHER_AGENTS, WALL_POINTS, FRONTIER };

// The plane of the state block whose cells a feature weighs (for the frontier: the explored
// mask it tests), or none.
enum class FeaturePlane { NONE, EXPECTED_MAP, TRUE_MAP, OBSERVED_MAP, EXPLORED_MASK, OWN_TRACE };

// What `local` keeps: the cells of the agent's 7 x 7 window, the agents whose cell lies in it, or
// the wall points near the agent.
enum class LocalRule { NONE, WINDOW_CELLS, AGENTS_IN_WINDOW, NEAR_WALL_POINTS };

// The one NaN a feature gives, on every path and thread count: the positive quiet NaN without
// payload (bits 0x7fc00000), whatever NaN the arithmetic produced.
inline constexpr float FEATURE_NAN = __builtin_nanf("");

struct FeatureTypeInfo {
    TargetKind kind;
    FeaturePlane plane;
    bool inverted;  // a cell weighs 1 - value instead of its value
    float sign;     // the result is multiplied by this: -1 turns the walls' pull into a push
    LocalRule local;
};

inline constexpr int FEATURE_TYPE_COUNT = 17;

// clang-format off
inline constexpr std::array<FeatureTypeInfo, FEATURE_TYPE_COUNT> FEATURE_TYPES = {{
    /* 0 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPECTED_MAP, false, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 1 */ {TargetKind::PLANE_CELLS, FeaturePlane::TRUE_MAP, false, 1.0f, LocalRule::WINDOW_CELLS},
    /* 2 */ {TargetKind::PLANE_CELLS, FeaturePlane::OBSERVED_MAP, false, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 3 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, false, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 4 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, false, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 5 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, false, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 6 */ {TargetKind::OTHER_AGENTS, FeaturePlane::NONE, false, 1.0f,
             LocalRule::AGENTS_IN_WINDOW},
    /* 7 */ {TargetKind::OTHER_AGENTS, FeaturePlane::NONE, false, 1.0f,
             LocalRule::AGENTS_IN_WINDOW},
    /* 8 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, true, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 9 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, true, 1.0f,
             LocalRule::WINDOW_CELLS},
    /* 10 */ {TargetKind::PLANE_CELLS, FeaturePlane::EXPLORED_MASK, true, 1.0f,
              LocalRule::WINDOW_CELLS},
    /* 11 */ {TargetKind::OWN_TRACE_CELLS, FeaturePlane::OWN_TRACE, false, 1.0f,
              LocalRule::WINDOW_CELLS},
    /* 12 */ {TargetKind::OWN_TRACE_CELLS, FeaturePlane::OWN_TRACE, true, 1.0f,
              LocalRule::WINDOW_CELLS},
    /* 13 */ {TargetKind::WALL_POINTS, FeaturePlane::NONE, false, -1.0f,
              LocalRule::NEAR_WALL_POINTS},
    /* 14 */ {TargetKind::WALL_POINTS, FeaturePlane::NONE, false, 1.0f,
              LocalRule::NEAR_WALL_POINTS},
    /* 15 */ {TargetKind::FRONTIER, FeaturePlane::EXPLORED_MASK, false, 1.0f,
              LocalRule::WINDOW_CELLS},
    /* 16 */ {TargetKind::FRONTIER, FeaturePlane::EXPLORED_MASK, false, 1.0f,
              LocalRule::WINDOW_CELLS},
}};
// clang-format on

inline constexpr FeatureTypeInfo UNKNOWN_FEATURE_TYPE = {TargetKind::NONE, FeaturePlane::NONE,
                                                         false, 1.0f, LocalRule::NONE};

// Any value outside 0 to 16, negative ones included, pulls toward nothing.
inline const FeatureTypeInfo &feature_type_info(std::int32_t feature_type) {
    return feature_type >= 0 && feature_type < FEATURE_TYPE_COUNT ? FEATURE_TYPES[feature_type]
                                                                  : UNKNOWN_FEATURE_TYPE;
}

// Agent k's plane of a feature in one environment's state, or nullptr.
inline const float *feature_plane(const EnvStateView &view, FeaturePlane plane, int agent) {
    switch (plane) {
    case FeaturePlane::EXPECTED_MAP:
        return view.expected_map;
    case FeaturePlane::TRUE_MAP:
        return view.true_map;
    case FeaturePlane::OBSERVED_MAP:
        return view.observed_map;
    case FeaturePlane::EXPLORED_MASK:
        return view.explored_mask;
    case FeaturePlane::OWN_TRACE:
        return view.agent_traces + agent * FLAT_MAP_SIZE;
    default:
        return nullptr;
    }
}

}  // namespace scoutgrid
