// Checks the core against the plain reference, bit for bit, on one batch path: serial (too few
// environments for two threads), parallel (several threads, no read-ahead), read-ahead (enough
// environments per thread to fetch ahead). The batch size follows from the core's own thresholds
// and the default number of threads (OMP_NUM_THREADS). Both sides get the same calls and the same
// writes of odd values into the state (NaN of several payloads, infinities, huge and far-off
// positions, odd alive and explored values, subnormal traces), steps with completions held and
// reset, and every feature type, local or not, over several pow values, masks and
// normalisation; after every call all states, outputs, flags, counts and generators must agree.
//
// Usage: scoutgrid_reference_check serial|parallel|read-ahead
// Exit status 0: agreement; 1: a difference (printed); 2: misuse; 77: the path cannot be reached
// with this many threads.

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
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/constants.hpp"
#include "env/parallel_envs.hpp"
#include "env/read_ahead.hpp"
#include "env/reference/reference_environment.hpp"
#include "tests/native/agreement.hpp"

namespace {

using scoutgrid::BatchedEnvironmentGlobal;
using scoutgrid::FLAT_MAP_SIZE;
using scoutgrid::NUM_AGENTS;
using scoutgrid::STATE_STRIDE;
using scoutgrid::reference::ReferenceEnvironments;
namespace agreement = scoutgrid::agreement;

int default_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

struct Batch {
    std::int32_t n_envs;
    int threads;
    bool read_ahead;
};

// The batch that reaches a path with this many threads; one thread more than a multiple, so
// that the static schedule splits it unevenly. n_envs 0 when the path cannot be reached.
Batch batch_for(const std::string &path, int threads) {
    if (path == "serial") {
        return {2 * scoutgrid::MIN_ENVS_PER_THREAD - 1, 1, false};
    }
    if (path == "parallel") {
        return {threads < 2 ? 0 : scoutgrid::MIN_ENVS_PER_THREAD * threads + threads - 1, threads,
                false};
    }
    if (path == "read-ahead") {
        return {scoutgrid::READ_AHEAD_MIN_ENVS_PER_THREAD * threads + threads - 1, threads, true};
    }
    return {-1, 0, false};
}

// How much a configuration covers: every feature type each round that features run, over pow
// values by kind of target range, each with normalisation where pow is at most 2 and with a
// partial and an empty mask. Small batches take the full set of pow values; the parallel path
// one pow of each form of the distance rule (chained for 0 and 3); reading ahead serves the local
// features only, so the read-ahead path takes the whole-map ones at the default pow alone.
struct Sweep {
    std::vector<std::int32_t> whole_map_pows;
    bool whole_map_variants;
    std::vector<std::int32_t> local_pows;
    int rounds;
};

// One round of steps and resets, without features.
const Sweep RESET_AND_STEP = {{}, false, {}, 1};

Sweep sweep_for(const std::string &path) {
    if (path == "serial") {
        return {{INT_MIN, -1, 0, 1, 2, 3, 5}, true, {INT_MIN, -1, 0, 1, 2, 3, 5, 200}, 6};
    }
    if (path == "parallel") {
        return {{0, 1, 2, 3}, true, {-1, 0, 1, 2, 3, 200}, 2};
    }
    return {{2}, false, {-1, 0, 1, 2, 3, 200}, 2};
}

float bits_float(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

const std::vector<float> &odd_values() {
    static const std::vector<float> values = {bits_float(0x7fc00000u),
                                              bits_float(0xffc00000u),
                                              bits_float(0x7fc12345u),
                                              bits_float(0x7f800001u),
                                              INFINITY,
                                              -INFINITY,
                                              1e30f,
                                              -1e30f,
                                              -0.0f,
                                              0.0f,
                                              31.99f,
                                              32.0f,
                                              1024.0f,
                                              1025.0f,
                                              -1025.0f,
                                              5e9f,
                                              -2147483904.0f,
                                              1e-45f,
                                              1.17549435e-38f,
                                              0.5f,
                                              1.25f,
                                              2.0f,
                                              -1.0f,
                                              16.0f};
    return values;
}

class Inputs {
public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}
    float uniform(float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(rng_);
    }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int one_in) { return below(one_in) == 0; }
    float odd() { return odd_values()[static_cast<std::size_t>(below(int(odd_values().size())))]; }
    float raw() { return bits_float(static_cast<std::uint32_t>(rng_())); }
    float coordinate() { return chance(5) ? odd() : uniform(-3.0f, 35.0f); }

private:
    std::mt19937_64 rng_;
};

// Odd values written into one state block, the same on both sides.
void write_hostile(Inputs &in, float *block) {
    using namespace scoutgrid;
    float *positions = block + AGENT_POSITIONS_OFFSET;
    if (in.chance(3)) {
        // Agents on cells an even number of rows and columns apart, or on one spot: many cells
        // lie at equal distance from two of them, and some agents at none from each other.
        const float x = static_cast<float>(2 + in.below(28));
        const float y = static_cast<float>(2 + in.below(28));
        for (int k = 0; k < NUM_AGENTS; ++k) {
            positions[2 * k] = x + static_cast<float>(2 * in.below(3) - 2);
            positions[2 * k + 1] = y + static_cast<float>(2 * in.below(3) - 2);
        }
    } else {
        for (int k = 0; k < 2 * NUM_AGENTS; ++k) {
            positions[k] = in.coordinate();
        }
    }
    static constexpr float ALIVE[] = {1.0f, 0.0f, 0.5f, 0.49999997f, NAN, -1.0f, 2.0f};
    for (int k = 0; k < NUM_AGENTS; ++k) {
        block[AGENT_ALIVE_OFFSET + k] = ALIVE[in.below(7)];
    }
    if (in.chance(3)) {
        for (int c = 0; c < FLAT_MAP_SIZE; ++c) {
            block[TRUE_MAP_OFFSET + c] = in.uniform(-1.5f, 2.0f);
        }
    }
    static constexpr float EXPLORED[] = {0.0f, 0.5f, 0.50000006f, 1.0f, NAN, -1.0f};
    static constexpr int PLANES[] = {EXPECTED_MAP_OFFSET, TRUE_MAP_OFFSET, OBSERVED_MAP_OFFSET};
    for (int i = 0; i < 40; ++i) {
        block[PLANES[in.below(3)] + in.below(FLAT_MAP_SIZE)] = in.chance(2) ? in.odd() : in.raw();
        block[EXPLORED_MASK_OFFSET + in.below(FLAT_MAP_SIZE)] = EXPLORED[in.below(6)];
        const float trace = in.chance(2) ? in.uniform(-1.0f, 1.0f) * 1e-38f : in.odd();
        block[AGENT_TRACES_OFFSET + in.below(NUM_AGENTS * FLAT_MAP_SIZE)] = trace;
    }
    for (int i = 0; i < 4; ++i) {
        block[in.below(STATE_STRIDE)] = in.raw();
    }
}

struct Files {
    std::vector<std::string> true_maps;
    std::vector<std::string> expected_maps;
};

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Map files of every kind a reset meets: whole, short, empty, of an odd length, longer than a
// plane, missing; one whole map holds hazards, negative speeds and non-finite values.
Files write_map_files(const std::string &folder, Inputs &in) {
    const auto plane_bytes = [&](std::size_t count, bool hostile) {
        std::vector<unsigned char> bytes(count);
        for (std::size_t i = 0; i < count; i += 4) {
            const float v = hostile && in.chance(8) ? in.odd() : in.uniform(-0.5f, 1.4f);
            std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(4, count - i));
        }
        return bytes;
    };
    Files files;
    const auto add = [&](std::vector<std::string> &list, const std::string &name, std::size_t count,
                         bool hostile) {
        list.push_back(folder + "/" + name);
        write_file(list.back(), plane_bytes(count, hostile));
    };
    add(files.true_maps, "true.bin", 4096, false);
    add(files.true_maps, "hostile.bin", 4096, true);
    add(files.true_maps, "short.bin", 100, false);
    add(files.true_maps, "empty.bin", 0, false);
    add(files.true_maps, "odd.bin", 1199, false);
    files.true_maps.push_back(folder + "/missing.bin");
    add(files.true_maps, "long.bin", 5000, false);
    add(files.expected_maps, "expected.bin", 4096, false);
    add(files.expected_maps, "expected-short.bin", 302, false);
    files.expected_maps.push_back(folder + "/missing.bin");
    return files;
}

struct Pair {
    BatchedEnvironmentGlobal core;
    ReferenceEnvironments reference;
};

[[noreturn]] void report(const std::string &context, const std::string &difference) {
    std::printf("DIFFERENCE after %s: %s\n", context.c_str(), difference.c_str());
    std::exit(1);
}

void expect_agreement(const Pair &p, const std::string &context) {
    std::string difference = agreement::environments_difference(p.core, p.reference);
    if (difference.empty()) {
        difference = agreement::generators_difference(p.core, p.reference);
    }
    if (!difference.empty()) {
        report(context, difference);
    }
}

void step_both(Pair &p, Inputs &in, const std::string &context) {
    const std::int32_t n = p.core.n_envs;
    const auto rows = static_cast<std::size_t>(n);
    std::vector<float> actions(rows * 8);
    for (float &a : actions) {
        a = in.chance(12) ? in.odd() : in.uniform(-3.0f, 3.0f);
    }
    const scoutgrid::ActionsView view{reinterpret_cast<const char *>(actions.data()), n, 8,
                                      8 * sizeof(float), sizeof(float)};
    std::vector<float> core_rewards(rows * NUM_AGENTS, -7.0f);
    std::vector<float> reference_rewards(rows * NUM_AGENTS, -9.0f);
    std::unique_ptr<bool[]> core_dones(new bool[rows]());
    std::unique_ptr<bool[]> reference_dones(new bool[rows]());
    p.core.step(view, core_rewards.data(), core_dones.get());
    p.reference.step(actions.data(), reference_rewards.data(), reference_dones.get());
    std::string difference =
        agreement::rewards_difference(core_rewards.data(), reference_rewards.data(), n);
    if (difference.empty()) {
        difference = agreement::dones_difference(core_dones.get(), reference_dones.get(), n);
    }
    if (!difference.empty()) {
        report(context, difference);
    }
    expect_agreement(p, context);
}

void features_both(Pair &p, const Sweep &sweep, const std::string &context) {
    const std::int32_t n = p.core.n_envs;
    const std::size_t size = static_cast<std::size_t>(n) * NUM_AGENTS * 2;
    std::vector<float> core_out(size);
    std::vector<float> reference_out(size);
    const std::array<bool, NUM_AGENTS> all = {true, true, true, true};
    const std::array<bool, NUM_AGENTS> some = {true, false, true, true};
    const std::array<bool, NUM_AGENTS> none = {false, false, false, false};
    const auto compare = [&](const std::array<bool, NUM_AGENTS> &mask, int feature,
                             std::int32_t pow, bool normalize, bool local) {
        std::fill(core_out.begin(), core_out.end(), -7.0f);
        std::fill(reference_out.begin(), reference_out.end(), -9.0f);
        p.core.gravity_attractions(mask, feature, pow, normalize, local, core_out.data());
        p.reference.gravity_attractions(mask, feature, pow, normalize, local, reference_out.data());
        const std::string difference =
            agreement::attractions_difference(core_out.data(), reference_out.data(), n);
        if (!difference.empty()) {
            char call[160];
            std::snprintf(call, sizeof call,
                          "features (feature_type %d, pow %d, normalize %d, local %d, mask "
                          "%d%d%d%d)",
                          feature, pow, normalize, local, mask[0], mask[1], mask[2], mask[3]);
            report(context + ", " + call, difference);
        }
    };
    for (int feature = -1; feature <= 17; ++feature) {
        for (const bool local : {false, true}) {
            const std::vector<std::int32_t> &pows = local ? sweep.local_pows : sweep.whole_map_pows;
            const bool variants = local || sweep.whole_map_variants;
            for (const std::int32_t pow : pows) {
                compare(all, feature, pow, false, local);
                if (variants && pow <= 2) {
                    compare(all, feature, pow, true, local);
                }
            }
            if (variants && !pows.empty()) {
                compare(some, feature, 2, true, local);
                compare(none, feature, 2, false, local);
            }
        }
    }
    expect_agreement(p, context + ", features");
}

// One object on each side, driven through rounds of hostile writes, steps, completions held and
// reset, and features.
void check_configuration(const std::string &name, std::int32_t n, std::int32_t seed,
                         const Files &files, const Sweep &sweep, Inputs &in) {
    Pair p{BatchedEnvironmentGlobal(n, seed, files.true_maps, files.expected_maps, true, -20.0f),
           ReferenceEnvironments(n, seed, files.true_maps, files.expected_maps, true, -20.0f)};
    expect_agreement(p, name + ": construction");
    for (int round = 0; round < sweep.rounds; ++round) {
        const std::string context = name + ": round " + std::to_string(round);
        // A third of the environments hostile; a few near their end or finished.
        for (std::int32_t e = 0; e < n; ++e) {
            if (in.chance(3)) {
                write_hostile(in, p.core.state_block(e));
                std::memcpy(p.reference.state_block(e), p.core.state_block(e),
                            scoutgrid::STATE_BLOCK_BYTES);
            }
            if (in.chance(5)) {
                const std::int32_t count = in.below(40) - 10;
                p.core.unexplored_counts[e] = p.reference.unexplored_counts[e] = count;
            }
            if (in.chance(9)) {
                p.core.done_flags[e] = p.reference.done_flags[e] = 1;
            }
        }
        p.core.reset_automatically = p.reference.reset_automatically = round % 3 != 1;
        p.core.death_penalty = p.reference.death_penalty = round == 2 ? NAN : -2.5f * round;
        for (int s = 0; s < 3; ++s) {
            step_both(p, in, context + ", step " + std::to_string(s));
        }
        features_both(p, sweep, context);
        switch (sweep.rounds == 1 ? 2 : round % 4) {
        case 0: {
            const std::int32_t e = in.below(n);
            p.core.reset_single(e);
            p.reference.reset_single(e);
            expect_agreement(p, context + ", reset_single(" + std::to_string(e) + ")");
            break;
        }
        case 1:
            p.core.sync_termination();
            p.reference.sync_termination();
            expect_agreement(p, context + ", sync_termination");
            break;
        case 2:
            p.core.reset();
            p.reference.reset();
            expect_agreement(p, context + ", reset");
            break;
        default:
            break;
        }
        step_both(p, in, context + ", last step");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s serial|parallel|read-ahead\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int threads = default_threads();
    const Batch batch = batch_for(path, threads);
    if (batch.n_envs < 0) {
        std::fprintf(stderr, "unknown path %s\n", path.c_str());
        return 2;
    }
    if (batch.n_envs == 0) {
        std::printf("the %s path needs two threads or more; %d available\n", path.c_str(), threads);
        return 77;
    }
    // The batch must reach the path it is named for, whatever the thresholds have become.
    const int used = scoutgrid::threads_for(batch.n_envs);
    const bool reads_ahead = scoutgrid::worth_reading_ahead(batch.n_envs);
    if (used != batch.threads || reads_ahead != batch.read_ahead) {
        std::printf("%d environments run on %d threads, reading ahead %d: not the %s path\n",
                    batch.n_envs, used, reads_ahead, path.c_str());
        return 1;
    }

    static char folder[] = "/tmp/scoutgrid-reference-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    Inputs in(0x5c0u + static_cast<std::uint64_t>(batch.n_envs));
    static Files files;
    files = write_map_files(folder, in);
    // Also when a difference ends the run.
    std::atexit([] {
        for (const std::string &file : files.true_maps) {
            std::remove(file.c_str());
        }
        for (const std::string &file : files.expected_maps) {
            std::remove(file.c_str());
        }
        rmdir(folder);
    });
    const Sweep sweep = sweep_for(path);
    check_configuration("map files", batch.n_envs, 2147483645, files, sweep, in);
    // Generated maps differ from map files in the reset alone.
    check_configuration("generated maps", batch.n_envs, -1, Files{}, RESET_AND_STEP, in);
    std::printf("%s path: %d environments on %d threads (reading ahead %d) agree with the "
                "reference\n",
                path.c_str(), batch.n_envs, used, reads_ahead);
    return 0;
}
