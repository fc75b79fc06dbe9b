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
// work on the four agents side by side, a vector's width of targets at a time, each agent's sums
// running in the order of its own targets, so every agent gets exactly the bits of a kernel run
// for it alone.
struct AgentAttractions {
    Attraction of[NUM_AGENTS];
};

// The attraction kernels of one instruction set. Each fills the vectors of the four agents of
// one environment; every instruction set gives the same bits.
struct AttractionKernels {
    // Pull of the cells of planes[k] on agent k, weighted by their values (or by 1 - value when
    // inverted), over the whole map or the 7 x 7 window around each agent's cell. own_planes
    // tells the kernel whether the four planes differ (the traces) or are one plane.
    AgentAttractions (*planes)(const float *const planes[NUM_AGENTS], bool own_planes,
                               const float *agent_positions, std::int32_t pow, bool invert,
                               bool local);
    // Pull of the 136 points on the four wall lines, or locally of the points of the walls within
    // three cells of the agent's cell and within three positions of it along the wall.
    AgentAttractions (*walls)(const float *agent_positions, std::int32_t pow, bool local);
    // Pull of the three other agents, alive or not; locally only of those whose cell lies in the
    // agent's 7 x 7 window.
    AgentAttractions (*agents)(const EnvStateView &view, std::int32_t pow, bool local);
    // Pull of the unexplored cells that no other live agent is strictly nearer to.
    AgentAttractions (*frontier)(const EnvStateView &view, std::int32_t pow, bool local);
};

// Four agents side by side in 4-lane vectors: any CPU.
extern const AttractionKernels BASELINE_ATTRACTION_KERNELS;
#if defined(__x86_64__) || defined(__i386__)
// Two cells side by side for the four agents in 8-lane AVX2 vectors.
extern const AttractionKernels AVX2_ATTRACTION_KERNELS;
// Four cells side by side in 16-lane AVX-512 vectors.
extern const AttractionKernels AVX512_ATTRACTION_KERNELS;
#endif

// The kernels of the instruction set in use (see env/instruction_sets.hpp).
const AttractionKernels &attraction_kernels();

}  // namespace scoutgrid
