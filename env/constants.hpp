#pragma once

#include <cstddef>
#include <cstdint>

namespace scoutgrid {

inline constexpr int MAP_SIDE = 32;
inline constexpr int FLAT_MAP_SIZE = MAP_SIDE * MAP_SIDE;
inline constexpr int NUM_AGENTS = 4;
inline constexpr int VIEW_RADIUS = 3;

// Float offsets of the regions inside one environment's state block.
inline constexpr int EXPECTED_MAP_OFFSET = 0;
inline constexpr int TRUE_MAP_OFFSET = EXPECTED_MAP_OFFSET + FLAT_MAP_SIZE;
inline constexpr int OBSERVED_MAP_OFFSET = TRUE_MAP_OFFSET + FLAT_MAP_SIZE;
inline constexpr int EXPLORED_MASK_OFFSET = OBSERVED_MAP_OFFSET + FLAT_MAP_SIZE;
inline constexpr int AGENT_POSITIONS_OFFSET = EXPLORED_MASK_OFFSET + FLAT_MAP_SIZE;
inline constexpr int AGENT_TRACES_OFFSET = AGENT_POSITIONS_OFFSET + 2 * NUM_AGENTS;
inline constexpr int AGENT_ALIVE_OFFSET = AGENT_TRACES_OFFSET + NUM_AGENTS * FLAT_MAP_SIZE;
inline constexpr int STATE_STRIDE = AGENT_ALIVE_OFFSET + NUM_AGENTS;
inline constexpr std::size_t STATE_BLOCK_BYTES = STATE_STRIDE * sizeof(float);

static_assert(STATE_STRIDE == 8204);
static_assert(STATE_BLOCK_BYTES == 32816);

// Every episode starts with the unexplored count at the full map.
inline constexpr std::int32_t UNEXPLORED_AT_RESET = FLAT_MAP_SIZE;
// sync_termination parks the count here: no episode of 1024 cells can bring it to zero.
inline constexpr std::int32_t UNEXPLORED_SUSPENDED = 1000000;

inline constexpr float AGENT_START_POSITION = 16.0f;
inline constexpr float ALIVE_THRESHOLD = 0.5f;
inline constexpr float EXPLORED_THRESHOLD = 0.5f;

}  // namespace scoutgrid
