// libFuzzer driver for the simulation core, without Python. Each input builds an environment
// object (map files written from the input, a short one, a missing one), then plays a list of
// commands decoded from the input: raw writes of any float (NaN, infinities, denormals, huge
// values, -0.0) into any region of any block, steps with arbitrary actions in several memory
// layouts, every attraction feature, resets and setting changes. After each command it checks
// what must hold whatever the state, and that a plain reference given the same calls agrees
// with the core bit for bit (states, outputs, flags, counts and generators; in the states and
// rewards any NaN matching any NaN); ASan and UBSan check every access and conversion.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/constants.hpp"
#include "env/read_ahead.hpp"
#include "env/reference/reference_environment.hpp"
#include "env/state_view.hpp"
#include "env/step_kernels.hpp"
#include "tests/native/agreement.hpp"

namespace {

using scoutgrid::ActionsView;
using scoutgrid::BatchedEnvironmentGlobal;
using scoutgrid::FLAT_MAP_SIZE;
using scoutgrid::MAP_SIDE;
using scoutgrid::NUM_AGENTS;
using scoutgrid::STATE_STRIDE;
using scoutgrid::reference::ReferenceEnvironments;

// Small batches, and now and then one large enough to read ahead (the fuzzer runs one thread).
constexpr int MAX_SMALL_ENVS = 3;
constexpr int READ_AHEAD_ENVS = scoutgrid::READ_AHEAD_MIN_ENVS_PER_THREAD;
// An input plays at most this many commands; the loop in LLVMFuzzerTestOneInput ends sooner when
// the input runs out of bytes.
constexpr int MAX_COMMANDS = 48;
// Agent k's dx is at 2 * k and its dy at 2 * k + 1 in a row of actions.
constexpr int ACTION_FLOATS = 2 * NUM_AGENTS;

// Region starts and sizes in layout order, so one byte selects a region.
constexpr std::array<int, 8> REGION_BOUNDS = {
    scoutgrid::EXPECTED_MAP_OFFSET,    scoutgrid::TRUE_MAP_OFFSET,
    scoutgrid::OBSERVED_MAP_OFFSET,    scoutgrid::EXPLORED_MASK_OFFSET,
    scoutgrid::AGENT_POSITIONS_OFFSET, scoutgrid::AGENT_TRACES_OFFSET,
    scoutgrid::AGENT_ALIVE_OFFSET,     STATE_STRIDE};

// Paths of the three map files, set once in LLVMFuzzerInitialize; consume_paths hands them to the
// environments.
struct MapFiles {
    std::string written;  // rewritten from each input that asks for it
    // 100 bytes, written once at start-up and left alone by write_map_file.
    std::string short_file;
    // A path in the new folder at which no file is created.
    std::string missing;
};

MapFiles map_files;

// Aborting makes libFuzzer treat the input as a crash and keep it for replay, so this must not
// return or throw.
[[noreturn]] void fail(const char *what, int env, int detail) {
    std::fprintf(stderr, "invariant broken: %s (env %d, detail %d)\n", what, env, detail);
    std::abort();
}

// env and detail go only into the message, and -1 says that none applies. run_gravity passes a
// feature number and an output index in these places for some checks.
void check(bool holds, const char *what, int env = -1, int detail = -1) {
    if (!holds) {
        fail(what, env, detail);
    }
}

// The core and the reference after the same call; the call is named in the report.
void check_agreement(const std::string &difference, const char *call) {
    // An empty string means that both sides agree.
    if (!difference.empty()) {
        std::fprintf(stderr, "core and reference disagree after %s: %s\n", call,
                     difference.c_str());
        std::abort();
    }
}

// Compares the environments after a call. The generators have a comparison of their own, which
// callers add after construction and after a step.
void check_agreement(const BatchedEnvironmentGlobal &env, const ReferenceEnvironments &reference,
                     const char *call) {
    check_agreement(scoutgrid::agreement::environments_difference(env, reference), call);
}

// Half of all draws come from a table of values that matter to the core, the rest are raw bits.
float consume_float(FuzzedDataProvider &in) {
    // Among these, 0.5 is the explored threshold, 31.99 the largest clamped position, and 2.0 a
    // terrain with speed (1 - 2.0 * 0.8) * 0.5 = -0.3. 2147483648 is one past the largest int32
    // and -2147483904 the first float32 below the smallest, so both test conversions to int.
    static constexpr std::array<float, 24> SPECIAL = {
        0.0f,     -0.0f,         0.5f,           1.0f,    1.25f,    2.0f,    -1.0f,
        16.0f,    31.99f,        32.0f,          35.0f,   -3.5f,    1024.0f, 1025.0f,
        -1025.0f, 2147483648.0f, -2147483904.0f, 3.0e38f, -3.0e38f, 1e-45f,  1.17549435e-38f,
        NAN,      INFINITY,      -INFINITY};
    // Once the input is used up the provider returns 0, which selects SPECIAL[0], so later draws
    // are 0.0f.
    const std::uint8_t selector = in.ConsumeIntegral<std::uint8_t>();
    if (selector < 128) {
        return SPECIAL[selector % SPECIAL.size()];
    }
    std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
    float value;
    // Copying the bytes avoids an aliasing violation and allows every bit pattern, NaN payloads
    // and denormals included.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Gives zero to three paths; the same file may appear more than once, and an empty list is a valid
// result.
std::vector<std::string> consume_paths(FuzzedDataProvider &in) {
    std::vector<std::string> paths;
    const int count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            paths.push_back(map_files.written);
            break;
        case 1:
            paths.push_back(map_files.short_file);
            break;
        default:
            paths.push_back(map_files.missing);
            break;
        }
    }
    return paths;
}

bool all_finite(const float *values, int count) {
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// False for NaN, since both comparisons fail, and true for -0.0. POSITION_MAX itself is inside,
// because clamp_position returns it.
bool in_map(float coordinate) {
    return coordinate >= 0.0f && coordinate <= scoutgrid::POSITION_MAX;
}

// Stricter than == for zeros, as +0.0 and -0.0 differ here, and looser for NaN, as a NaN equals
// one with the same bits. That lets the checks ask whether a cell was left alone even when it
// holds NaN.
bool same_bits(const float *a, const float *b, int count) {
    return std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(float)) == 0;
}

// Actions in one of four layouts, all read through the view's strides.
struct ActionsBuffer {
    // The view points into this vector. Moving the buffer keeps the heap block and so the view; a
    // copy's view would still point into the original's storage.
    std::vector<float> storage;
    ActionsView view;
};

// Builds the buffer and a view of it. The index formula in element and the strides given to the
// view describe the same layout twice, so a change to one needs the same change in the other.
ActionsBuffer consume_actions(FuzzedDataProvider &in, int n_envs) {
    ActionsBuffer buffer;
    const int layout = in.ConsumeIntegralInRange(0, 3);
    // Layout 2 has one row and three columns beyond what the batch needs, so successive rows start
    // 11 floats apart instead of 8.
    const std::int64_t rows = n_envs + (layout == 2 ? 1 : 0);
    const std::int64_t cols = ACTION_FLOATS + (layout == 2 ? 3 : 0);
    buffer.storage.resize(static_cast<std::size_t>(rows * cols));
    // Maps a logical row and column to their place in storage.
    const auto element = [&](std::int64_t r, std::int64_t c) -> float & {
        // layout 1 is column-major; 3 stores rows and columns in reverse.
        if (layout == 1) {
            return buffer.storage[static_cast<std::size_t>(c * rows + r)];
        }
        if (layout == 3) {
            return buffer.storage[static_cast<std::size_t>((rows - 1 - r) * cols + (cols - 1 - c))];
        }
        return buffer.storage[static_cast<std::size_t>(r * cols + c)];
    };
    // Filling goes in logical order, not storage order, so layouts 0, 1 and 3 decode the same
    // input bytes to the same actions.
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
            element(r, c) = consume_float(in);
        }
    }
    // The view's strides count bytes, not floats.
    const auto f = static_cast<std::int64_t>(sizeof(float));
    // The view starts at logical element (0, 0), which in layout 3 is the last float stored. With
    // 2 environments that is index 1 * 8 + 7 = 15; row 1 starts at index 7, a row stride of -32
    // bytes, and column 1 of row 0 is at 14, a column stride of -4 bytes.
    const char *base = reinterpret_cast<const char *>(&element(0, 0));
    if (layout == 1) {
        buffer.view = ActionsView{base, rows, cols, f, rows * f};
    } else if (layout == 3) {
        buffer.view = ActionsView{base, rows, cols, -cols * f, -f};
    } else {
        buffer.view = ActionsView{base, rows, cols, cols * f, f};
    }
    return buffer;
}

// Checks a finished step without the reference, from the state copied before it. For each
// environment it works out the state the step started from, then tests positions, explored cells,
// traces and rewards against that. actions must still be the view the step was given.
void check_step(const BatchedEnvironmentGlobal &env, const std::vector<float> &before,
                const std::vector<std::uint8_t> &done_before, bool reset_automatically,
                const ActionsView &actions, const std::vector<float> &rewards,
                const std::vector<std::uint8_t> &dones) {
    for (int e = 0; e < env.n_envs; ++e) {
        const float *old_block = before.data() + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE;
        const float *block = env.states.data() + static_cast<std::ptrdiff_t>(e) * STATE_STRIDE;
        const float *r = rewards.data() + e * NUM_AGENTS;
        // dones starts out as 2 in run_step, so a flag the step failed to write is caught here as
        // well.
        check(dones[e] == env.done_flags[e], "dones match the done flags", e);

        // An environment that was already done, with automatic resets off, must be skipped by the
        // step; none of the later checks apply to it.
        if (done_before[e] != 0 && !reset_automatically) {
            check(same_bits(old_block, block, STATE_STRIDE), "a held environment is untouched", e);
            check(dones[e] == 1, "a held environment is reported done", e);
            check(std::all_of(r, r + NUM_AGENTS, [](float v) { return v == 0.0f; }),
                  "a held environment earns nothing", e);
            continue;
        }
        // With automatic resets on, a done environment is reset and then stepped within the same
        // call, so its old block is not what the step started from.
        const bool was_reset = done_before[e] != 0;
        // A reset rewrites everything but the maps, which it takes from the files; the step
        // writes neither map, so the maps after the step are those the step started from.
        std::vector<float> start(old_block, old_block + STATE_STRIDE);
        if (was_reset) {
            // The explored plane starts at zero too: a cell the reset itself reveals then counts
            // as changed, and the check below accepts it because it holds exactly 1.0.
            std::fill(start.begin(), start.end(), 0.0f);
            // The expected and true maps are the first two planes of a block, so one copy takes
            // both.
            std::copy(block, block + 2 * FLAT_MAP_SIZE, start.begin());
            std::fill_n(start.begin() + scoutgrid::AGENT_POSITIONS_OFFSET, 2 * NUM_AGENTS,
                        scoutgrid::AGENT_START_POSITION);
            std::fill_n(start.begin() + scoutgrid::AGENT_ALIVE_OFFSET, NUM_AGENTS, 1.0f);
        }
        const scoutgrid::EnvStateView old_view = scoutgrid::make_state_view(start.data());
        // make_state_view takes a mutable pointer; the checks only read through this view.
        const scoutgrid::EnvStateView view = scoutgrid::make_state_view(const_cast<float *>(block));

        check(same_bits(view.true_map, old_view.true_map, FLAT_MAP_SIZE), "true_map is read only",
              e);
        // Covers the actions of dead agents too, as it is updated before the loop skips them.
        bool actions_finite = true;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            const float *p_old = old_view.agent_positions + 2 * k;
            const float *p_new = view.agent_positions + 2 * k;
            const float dx = actions.at(e, 2 * k);
            const float dy = actions.at(e, 2 * k + 1);
            actions_finite = actions_finite && std::isfinite(dx) && std::isfinite(dy);
            if (!scoutgrid::agent_is_alive(old_view, k)) {
                check(same_bits(p_old, p_new, 2), "a dead agent stays where it is", e, k);
                check(same_bits(&view.agent_alive[k], &old_view.agent_alive[k], 1),
                      "a dead agent stays dead", e, k);
                continue;
            }
            // The terrain of the cell being left sets the speed. If it is infinite, a zero action
            // gives 0 * inf = NaN, which clamp_position lets through, so the bound is checked only
            // for finite terrain. Huge finite actions are fine: for dx = 3e38 the squared length
            // overflows to infinity, its inverse is 0 and the agent stays put.
            const float terrain = old_view.true_map[scoutgrid::lookup_cell(p_old[0], p_old[1])];
            if (std::isfinite(dx) && std::isfinite(dy) && in_map(p_old[0]) && in_map(p_old[1]) &&
                std::isfinite(terrain)) {
                check(in_map(p_new[0]) && in_map(p_new[1]), "an alive agent stays in the map", e,
                      k);
            }
        }

        for (int cell = 0; cell < FLAT_MAP_SIZE; ++cell) {
            const float now = view.explored_mask[cell];
            const float then = old_view.explored_mask[cell];
            // Comparing bits keeps an untouched NaN cell from counting as a change.
            if (!same_bits(&now, &then, 1)) {
                check(now == 1.0f, "the step writes explored cells as exactly 1.0", e, cell);
            }
        }
        const float *traces_old = old_view.agent_traces;
        for (int k = 0; k < NUM_AGENTS; ++k) {
            // The window is taken around the position after the move, and for dead agents as well,
            // whose traces must be stamped and decayed like the others.
            const scoutgrid::Window w = scoutgrid::window_around(view.agent_positions[2 * k],
                                                                 view.agent_positions[2 * k + 1]);
            const float *plane = view.agent_traces + k * FLAT_MAP_SIZE;
            const float *old_plane = traces_old + k * FLAT_MAP_SIZE;
            for (int cell = 0; cell < FLAT_MAP_SIZE; ++cell) {
                // Cells are numbered row by row: on a map 32 cells wide, cell 70 is row 2, column
                // 6, since 2 * 32 + 6 = 70.
                const int i = cell / MAP_SIDE;
                const int j = cell % MAP_SIDE;
                const bool in_window =
                    i >= w.row_begin && i < w.row_end && j >= w.col_begin && j < w.col_end;
                if (in_window) {
                    // Exactly 1.0 also fixes the order of the step: a stamp made before the decay
                    // would leave 0.99.
                    check(plane[cell] == 1.0f, "the window's trace is exactly 1.0", e, cell);
                    // Above 0.5 rather than equal to 1.0, because explore_windows leaves a cell
                    // that already counts as explored as it is: a 2.0 put there by write_state
                    // stays 2.0.
                    check(view.explored_mask[cell] > 0.5f, "the window is explored", e, cell);
                    check(same_bits(&view.observed_map[cell], &view.true_map[cell], 1),
                          "the window is observed", e, cell);
                } else {
                    // The product is formed in float32 with the core's constant so that it can
                    // match bit for bit.
                    const float decayed = old_plane[cell] * scoutgrid::TRACE_DECAY;
                    check(same_bits(&plane[cell], &decayed, 1) ||
                              (std::isnan(plane[cell]) && std::isnan(decayed)),
                          "a trace outside the window decays", e, cell);
                }
            }
        }
        // Tests the rebuilt start state, not the old block: a reset replaces non-finite values
        // before the step reads them.
        if (actions_finite && all_finite(start.data(), STATE_STRIDE) &&
            std::isfinite(env.death_penalty)) {
            check(all_finite(r, NUM_AGENTS), "finite state and actions give finite rewards", e);
        }
    }
}

// Steps the core, checks its invariants, then gives the reference the same actions and compares
// rewards, done flags, states and generators. The core steps first, so a broken invariant is
// reported ahead of a disagreement.
void run_step(FuzzedDataProvider &in, BatchedEnvironmentGlobal &env,
              ReferenceEnvironments &reference) {
    const ActionsBuffer actions = consume_actions(in, env.n_envs);
    scoutgrid::require_actions_shape(actions.view, env.n_envs);
    // The step changes states and flags in place, so both are copied first.
    const std::vector<float> before = env.states;
    const std::vector<std::uint8_t> done_before = env.done_flags;
    // The filler -7.0 differs from the reference's -9.0 below, so a reward that neither side
    // writes still shows up as a disagreement.
    std::vector<float> rewards(static_cast<std::size_t>(env.n_envs) * NUM_AGENTS, -7.0f);
    // bool storage through bytes, so that a done flag not written stays visible as 2.
    std::vector<std::uint8_t> dones(static_cast<std::size_t>(env.n_envs), 2);
    static_assert(sizeof(bool) == 1);
    env.step(actions.view, rewards.data(), reinterpret_cast<bool *>(dones.data()));
    check_step(env, before, done_before, env.reset_automatically, actions.view, rewards, dones);

    // The reference reads its actions as plain rows.
    std::vector<float> rows(static_cast<std::size_t>(env.n_envs) * ACTION_FLOATS);
    // Reading through the view undoes the layout, so the reference sees the same values in each of
    // the four.
    for (int e = 0; e < env.n_envs; ++e) {
        for (int c = 0; c < ACTION_FLOATS; ++c) {
            rows[static_cast<std::size_t>(e * ACTION_FLOATS + c)] = actions.view.at(e, c);
        }
    }
    std::vector<float> reference_rewards(rewards.size(), -9.0f);
    // A std::vector<bool> packs its elements and has no bool pointer to pass; the trailing () sets
    // the array to false.
    std::unique_ptr<bool[]> reference_dones(new bool[dones.size()]());
    reference.step(rows.data(), reference_rewards.data(), reference_dones.get());
    check_agreement(scoutgrid::agreement::rewards_difference(rewards.data(),
                                                             reference_rewards.data(), env.n_envs),
                    "a step");
    check_agreement(
        scoutgrid::agreement::dones_difference(reinterpret_cast<const bool *>(dones.data()),
                                               reference_dones.get(), env.n_envs),
        "a step");
    check_agreement(env, reference, "a step");
    // Only the step draws from the generators.
    check_agreement(scoutgrid::agreement::generators_difference(env, reference), "a step");
}

// Features that are one kernel under several numbers, or one kernel negated.
int twin_feature(int feature_type) {
    // The groups 3, 4, 5 and 8, 9, 10 form cycles, so each member is compared with the next one. 6
    // is compared with 7, and 15 with 16.
    switch (feature_type) {
    case 3:
    case 4:
        return feature_type + 1;
    case 5:
        return 3;
    case 6:
        return 7;
    case 8:
    case 9:
        return feature_type + 1;
    case 10:
        return 8;
    case 15:
        return 16;
    // A feature without another number, and also 7 and 16, is its own twin; the comparison then
    // checks that repeating a call gives the same bits.
    default:
        return feature_type;
    }
}

// Computes one feature in the core, checks that the state was left alone, compares with the
// reference, then with the twin feature, and last tests what holds for any output.
void run_gravity(FuzzedDataProvider &in, BatchedEnvironmentGlobal &env,
                 ReferenceEnvironments &reference) {
    std::array<bool, NUM_AGENTS> mask;
    const std::uint8_t mask_bits = in.ConsumeIntegral<std::uint8_t>();
    for (int k = 0; k < NUM_AGENTS; ++k) {
        // Bit k of the byte selects agent k and the upper four bits are ignored: 5, binary 0101,
        // selects agents 0 and 2.
        mask[k] = (mask_bits >> k & 1) != 0;
    }
    // Goes past both ends of the known numbers 0 to 16, to cover unknown features.
    const int feature_type = in.ConsumeIntegralInRange(-2, 18);
    // Mostly the pow values callers use, one call in eight any up to 1000: a chain of factors
    // ends where the product stops changing, which for a distance within a rounding of 1 takes
    // about a billion factors, in the core as in the reference.
    const int pow = in.ConsumeIntegralInRange(0, 7) != 7 ? in.ConsumeIntegralInRange(-3, 4)
                                                         : in.ConsumeIntegralInRange(INT_MIN, 1000);
    const bool normalize = in.ConsumeBool();
    const bool local = in.ConsumeBool();

    const std::vector<float> before = env.states;
    const std::size_t out_size = static_cast<std::size_t>(env.n_envs) * NUM_AGENTS * 2;
    // As in run_step, the fillers -7.0 and -9.0 differ so that an unwritten output cannot pass as
    // agreement.
    std::vector<float> out(out_size, -7.0f);
    env.gravity_attractions(mask, feature_type, pow, normalize, local, out.data());
    check(same_bits(before.data(), env.states.data(), static_cast<int>(before.size())),
          "attraction features only read the state");
    std::vector<float> expected(out_size, -9.0f);
    reference.gravity_attractions(mask, feature_type, pow, normalize, local, expected.data());
    // The settings are printed first, because check_agreement aborts and its message names only
    // the call.
    if (const std::string difference =
            scoutgrid::agreement::attractions_difference(out.data(), expected.data(), env.n_envs);
        !difference.empty()) {
        std::fprintf(stderr, "feature_type %d, pow %d, normalize %d, local %d, mask %d%d%d%d:\n",
                     feature_type, pow, normalize, local, mask[0], mask[1], mask[2], mask[3]);
        check_agreement(difference, "the features");
    }

    std::vector<float> twin(out_size, -7.0f);
    // 13 is handled apart from twin_feature since its twin is negated: where 14 gives 0.3, 13 must
    // give -0.3.
    const int other = feature_type == 13 ? 14 : twin_feature(feature_type);
    env.gravity_attractions(mask, other, pow, normalize, local, twin.data());
    const float one_nan = __builtin_nanf("");
    for (std::size_t i = 0; i < out_size; ++i) {
        // Feature 13 is 14 negated; an excluded agent's +0.0 stays +0.0, so compare values. The
        // NaN of both is the one NaN.
        const bool agree = feature_type == 13 && !std::isnan(out[i])
                               ? out[i] == -twin[i]
                               : same_bits(&out[i], &twin[i], 1);
        check(agree, "features of one kernel agree", feature_type, static_cast<int>(i));
        check(!std::isnan(out[i]) || same_bits(&out[i], &one_nan, 1),
              "a feature's NaN is the one NaN", feature_type, static_cast<int>(i));
    }
    for (int e = 0; e < env.n_envs; ++e) {
        for (int k = 0; k < NUM_AGENTS; ++k) {
            // Agent k of environment e starts at (e * 4 + k) * 2: for e = 1 and k = 2 the two
            // components are at 12 and 13.
            const float c0 = out[(e * NUM_AGENTS + k) * 2];
            const float c1 = out[(e * NUM_AGENTS + k) * 2 + 1];
            if (!mask[k] || feature_type < 0 || feature_type > 16) {
                // -0.0 == 0.0 is true, so the sign is tested separately.
                check(c0 == 0.0f && c1 == 0.0f && !std::signbit(c0) && !std::signbit(c1),
                      "an excluded agent or unknown feature gives (0, 0)", e, k);
            } else if (normalize && std::isfinite(c0) && std::isfinite(c1)) {
                // Only an upper bound, with room for rounding, so a zero vector passes.
                check(std::sqrt(c0 * c0 + c1 * c1) <= 1.0f + 1e-6f, "normalised length", e, k);
            }
        }
    }
}

// Overwrites part of one block in the core, then gives the reference the same bytes. The
// unexplored count and the done flag are not touched here, so they may no longer fit the state;
// the calls that follow have to cope with that.
void write_state(FuzzedDataProvider &in, BatchedEnvironmentGlobal &env,
                 ReferenceEnvironments &reference) {
    const int e = in.ConsumeIntegralInRange(0, env.n_envs - 1);
    // Eight bounds enclose seven regions, so the largest index is 6.
    const std::size_t region = in.ConsumeIntegralInRange<std::size_t>(0, REGION_BOUNDS.size() - 2);
    const int first = REGION_BOUNDS[region];
    // Inclusive, as ConsumeIntegralInRange can return both of its ends.
    const int last = REGION_BOUNDS[region + 1] - 1;
    float *block = env.state_block(e);
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        // Since C++17 the right side of an assignment is evaluated first, so the value is taken
        // from the input before the index. Splitting the line in the other order would change how
        // saved inputs decode.
        block[in.ConsumeIntegralInRange(first, last)] = consume_float(in);
        break;
    case 1:
        std::fill(block + first, block + last + 1, consume_float(in));
        break;
    default: {
        // Raw bytes from the input into the region, from a chosen float onward.
        const int start = in.ConsumeIntegralInRange(first, last);
        // Counted in bytes, not floats: a length such as 6 replaces one float and half of the
        // next.
        const std::size_t room = static_cast<std::size_t>(last + 1 - start) * sizeof(float);
        const std::vector<std::uint8_t> bytes =
            in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, room));
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) {
            std::memcpy(block + start, bytes.data(), bytes.size());
        }
        break;
    }
    }
    // Copies the whole block as bytes, so NaN payloads also match and both sides enter the next
    // command with equal states.
    std::memcpy(reference.state_block(e), block, scoutgrid::STATE_BLOCK_BYTES);
}

// A map of 32 * 32 float32 values takes 4096 bytes, so lengths run from empty through cut short to
// 4 bytes too long. The file is closed on return, which has to come before the environments read
// it.
void write_map_file(FuzzedDataProvider &in) {
    const std::vector<std::uint8_t> bytes =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4100));
    std::ofstream file(map_files.written, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A writable array, because mkdtemp replaces the X characters in place. Each process gets its
    // own folder, so fuzzers running side by side do not overwrite each other's maps.
    char folder[] = "/tmp/scoutgrid-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    map_files.written = std::string(folder) + "/map.bin";
    map_files.short_file = std::string(folder) + "/short.bin";
    map_files.missing = std::string(folder) + "/missing.bin";
    // Creates the file empty, so that it exists even for inputs that do not write it.
    std::ofstream(map_files.written, std::ios::binary);
    // 100 bytes of values the step treats specially: hazards, a negative speed, NaN.
    std::vector<float> values(25, 1.5f);
    // NaN is not above 0, so hazard_strikes returns false without a draw.
    values[3] = NAN;
    // Gives speed (1 + 2.0 * 0.8) * 0.5 = 1.3 and no hazard, while the 1.5 cells give -0.1 and
    // kill for certain, since a draw stays below 1.
    values[7] = -2.0f;
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(map_files.short_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(values.data()), 100);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        write_map_file(in);
    }
    // One input in 32 has a batch that reads ahead, which costs as much as 32 small ones.
    const int n_envs = in.ConsumeIntegralInRange(0, 31) == 31
                           ? READ_AHEAD_ENVS
                           : in.ConsumeIntegralInRange(1, MAX_SMALL_ENVS);
    // Each setting is drawn in a statement of its own: inside the constructor's argument list the
    // order of the draws would be unspecified, and one input could decode differently between
    // compilers.
    const auto seed = in.ConsumeIntegral<std::int32_t>();
    const std::vector<std::string> map_paths = consume_paths(in);
    const std::vector<std::string> expected_map_paths = consume_paths(in);
    const bool reset_automatically = in.ConsumeBool();
    const float death_penalty = consume_float(in);
    BatchedEnvironmentGlobal env(n_envs, seed, map_paths, expected_map_paths, reset_automatically,
                                 death_penalty);
    // Takes the same arguments and reads the same files, which do not change between the two
    // constructions.
    ReferenceEnvironments reference(n_envs, seed, map_paths, expected_map_paths,
                                    reset_automatically, death_penalty);
    check_agreement(env, reference, "construction");
    check_agreement(scoutgrid::agreement::generators_difference(env, reference), "construction");

    for (int command = 0; command < MAX_COMMANDS && in.remaining_bytes() > 0; ++command) {
        // Of the 11 equally likely values, three write state, two step and two compute features,
        // so most commands disturb the state or use it.
        switch (in.ConsumeIntegralInRange(0, 10)) {
        case 0:
        case 1:
        case 2:
            write_state(in, env, reference);
            break;
        case 3:
        case 4:
            run_step(in, env, reference);
            break;
        case 5:
        case 6:
            run_gravity(in, env, reference);
            break;
        case 7: {
            const int e = in.ConsumeIntegralInRange(0, n_envs - 1);
            env.reset_single(e);
            reference.reset_single(e);
            check_agreement(env, reference, "reset_single");
            // All agents start at the same position, so their four 7 x 7 windows coincide and
            // reveal 49 cells, not 196.
            check(env.unexplored_counts[e] == scoutgrid::UNEXPLORED_AT_RESET - 49 &&
                      env.done_flags[e] == 0,
                  "a reset reveals the start window and clears the flag", e);
            break;
        }
        case 8:
            if (in.ConsumeBool()) {
                env.reset();
                reference.reset();
                check_agreement(env, reference, "reset");
            } else {
                env.sync_termination();
                reference.sync_termination();
                check_agreement(env, reference, "sync_termination");
            }
            break;
        case 9: {
            // An episode near its end, or finished: the counts the calls can produce lie between
            // -195 (one step's reveals past zero) and the suspended 1000000.
            const int e = in.ConsumeIntegralInRange(0, n_envs - 1);
            // Flag and count are drawn independently and each is stored on both sides. The lower
            // bound is a count of 1 less four separate windows of 49 cells: 1 - 196 = -195.
            env.done_flags[e] = reference.done_flags[e] = in.ConsumeBool() ? 1 : 0;
            env.unexplored_counts[e] = reference.unexplored_counts[e] =
                in.ConsumeBool() ? scoutgrid::UNEXPLORED_SUSPENDED
                                 : in.ConsumeIntegralInRange(-195, 60);
            break;
        }
        default:
            env.reset_automatically = reference.reset_automatically = in.ConsumeBool();
            // The penalty may be NaN or infinite, which is why check_step asks for a finite one
            // before it expects finite rewards.
            env.death_penalty = reference.death_penalty = consume_float(in);
            break;
        }
    }
    return 0;
}
