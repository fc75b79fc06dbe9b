#pragma once

#include <cstdint>
#include <vector>

#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/maps/map_recipe.hpp"
#include "env/observation_kernel.hpp"

namespace scoutgrid {

// What a step of worlds that play episodes writes, the agents of world e at entries 4 e to
// 4 e + 3: their rewards, whether the world's episode terminated (every cell explored or all four
// agents destroyed) or was truncated (it reached its step limit), which agents are alive, and
// their observations; ended holds one flag per world, terminated or truncated.
struct ObservedStepOutputs {
    float *rewards;
    bool *terminated;
    bool *truncated;
    bool *alive;
    bool *ended;
    ObservationRows observation;
};

// The episodes' returns and what the episodes that end tell, one entry per agent as above.
// returns adds up each agent's rewards in float64, one step after the other, and a world the
// step skips starts again from 0. Each world writes its four rows of the rest: for a world whose
// episode ended in the step, its entries' returns, the episode's length, the share of the world's
// cells explored, which agents were destroyed, and true in entries; zeros in every other row.
struct EpisodeTotals {
    double *returns;
    double *episode_return;
    std::int64_t *length;
    double *explored;
    bool *destroyed;
    bool *entries;
};

// Every world's counts that the step adds to: the steps of its episode, and the draws its
// generator has made since the core was built (what a copy of the world replays); and the count
// of steps that truncates an episode.
struct EpisodeCounts {
    std::int64_t *steps;
    std::int64_t *hazard_draws;
    std::int64_t step_limit;
};

// How a world that a step skips starts its next episode in the same pass: world w here is world
// first_world + w of the whole batch, episodes[w] counts its episodes, and with a recipe its new
// episode is played on the map drawn from SeedSequence(entropy, spawn_key=(first_world + w,
// episode)), without one on the map its reset gives it.
struct EpisodeStarts {
    const maps::MapRecipe *recipe;
    const std::vector<std::uint32_t> *entropy;
    std::int64_t first_world;
    std::int64_t *episodes;
};

// Steps every world and observes it in one pass of one parallel loop, while its state block is
// still in the caches: the core's step, the observation's two pulls and the observation kernel,
// with exactly the bits of the separate batched calls. A world that skipped flags (nonzero; none
// when it is null) has ended and is to be reset: its agents are destroyed before the step, so it
// draws nothing; its rewards and flags are zero, none of its agents alive, and its observation
// is left for observe_worlds after the reset. With starts (not null), a skipped world instead
// starts its next episode in the same pass, as reset_worlds, the map and observe_worlds would
// after the step: it is reset, its episode count goes up by one and its step count to zero, and
// its observation and alive flags are those of the new episode. Returns false when the map of a
// skipped world could not be drawn (its search gave up): that world is left as the step left it.
// With totals (not null) the step keeps the returns and writes the ended episodes' figures there,
// in the same pass. The caller has checked every size.
bool observed_step(BatchedEnvironmentGlobal &env, const ActionsView &actions,
                   const std::uint8_t *skipped, EpisodeCounts counts, const EpisodeStarts *starts,
                   const ObservedStepOutputs &out, const EpisodeTotals *totals = nullptr);

// The observations and alive flags of the n worlds listed, written into those worlds' own rows.
void observe_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n,
                    const ObservationRows &observation, bool *alive);

// reset_single of each of the n distinct worlds listed, in one parallel loop.
void reset_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n);

}  // namespace scoutgrid
