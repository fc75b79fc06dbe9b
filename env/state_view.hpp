/*
 * Gives names to the parts of a flat state block. A view holds only pointers at fixed offsets and
 * copies nothing, so writing through it changes the block, and it must not outlive that block.
 */
#pragma once

#include "env/constants.hpp"

namespace scoutgrid {

// The seven regions of one environment's state block, in layout order.
struct EnvStateView {
    float *expected_map;
    float *true_map;
    float *observed_map;
    float *explored_mask;
    float *agent_positions;
    float *agent_traces;
    float *agent_alive;
};

inline EnvStateView make_state_view(float *block) {
    return EnvStateView{
        block + EXPECTED_MAP_OFFSET,  block + TRUE_MAP_OFFSET,        block + OBSERVED_MAP_OFFSET,
        block + EXPLORED_MASK_OFFSET, block + AGENT_POSITIONS_OFFSET, block + AGENT_TRACES_OFFSET,
        block + AGENT_ALIVE_OFFSET,
    };
}

// The negated comparison makes a NaN flag count as alive.
inline bool agent_is_alive(const EnvStateView &view, int agent) {
    return !(view.agent_alive[agent] < ALIVE_THRESHOLD);
}

inline bool cell_is_explored(const float *explored_mask, int cell) {
    return explored_mask[cell] > EXPLORED_THRESHOLD;
}

}  // namespace scoutgrid
