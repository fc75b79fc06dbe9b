#pragma once

#include <array>
#include <cstdint>

#include "env/attraction/attraction_kernels.hpp"
#include "env/constants.hpp"
#include "env/feature_types.hpp"
#include "env/state_view.hpp"

namespace scoutgrid {

// The vectors of one feature type on the four agents of one environment, written into rows
// (4 x 2 floats, agent k at 2 k); agents the mask leaves out get (0, 0). The batched feature call
// runs it for every environment; a caller's own loop over environments may run it too.
void world_attractions(const AttractionKernels &kernels, const EnvStateView &view,
                       const FeatureTypeInfo &type, std::int32_t pow, bool normalize, bool local,
                       const std::array<bool, NUM_AGENTS> &mask, float *rows);

}  // namespace scoutgrid
