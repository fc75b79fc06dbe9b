/*
 * Hands the key and the matching parameter set to the one draw function the recipe's family names;
 * a value outside the four cases leaves the plane untouched.
 */
#include "env/maps/families.hpp"

namespace scoutgrid::maps {

void draw_candidate(const MapRecipe &recipe, std::uint64_t key, float *plane) {
    switch (recipe.family) {
    case MapFamily::open:
        draw_open(key, recipe.open, plane);
        break;
    case MapFamily::caves:
        draw_caves(key, recipe.caves, plane);
        break;
    case MapFamily::rooms:
        draw_rooms(key, recipe.rooms, plane);
        break;
    case MapFamily::hazard_field:
        draw_hazard_field(key, recipe.hazard_field, plane);
        break;
    }
}

}  // namespace scoutgrid::maps
