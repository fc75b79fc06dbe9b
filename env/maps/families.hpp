#pragma once

#include <cstdint>

#include "env/maps/map_recipe.hpp"

namespace scoutgrid::maps {

// Each family writes one candidate map, 1024 float32 values row by row, from the stream keyed
// `key`, drawing its numbers in the order the NumPy generators draw them and rounding each
// float32 step as they do. The candidate is not yet checked for completability.
void draw_open(std::uint64_t key, const OpenParameters &parameters, float *plane);
void draw_caves(std::uint64_t key, const CaveParameters &parameters, float *plane);
void draw_rooms(std::uint64_t key, const RoomParameters &parameters, float *plane);
void draw_hazard_field(std::uint64_t key, const HazardFieldParameters &parameters, float *plane);

void draw_candidate(const MapRecipe &recipe, std::uint64_t key, float *plane);

}  // namespace scoutgrid::maps
