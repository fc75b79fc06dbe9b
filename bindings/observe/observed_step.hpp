#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/environment_caster.hpp"
#include "bindings/maps/recipe_arguments.hpp"
#include "bindings/maps/seed_arguments.hpp"
#include "bindings/observe/array_checks.hpp"
#include "bindings/observe/observation_outputs.hpp"
#include "env/batched_environment.hpp"
#include "env/observed_step.hpp"

namespace scoutgrid_bindings {

namespace py = pybind11;

inline MemorySpan state_span(const scoutgrid::BatchedEnvironmentGlobal &env) {
    const auto begin = reinterpret_cast<std::uintptr_t>(env.states.data());
    return MemorySpan{begin, begin + env.states.size() * sizeof(float), "the worlds' state"};
}

// The worlds a (n_envs,) bool mask selects, in increasing order. Its bytes are read as bytes,
// since a view of other bytes as bool may hold values other than 0 and 1.
inline std::vector<std::int32_t> worlds_of_mask(const CheckedArray &mask) {
    const auto *flags = static_cast<const std::uint8_t *>(mask.array.data());
    std::vector<std::int32_t> worlds;
    for (py::ssize_t e = 0; e < mask.array.size(); ++e) {
        if (flags[e] != 0) {
            worlds.push_back(static_cast<std::int32_t>(e));
        }
    }
    return worlds;
}

// Every written array must share no byte with any other array of the call nor with the state.
inline void check_outputs_apart(const std::vector<CheckedArray> &written,
                                const std::vector<CheckedArray> &read, const MemorySpan &state) {
    for (std::size_t i = 0; i < written.size(); ++i) {
        check_apart(written[i].span(), {state});
        for (std::size_t j = i + 1; j < written.size(); ++j) {
            check_apart(written[i].span(), {written[j].span()});
        }
        for (const CheckedArray &other : read) {
            check_apart(written[i].span(), {other.span()});
        }
    }
}

// How the worlds a step skips start their next episode: the seed of their maps, the index in the
// whole batch of the first world, and the family of the maps with its parameters, or None for
// the map each world's reset gives it. Checked once, when made, as draw_episode_maps checks them.
class EpisodeStartsSettings {
public:
    EpisodeStartsSettings(const py::object &seed, std::int64_t first_world,
                          const py::object &family, const py::object &params)
        : entropy_(entropy_words(seed, "seed")),
          first_world_(first_world),
          family_(family),
          params_(params_dict(params)) {
        if (first_world < 0) {
            throw py::value_error("first_world must be at least 0, got " +
                                  std::to_string(first_world));
        }
        if (!family.is_none()) {
            recipe_ = map_recipe(checked_family(family, params_), params_);
        }
    }

    // The starts of the worlds of env, episodes[w] counting world w's episodes.
    scoutgrid::EpisodeStarts of(const scoutgrid::BatchedEnvironmentGlobal &env,
                                std::int64_t *episodes) const {
        if (first_world_ > INT64_MAX - env.n_envs) {
            throw py::value_error("first_world must be below 2**63 - " +
                                  std::to_string(env.n_envs) + " (the worlds of env), got " +
                                  std::to_string(first_world_));
        }
        return scoutgrid::EpisodeStarts{recipe_ ? &*recipe_ : nullptr, &entropy_, first_world_,
                                        episodes};
    }

    [[noreturn]] void give_up() const { scoutgrid_bindings::give_up(family_, params_); }

private:
    std::optional<scoutgrid::maps::MapRecipe> recipe_;
    std::vector<std::uint32_t> entropy_;
    std::int64_t first_world_;
    py::object family_;
    py::dict params_;
};

// Refuses actions with a NaN or an infinity before any world is stepped, naming the first such
// entry as the vector env names it, and its (dx, dy) as Python prints them.
inline void check_finite_actions(const float *actions, py::ssize_t entries) {
    const float *end = actions + 2 * entries;
    const float *bad = std::find_if(actions, end, [](float v) { return !std::isfinite(v); });
    if (bad == end) {
        return;
    }
    const py::ssize_t entry = (bad - actions) / 2;
    py::list shown;
    shown.append(py::float_(static_cast<double>(actions[2 * entry])));
    shown.append(py::float_(static_cast<double>(actions[2 * entry + 1])));
    throw py::value_error("actions must be finite: entry " + std::to_string(entry) + " (agent " +
                          std::to_string(entry % scoutgrid::NUM_AGENTS) + " of world " +
                          std::to_string(entry / scoutgrid::NUM_AGENTS) + ") is " +
                          std::string(py::str(shown)));
}

// New arrays for the figures of the episodes that a step ends, one entry per agent: the infos
// that hold them outlive the step.
class EndedEpisodes {
public:
    explicit EndedEpisodes(py::ssize_t entries)
        : episode_return_(entries),
          length_(entries),
          explored_(entries),
          destroyed_(entries),
          entries_(entries) {}

    scoutgrid::EpisodeTotals totals(double *returns) {
        return scoutgrid::EpisodeTotals{returns,
                                        episode_return_.mutable_data(),
                                        length_.mutable_data(),
                                        explored_.mutable_data(),
                                        destroyed_.mutable_data(),
                                        entries_.mutable_data()};
    }

    // (return, length, explored, destroyed, entries), as the step filled them.
    py::tuple figures() const {
        return py::make_tuple(episode_return_, length_, explored_, destroyed_, entries_);
    }

private:
    py::array_t<double> episode_return_;
    py::array_t<std::int64_t> length_;
    py::array_t<double> explored_;
    py::array_t<bool> destroyed_;
    py::array_t<bool> entries_;
};

inline py::tuple step_and_observe(scoutgrid::BatchedEnvironmentGlobal &env,
                                  const py::object &actions, const py::object &episode_steps,
                                  const py::object &hazard_draws, std::int64_t max_episode_steps,
                                  const py::object &observation, const py::object &skipped,
                                  const EpisodeStartsSettings *starts, const py::object &episodes,
                                  const py::object &returns) {
    const py::ssize_t n_worlds = env.n_envs;
    const py::ssize_t entries = n_worlds * scoutgrid::NUM_AGENTS;
    std::vector<CheckedArray> read{checked_float32(actions, "actions", {entries, 2}, false)};
    if (!skipped.is_none()) {
        read.push_back(checked<bool>(skipped, "skipped", {n_worlds}, false));
    }
    std::vector<CheckedArray> written{
        checked<std::int64_t>(episode_steps, "episode_steps", {n_worlds}, true),
        checked<std::int64_t>(hazard_draws, "hazard_draws", {n_worlds}, true)};
    std::optional<scoutgrid::EpisodeStarts> episode_starts;
    if (starts != nullptr) {
        if (skipped.is_none() || episodes.is_none()) {
            throw py::value_error("starts needs skipped and episodes, the worlds it starts and "
                                  "their episode counts");
        }
        written.push_back(checked<std::int64_t>(episodes, "episodes", {n_worlds}, true));
        episode_starts =
            starts->of(env, static_cast<std::int64_t *>(written.back().array.mutable_data()));
    }
    if (max_episode_steps < 1) {
        throw py::value_error("max_episode_steps must be at least 1, got " +
                              std::to_string(max_episode_steps));
    }
    double *returns_data = nullptr;
    if (!returns.is_none()) {
        written.push_back(checked<double>(returns, "returns", {entries}, true));
        returns_data = static_cast<double *>(written.back().array.mutable_data());
    }
    const scoutgrid::ObservationRows rows = observation_rows(observation, entries, written);
    check_outputs_apart(written, read, state_span(env));
    check_finite_actions(static_cast<const float *>(read[0].array.data()), entries);

    // The figures of the episodes that end, filled in the step's loop.
    std::optional<EndedEpisodes> ended_episodes;
    std::optional<scoutgrid::EpisodeTotals> totals;
    if (returns_data != nullptr) {
        ended_episodes.emplace(entries);
        totals = ended_episodes->totals(returns_data);
    }
    py::array_t<float> rewards(entries);
    py::array_t<bool> terminated(entries);
    py::array_t<bool> truncated(entries);
    py::array_t<bool> alive(entries);
    py::array_t<bool> ended(n_worlds);
    // Row e of the (n, 8) view of the (4 n, 2) actions holds the four (dx, dy) of world e.
    const scoutgrid::ActionsView view{static_cast<const char *>(read[0].array.data()), n_worlds,
                                      scoutgrid::ACTION_COLUMNS,
                                      scoutgrid::ACTION_COLUMNS * sizeof(float), sizeof(float)};
    const bool every_map_drawn = scoutgrid::observed_step(
        env, view,
        skipped.is_none() ? nullptr : static_cast<const std::uint8_t *>(read[1].array.data()),
        scoutgrid::EpisodeCounts{static_cast<std::int64_t *>(written[0].array.mutable_data()),
                                 static_cast<std::int64_t *>(written[1].array.mutable_data()),
                                 max_episode_steps},
        episode_starts ? &*episode_starts : nullptr,
        scoutgrid::ObservedStepOutputs{rewards.mutable_data(), terminated.mutable_data(),
                                       truncated.mutable_data(), alive.mutable_data(),
                                       ended.mutable_data(), rows},
        totals ? &*totals : nullptr);
    if (!every_map_drawn) {
        starts->give_up();
    }
    if (!ended_episodes) {
        return py::make_tuple(rewards, terminated, truncated, alive, ended);
    }
    const bool *flags = ended.data();
    const bool any_ended = std::any_of(flags, flags + n_worlds, [](bool flag) { return flag; });
    return py::make_tuple(rewards, terminated, truncated, alive, ended,
                          any_ended ? ended_episodes->figures() : py::object(py::none()));
}

inline void observe_worlds(scoutgrid::BatchedEnvironmentGlobal &env, const py::object &worlds,
                           const py::object &observation, const py::object &alive) {
    const py::ssize_t n_worlds = env.n_envs;
    const py::ssize_t entries = n_worlds * scoutgrid::NUM_AGENTS;
    const CheckedArray mask = checked<bool>(worlds, "worlds", {n_worlds}, false);
    std::vector<CheckedArray> written{checked<bool>(alive, "alive", {entries}, true)};
    const scoutgrid::ObservationRows rows = observation_rows(observation, entries, written);
    check_outputs_apart(written, {mask}, state_span(env));
    const std::vector<std::int32_t> selected = worlds_of_mask(mask);
    scoutgrid::observe_worlds(env, selected.data(), static_cast<std::int32_t>(selected.size()),
                              rows, static_cast<bool *>(written[0].array.mutable_data()));
}

inline void reset_worlds(scoutgrid::BatchedEnvironmentGlobal &env, const py::object &worlds) {
    const CheckedArray mask = checked<bool>(worlds, "worlds", {env.n_envs}, false);
    const std::vector<std::int32_t> selected = worlds_of_mask(mask);
    scoutgrid::reset_worlds(env, selected.data(), static_cast<std::int32_t>(selected.size()));
}

}  // namespace scoutgrid_bindings
