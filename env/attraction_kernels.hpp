#pragma once

#include <cstdint>

#include "env/constants.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {

// A target nearer than this (squared) pulls with no defined direction and is skipped.
inline constexpr float MIN_SQUARED_DISTANCE = 0.001f;
// A plane cell weighing at most this neither attracts nor repels.
inline constexpr float MIN_CELL_WEIGHT = 0.001f;
// The four wall lines lie just outside the map, each with one point at every integer position
// from WALL_POINT_FIRST to WALL_POINT_LAST along it.
inline constexpr float WALL_NEAR = -1.1f;
inline constexpr float WALL_FAR = 32.1f;
inline constexpr int WALL_POINT_FIRST = -1;
inline constexpr int WALL_POINT_LAST = MAP_SIDE;
// A local wall counts only when its index (-1 or 32) is at most VIEW_RADIUS cells away.
inline constexpr int NEAR_WALL_LAST_CELL = WALL_POINT_FIRST + VIEW_RADIUS;
inline constexpr int FAR_WALL_FIRST_CELL = WALL_POINT_LAST - VIEW_RADIUS;

// The summed pull on one agent: c0 along the first coordinate (rows), c1 along the second.
struct Attraction {
    float c0;
    float c1;
};

// The pulls on all four agents of one environment, agent k in of[k]. The kernels that fill it
// work on the four agents side by side, one target at a time, each agent's sums running in the
// order of its own targets, so every agent gets exactly the bits of a kernel run for it alone.
struct AgentAttractions {
    Attraction of[NUM_AGENTS];
};

// The distance rule's denominator: d2 for pow 1, dist * d2 for pow 2, otherwise dist multiplied
// by dist pow times (so pow <= 0 leaves dist).
float attraction_denominator(float d2, float dist, std::int32_t pow);

// Pull of the cells of one 32 x 32 plane weighted by their values (or by 1 - value when
// inverted), over the whole map or the 7 x 7 window around each agent's cell.
AgentAttractions plane_attractions(const float *plane, const float *agent_positions,
                                   std::int32_t pow, bool invert, bool local);

// The same with each agent's own trace plane (plane k of agent_traces for agent k).
AgentAttractions trace_attractions(const float *agent_traces, const float *agent_positions,
                                   std::int32_t pow, bool invert, bool local);

// Pull of the 136 points on the four wall lines, or locally of the points of the walls within
// three cells of the agent's cell and within three positions of it along the wall.
AgentAttractions wall_attractions(const float *agent_positions, std::int32_t pow, bool local);

// Pull of the three other agents, alive or not; locally only of those whose cell lies in the
// agent's 7 x 7 window.
Attraction agent_attraction(const EnvStateView &view, int agent, std::int32_t pow, bool local);

// Pull of the unexplored cells that no other live agent is strictly nearer to.
AgentAttractions frontier_attractions(const EnvStateView &view, std::int32_t pow, bool local);

}  // namespace scoutgrid
