#include "env/observed_step.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

#include "env/attraction/attraction_kernels.hpp"
#include "env/cell_index.hpp"
#include "env/feature_types.hpp"
#include "env/maps/episode_maps.hpp"
#include "env/parallel_envs.hpp"
#include "env/read_ahead.hpp"
#include "env/world_attractions.hpp"

namespace scoutgrid {

namespace {

// The observation's pulls: the frontier (15) and the other agents (6), inverse square, over the
// whole map, capped at length 1, for all four agents.
constexpr std::int32_t FRONTIER_FEATURE = 15;
constexpr std::int32_t AGENTS_FEATURE = 6;
constexpr std::int32_t PULL_POW = 2;
constexpr std::array<bool, NUM_AGENTS> EVERY_AGENT = {true, true, true, true};

void observe_world_at(const AttractionKernels &kernels, BatchedEnvironmentGlobal &env,
                      std::int32_t world, const ObservationRows &observation, bool *alive) {
    const EnvStateView view = env.state_view(world);
    float frontier[NUM_AGENTS * 2];
    float agents[NUM_AGENTS * 2];
    world_attractions(kernels, view, FEATURE_TYPES[FRONTIER_FEATURE], PULL_POW, true, false,
                      EVERY_AGENT, frontier);
    world_attractions(kernels, view, FEATURE_TYPES[AGENTS_FEATURE], PULL_POW, true, false,
                      EVERY_AGENT, agents);
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(world) * NUM_AGENTS;
    observe_world(env.state_block(world), frontier, agents, observation, first);
    for (int k = 0; k < NUM_AGENTS; ++k) {
        alive[first + k] = agent_is_alive(view, k);
    }
}

// The generator's draws in a step of a world: one for each agent that was alive when the step
// began (alive_before) and whose cell after its move holds a value above 0, as hazard_strikes
// draws. A world that was done when the step began is not stepped and draws nothing.
std::int64_t hazard_draws_of_step(const EnvStateView &view, const bool *alive_before) {
    std::int64_t draws = 0;
    for (int k = 0; k < NUM_AGENTS; ++k) {
        const float *position = view.agent_positions + 2 * k;
        draws += alive_before[k] && view.true_map[lookup_cell(position[0], position[1])] > 0.0f;
    }
    return draws;
}

// The next episode of world e: its map drawn first, so that a search that gives up changes
// nothing, then its reset and that map.
bool start_episode(BatchedEnvironmentGlobal &env, std::int32_t e, const EpisodeStarts &starts,
                   std::int64_t *episode_steps) {
    const std::int64_t episode = starts.episodes[e] + 1;
    float map[FLAT_MAP_SIZE];
    if (starts.recipe != nullptr && !maps::draw_world_map(*starts.recipe, *starts.entropy,
                                                          starts.first_world + e, episode, map)) {
        return false;
    }
    env.reset_env(e);
    env.done_flags[e] = 0;
    if (starts.recipe != nullptr) {
        maps::write_episode_map(env.state_block(e), map);
    }
    starts.episodes[e] = episode;
    episode_steps[e] = 0;
    return true;
}

// The cells of a world explored in its episode, as a share of all its cells.
double explored_share(const EnvStateView &view) {
    const std::int64_t cells = std::count_if(view.explored_mask, view.explored_mask + FLAT_MAP_SIZE,
                                             [](float e) { return e > EXPLORED_THRESHOLD; });
    return static_cast<double>(cells) / FLAT_MAP_SIZE;
}

// World e's rows of the totals once its step is over: its returns go on (or start again, for a
// world skipped), and an episode that ended leaves its figures.
void add_to_totals(const EpisodeTotals &totals, const EnvStateView &view, std::int32_t e,
                   bool skipped, bool ended, std::int64_t steps, const ObservedStepOutputs &out) {
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(e) * NUM_AGENTS;
    const double explored = ended ? explored_share(view) : 0.0;
    for (std::ptrdiff_t i = first; i < first + NUM_AGENTS; ++i) {
        totals.returns[i] = skipped ? 0.0 : totals.returns[i] + static_cast<double>(out.rewards[i]);
        totals.episode_return[i] = ended ? totals.returns[i] : 0.0;
        totals.length[i] = ended ? steps : 0;
        totals.explored[i] = explored;
        totals.destroyed[i] = ended && !out.alive[i];
        totals.entries[i] = ended;
    }
}

}  // namespace

bool observed_step(BatchedEnvironmentGlobal &env, const ActionsView &actions,
                   const std::uint8_t *skipped, EpisodeCounts counts, const EpisodeStarts *starts,
                   const ObservedStepOutputs &out, const EpisodeTotals *totals) {
    const AttractionKernels &kernels = attraction_kernels();
    std::atomic<bool> every_map_drawn{true};
    const std::int32_t n_envs = env.n_envs;
    // The same reading ahead as the core's step, whose reads come first in each pass.
    const bool read_ahead = worth_reading_ahead(n_envs);
    for_each_env(n_envs, [&](std::int32_t e) {
        if (read_ahead && e + STEP_POSITIONS_AHEAD < n_envs) {
            __builtin_prefetch(env.state_view(e + STEP_POSITIONS_AHEAD).agent_positions);
        }
        if (read_ahead && e + STEP_WINDOWS_AHEAD < n_envs) {
            const EnvStateView next = env.state_view(e + STEP_WINDOWS_AHEAD);
            prefetch_windows(next.agent_positions, [&](int) { return next.explored_mask; });
            prefetch_windows(next.agent_positions, [&](int) { return next.true_map; });
        }
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(e) * NUM_AGENTS;
        const bool skip = skipped != nullptr && skipped[e] != 0;
        const EnvStateView view = env.state_view(e);
        if (skip) {
            std::fill(view.agent_alive, view.agent_alive + NUM_AGENTS, 0.0f);
        }
        bool alive_before[NUM_AGENTS];
        for (int k = 0; k < NUM_AGENTS; ++k) {
            alive_before[k] = env.done_flags[e] == 0 && agent_is_alive(view, k);
        }
        env.step_env(e, actions, out.rewards + first);
        counts.hazard_draws[e] += hazard_draws_of_step(view, alive_before);
        const std::int64_t taken = ++counts.steps[e];
        if (skip) {
            std::fill(out.rewards + first, out.rewards + first + NUM_AGENTS, 0.0f);
            std::fill(out.terminated + first, out.terminated + first + NUM_AGENTS, false);
            std::fill(out.truncated + first, out.truncated + first + NUM_AGENTS, false);
            std::fill(out.alive + first, out.alive + first + NUM_AGENTS, false);
            out.ended[e] = false;
            if (totals != nullptr) {
                add_to_totals(*totals, view, e, true, false, 0, out);
            }
            if (starts == nullptr) {
                return;
            }
            if (!start_episode(env, e, *starts, counts.steps)) {
                every_map_drawn.store(false, std::memory_order_relaxed);
                return;
            }
            observe_world_at(kernels, env, e, out.observation, out.alive);
            return;
        }
        observe_world_at(kernels, env, e, out.observation, out.alive);
        const bool lost = std::none_of(out.alive + first, out.alive + first + NUM_AGENTS,
                                       [](bool alive) { return alive; });
        const bool terminated = env.done_flags[e] != 0 || lost;
        const bool truncated = taken >= counts.step_limit;
        std::fill(out.terminated + first, out.terminated + first + NUM_AGENTS, terminated);
        std::fill(out.truncated + first, out.truncated + first + NUM_AGENTS, truncated);
        out.ended[e] = terminated || truncated;
        if (totals != nullptr) {
            add_to_totals(*totals, view, e, false, out.ended[e], taken, out);
        }
    });
    return every_map_drawn.load();
}

void observe_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n,
                    const ObservationRows &observation, bool *alive) {
    const AttractionKernels &kernels = attraction_kernels();
    for_each_env(
        n, [&](std::int32_t j) { observe_world_at(kernels, env, worlds[j], observation, alive); },
        MIN_STARTS_PER_THREAD);
}

void reset_worlds(BatchedEnvironmentGlobal &env, const std::int32_t *worlds, std::int32_t n) {
    // reset_single without its index check, which the caller has made: nothing here throws.
    for_each_env(
        n,
        [&](std::int32_t j) {
            env.reset_env(worlds[j]);
            env.done_flags[worlds[j]] = 0;
        },
        MIN_STARTS_PER_THREAD);
}

}  // namespace scoutgrid
