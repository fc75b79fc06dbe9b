#pragma once

#include <cstdint>

#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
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

// Every world's counts that the step adds to: the steps of its episode, and the draws its
// generator has made since the core was built (what a copy of the world replays); and the count
// of steps that truncates an episode.
struct EpisodeCounts {
    std::int64_t *steps;
    std::int64_t *hazard_draws;
    std::int64_t step_limit;
};

// Steps every world and observes it in one pass of one parallel loop, while its state block is
// still in the caches: the core's step, the observation's two pulls and the observation kernel,
// with exactly the bits of the separate batched calls. A world that skipped flags (nonzero; none
// when it is null) has ended and is to be reset: its agents are destroyed before the step, so it
// draws nothing; its rewards and flags are zero, none of its agents alive, and its observation
// is left for observe_worlds after the reset. The caller has checked every size.
void observed_step(BatchedEnvironmentGlobal &env, const ActionsView &actions,
                   const std::uint8_t *skipped, EpisodeCounts counts,
                   const ObservedStepOutputs &out);

// The observations and alive flags of the n worlds listed, written into those worlds' own rows.
void observe_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n,
                    const ObservationRows &observation, bool *alive);

// reset_single of each of the n distinct worlds listed, in one parallel loop.
void reset_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n);

}  // namespace scoutgrid
