/*
 * Draws one candidate map of flat ground with round hazard domes on it. All random words are
 * reserved from the key's stream up front and then read by patch number, so the order of the take
 * calls, not that of the loops, decides the map; reordering them gives other maps for the same
 * keys.
 */
#include <algorithm>

#include "env/maps/families.hpp"
#include "env/maps/stream.hpp"

namespace scoutgrid::maps {

namespace {

// Patch centres keep this far from the border.
constexpr float EDGE = 5.0f;

}  // namespace

void draw_open(std::uint64_t key, const OpenParameters &parameters, float *plane) {
    const std::uint64_t hazards = static_cast<std::uint64_t>(parameters.hazards);
    Stream stream(key);
    const StreamBlock centres = stream.take(2 * hazards);  // all rows, then all columns
    const StreamBlock radii = stream.take(hazards);
    const StreamBlock peaks = stream.take(hazards);
    std::fill(plane, plane + FLAT_MAP_SIZE, 0.0f);
    for (std::uint64_t patch = 0; patch < hazards; ++patch) {
        const float row = centres.uniform(patch, EDGE, MAP_SIDE - 2 * EDGE);
        const float column = centres.uniform(hazards + patch, EDGE, MAP_SIDE - 2 * EDGE);
        const float radius = radii.uniform(patch, 1.0f, 2.0f);
        const float peak = peaks.uniform(patch, parameters.peak_low, parameters.peak_span);
        // A dome, peak - slope d², split into its row and column parts, at most 0 outside it.
        const float slope = peak / (radius * radius);
        float row_part[MAP_SIDE];
        float column_part[MAP_SIDE];
        for (int i = 0; i < MAP_SIDE; ++i) {
            const float centre = static_cast<float>(i) + 0.5f;
            const float row_offset = centre - row;
            const float column_offset = centre - column;
            // With peak 0.8 and radius 2 the slope is 0.2: a cell 1 away from the centre gets 0.6,
            // one 2 away 0, one 3 away -1.
            row_part[i] = peak - slope * (row_offset * row_offset);
            column_part[i] = slope * (column_offset * column_offset);
        }
        for (int x = 0; x < MAP_SIDE; ++x) {
            float *line = plane + x * MAP_SIDE;
            for (int y = 0; y < MAP_SIDE; ++y) {
                // Starting from the zero fill, this maximum cuts off the negative part of a dome;
                // where domes overlap, the higher one stays.
                line[y] = std::max(line[y], row_part[x] - column_part[y]);
            }
        }
    }
}

}  // namespace scoutgrid::maps
