// Times the core without Python: the step against the floor kernel run side by side, the reset,
// the attraction features and the cost of subnormal traces. Prints one JSON object; bench/run.py
// drives it and turns the figures into the table.
//
//   scoutgrid_core_bench step      --sizes 16,256 --threads 1,2 --seconds 2
//   scoutgrid_core_bench reset     --sizes 4096   --threads 1,2 --seconds 1
//   scoutgrid_core_bench features  --sizes 4096   --threads 1,2 --seconds 0.2
//   scoutgrid_core_bench subnormal --sizes 256    --threads 1   --seconds 1
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compute_floor_paths.hpp"
#include "bench/floor_step.hpp"
#include "bench/interleaved_timing.hpp"
#include "bench/json_out.hpp"
#include "env/actions_view.hpp"
#include "env/batched_environment.hpp"
#include "env/cell_index.hpp"
#include "env/instruction_sets.hpp"
#include "env/parallel_envs.hpp"

namespace sb = scoutgrid::bench;
using scoutgrid::ActionsView;
using scoutgrid::BatchedEnvironmentGlobal;
using scoutgrid::NUM_AGENTS;

namespace {

constexpr int REPETITIONS = 7;
constexpr std::int32_t SEED = 12345;
// Steps from a reset to the "played" state of the feature benchmark.
constexpr int PLAYED_STEPS = 32;
constexpr float NORMAL_TRACE = 0.5f;
// Subnormal (below 2^-126) and at least 2^-149 / 0.99^1000, so it stays subnormal and non-zero
// until the traces are filled again.
constexpr float SUBNORMAL_TRACE = 1e-39f;
constexpr std::int64_t SUBNORMAL_STEPS_PER_FILL = 1000;
// Steps of every agent alive before the step is timed, so the agents have spread out.
constexpr int WARM_UP_STEPS = 16;

struct Options {
    std::string mode;
    std::vector<int> sizes;
    std::vector<int> threads;
    double seconds = 1.0;
};

std::vector<int> parse_list(const std::string &text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        out.push_back(std::stoi(item));
    }
    return out;
}

Options parse(int argc, char **argv) {
    if (argc < 2) {
        throw std::invalid_argument("usage: scoutgrid_core_bench MODE [--sizes ..] [--threads ..] "
                                    "[--seconds S]");
    }
    Options o;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--sizes") {
            o.sizes = parse_list(argv[i + 1]);
        } else if (key == "--threads") {
            o.threads = parse_list(argv[i + 1]);
        } else if (key == "--seconds") {
            o.seconds = std::stod(argv[i + 1]);
        } else {
            throw std::invalid_argument("unknown option " + key);
        }
    }
    return o;
}

// One (n, 8) array of actions in [-1, 1), which the calling thread fills anew before a timed
// step, as a training loop would, so that the agents wander instead of marching to a wall.
struct Actions {
    explicit Actions(std::int32_t n) : n_envs(n), values(static_cast<std::size_t>(n) * 8) {
        refresh();
    }
    void refresh() {
        for (float &v : values) {
            // xorshift32: cheap enough to leave the timing alone, random enough for a walk.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v = static_cast<float>(state >> 8) * 0x1p-23f - 1.0f;
        }
    }
    ActionsView view() const {
        return ActionsView{reinterpret_cast<const char *>(values.data()), n_envs, 8,
                           8 * sizeof(float), sizeof(float)};
    }
    std::int32_t n_envs;
    std::vector<float> values;
    std::uint32_t state = SEED;
};

// An object with everything its step needs.
struct Stepper {
    explicit Stepper(std::int32_t n)
        : env(n, SEED, {}, {}, true, -20.0f),
          actions(n),
          rewards(static_cast<std::size_t>(n) * 4),
          dones(new bool[static_cast<std::size_t>(n)]) {}
    void step() { env.step(actions.view(), rewards.data(), dones.get()); }
    // What a training loop does between two steps: new actions, and here every agent alive.
    void prepare_step() {
        actions.refresh();
        revive();
    }
    // Random actions on the generated maps destroy an agent within a few steps, after which a
    // step has little left to do; bringing every agent back before each timed step makes every
    // step move, draw and reveal for all four, whatever the size of the batch. The same threads
    // as the step's own loop write the flags, so the step finds them in its caches as it would
    // find its own writes.
    void revive() {
        scoutgrid::for_each_env(env.n_envs, [this](std::int32_t e) {
            float *alive = env.state_view(e).agent_alive;
            std::fill(alive, alive + NUM_AGENTS, 1.0f);
        });
    }
    void fill_traces(float value) {
        for (std::int32_t e = 0; e < env.n_envs; ++e) {
            float *traces = env.state_view(e).agent_traces;
            std::fill(traces, traces + NUM_AGENTS * scoutgrid::FLAT_MAP_SIZE, value);
        }
    }
    BatchedEnvironmentGlobal env;
    Actions actions;
    std::vector<float> rewards;
    std::unique_ptr<bool[]> dones;
};

// A buffer of the same layout and size as an object's state, for the floor kernel.
struct FloorBuffer {
    explicit FloorBuffer(const BatchedEnvironmentGlobal &like)
        : n_envs(like.n_envs),
          states(like.states) {}
    void step() { sb::floor_step(states.data(), n_envs); }
    void step_for_each_env() { sb::floor_step_for_each_env(states.data(), n_envs); }
    void fill_traces(float value) {
        for (std::int32_t e = 0; e < n_envs; ++e) {
            float *traces = states.data() +
                            static_cast<std::ptrdiff_t>(e) * scoutgrid::STATE_STRIDE +
                            scoutgrid::AGENT_TRACES_OFFSET;
            std::fill(traces, traces + NUM_AGENTS * scoutgrid::FLAT_MAP_SIZE, value);
        }
    }
    std::int32_t n_envs;
    std::vector<float> states;
};

void write_case_header(sb::JsonWriter &out, int n, int threads) {
    out.number("n_envs", n);
    out.number("threads", threads);
}

// The step and the floor side by side, per size and thread count.
void bench_step(const Options &o, sb::JsonWriter &out) {
    out.open_list("cases");
    for (int n : o.sizes) {
        Stepper stepper(n);
        for (int i = 0; i < WARM_UP_STEPS; ++i) {
            stepper.prepare_step();
            stepper.step();
        }
        FloorBuffer floor(stepper.env);
        FloorBuffer env_floor(stepper.env);
        for (int t : o.threads) {
            omp_set_num_threads(t);
            const double units = n;
            const std::vector<sb::Kernel> kernels = {
                {[&] { floor.step(); }, units},
                {[&] { stepper.step(); }, units, [&] { stepper.prepare_step(); }, 1},
                {[&] { env_floor.step_for_each_env(); }, units},
            };
            const auto s = sb::time_interleaved(kernels, o.seconds, REPETITIONS);
            out.open();
            write_case_header(out, n, t);
            out.number("step_threads", scoutgrid::threads_for(n));
            out.series("floor_ns", s[0].ns_per_unit);
            out.series("step_ns", s[1].ns_per_unit);
            out.series("env_floor_ns", s[2].ns_per_unit);
            out.series("ratio", sb::ratios(s[1], s[0]));
            out.series("env_ratio", sb::ratios(s[1], s[2]));
            out.close();
        }
    }
    out.close_list();
}

void bench_reset(const Options &o, sb::JsonWriter &out) {
    out.open_list("cases");
    for (int n : o.sizes) {
        BatchedEnvironmentGlobal env(n, SEED, {}, {}, true, -20.0f);
        for (int t : o.threads) {
            omp_set_num_threads(t);
            const auto s =
                sb::time_interleaved({{[&] { env.reset(); }, double(n)}}, o.seconds, REPETITIONS);
            out.open();
            write_case_header(out, n, t);
            out.series("reset_ns", s[0].ns_per_unit);
            out.close();
        }
    }
    out.close_list();
}

scoutgrid::InstructionSet widest_instruction_set() {
    scoutgrid::InstructionSet widest = scoutgrid::InstructionSet::BASELINE;
    for (scoutgrid::InstructionSet set : scoutgrid::ALL_INSTRUCTION_SETS) {
        widest = scoutgrid::cpu_supports(set) ? set : widest;
    }
    return widest;
}

// The compute floor of the whole-map features over every environment's positions, in the same
// parallel loop as the features.
void run_floor(sb::ComputeFloor floor, BatchedEnvironmentGlobal &env, std::vector<float> &out) {
    scoutgrid::for_each_env(env.n_envs, [&](std::int32_t e) {
        const scoutgrid::AgentAttractions a = floor(env.state_view(e).agent_positions);
        std::memcpy(out.data() + static_cast<std::size_t>(e) * NUM_AGENTS * 2, &a, sizeof a);
    });
}

// The memory floor of the local features that read each agent's own trace: the cache lines of
// every agent's 7 x 7 window of its own trace plane, the first and last cell of each of its rows
// loaded and their bits combined, in the same parallel loop.
void run_window_floor(BatchedEnvironmentGlobal &env, std::vector<float> &out) {
    scoutgrid::for_each_env(env.n_envs, [&](std::int32_t e) {
        const scoutgrid::EnvStateView view = env.state_view(e);
        for (int k = 0; k < NUM_AGENTS; ++k) {
            const float *position = view.agent_positions + 2 * k;
            const scoutgrid::Window w = scoutgrid::window_around(position[0], position[1]);
            const float *plane = view.agent_traces + k * scoutgrid::FLAT_MAP_SIZE;
            std::uint32_t bits = 0;
            for (int x = w.row_begin; x < w.row_end && w.col_end > w.col_begin; ++x) {
                std::uint32_t first;
                std::uint32_t last;
                std::memcpy(&first, plane + x * scoutgrid::MAP_SIDE + w.col_begin, sizeof first);
                std::memcpy(&last, plane + x * scoutgrid::MAP_SIDE + w.col_end - 1, sizeof last);
                bits |= first | last;
            }
            std::memcpy(&out[static_cast<std::size_t>(e) * NUM_AGENTS * 2 + 2 * k], &bits,
                        sizeof bits);
        }
    });
}

// Every feature type, whole map and local, on a freshly reset state and on one played for a few
// steps (agents spread out, traces and explored cells), in ns per agent. The whole-map features
// run side by side with two compute floors: the one of the path in use and the widest one; the
// local ones beside the floor of reading each agent's window of its own trace.
void bench_features(const Options &o, sb::JsonWriter &out) {
    constexpr int FEATURE_TYPES = 17;
    const std::array<bool, NUM_AGENTS> all{true, true, true, true};
    const sb::ComputeFloor floors[2] = {sb::compute_floor(scoutgrid::active_instruction_set()),
                                        sb::compute_floor(widest_instruction_set())};
    const char *floor_names[2] = {"floor_path_ns_per_agent", "floor_widest_ns_per_agent"};
    out.open_list("cases");
    for (int n : o.sizes) {
        Stepper fresh(n);
        Stepper played(n);
        for (int i = 0; i < PLAYED_STEPS; ++i) {
            played.actions.refresh();
            played.step();
        }
        std::vector<float> result(static_cast<std::size_t>(n) * NUM_AGENTS * 2);
        for (int t : o.threads) {
            omp_set_num_threads(t);
            for (const auto &[state_name, stepper] :
                 {std::pair<const char *, Stepper *>{"fresh", &fresh}, {"played", &played}}) {
                for (int local = 0; local <= 1; ++local) {
                    std::vector<sb::Kernel> kernels;
                    for (int f = 0; f < FEATURE_TYPES; ++f) {
                        BatchedEnvironmentGlobal *env = &stepper->env;
                        const auto call = [=, &result] {
                            env->gravity_attractions(all, f, 2, false, local != 0, result.data());
                        };
                        kernels.push_back({call, double(n) * NUM_AGENTS});
                    }
                    for (int which = 0; which < 2 && local == 0; ++which) {
                        BatchedEnvironmentGlobal *env = &stepper->env;
                        const sb::ComputeFloor floor = floors[which];
                        kernels.push_back({[=, &result] { run_floor(floor, *env, result); },
                                           double(n) * NUM_AGENTS});
                    }
                    if (local != 0) {
                        BatchedEnvironmentGlobal *env = &stepper->env;
                        kernels.push_back({[=, &result] { run_window_floor(*env, result); },
                                           double(n) * NUM_AGENTS});
                    }
                    const auto s = sb::time_interleaved(
                        kernels, o.seconds * static_cast<double>(kernels.size()), REPETITIONS);
                    for (int f = 0; f < FEATURE_TYPES; ++f) {
                        out.open();
                        write_case_header(out, n, t);
                        out.text("state", state_name);
                        out.number("local", local);
                        out.number("feature_type", f);
                        out.series("ns_per_agent", s[f].ns_per_unit);
                        for (int which = 0; which < 2 && local == 0; ++which) {
                            const sb::Samples &floor = s[FEATURE_TYPES + which];
                            out.series(floor_names[which], floor.ns_per_unit);
                            out.series(which == 0 ? "ratio_to_path_floor" : "ratio_to_widest_floor",
                                       sb::ratios(s[f], floor));
                        }
                        if (local != 0) {
                            out.series("window_floor_ns_per_agent", s[FEATURE_TYPES].ns_per_unit);
                        }
                        out.close();
                    }
                }
            }
        }
    }
    out.close_list();
}

// The step and the floor with every trace cell normal and with every one subnormal (except the
// windows the step stamps anew), on one thread.
void bench_subnormal(const Options &o, sb::JsonWriter &out) {
    out.open_list("cases");
    for (int n : o.sizes) {
        Stepper normal(n);
        Stepper subnormal(n);
        FloorBuffer floor_normal(normal.env);
        FloorBuffer floor_subnormal(normal.env);
        for (int t : o.threads) {
            omp_set_num_threads(t);
            const double units = n;
            const std::vector<sb::Kernel> kernels = {
                {[&] { normal.step(); }, units, [&] { normal.fill_traces(NORMAL_TRACE); },
                 SUBNORMAL_STEPS_PER_FILL},
                {[&] { subnormal.step(); }, units, [&] { subnormal.fill_traces(SUBNORMAL_TRACE); },
                 SUBNORMAL_STEPS_PER_FILL},
                {[&] { floor_normal.step(); }, units,
                 [&] { floor_normal.fill_traces(NORMAL_TRACE); }, SUBNORMAL_STEPS_PER_FILL},
                {[&] { floor_subnormal.step(); }, units,
                 [&] { floor_subnormal.fill_traces(SUBNORMAL_TRACE); }, SUBNORMAL_STEPS_PER_FILL},
            };
            const auto s = sb::time_interleaved(kernels, o.seconds, REPETITIONS);
            out.open();
            write_case_header(out, n, t);
            out.series("step_normal_ns", s[0].ns_per_unit);
            out.series("step_subnormal_ns", s[1].ns_per_unit);
            out.series("floor_normal_ns", s[2].ns_per_unit);
            out.series("floor_subnormal_ns", s[3].ns_per_unit);
            out.series("step_ratio", sb::ratios(s[1], s[0]));
            out.series("floor_ratio", sb::ratios(s[3], s[2]));
            out.close();
        }
    }
    out.close_list();
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Options o = parse(argc, argv);
        sb::JsonWriter out;
        out.open();
        out.text("mode", o.mode);
        out.number("procs", omp_get_num_procs());
        out.text("isa", scoutgrid::instruction_set_name(scoutgrid::active_instruction_set()));
        out.text("widest_isa", scoutgrid::instruction_set_name(widest_instruction_set()));
        if (o.mode == "step") {
            bench_step(o, out);
        } else if (o.mode == "reset") {
            bench_reset(o, out);
        } else if (o.mode == "features") {
            bench_features(o, out);
        } else if (o.mode == "subnormal") {
            bench_subnormal(o, out);
        } else {
            throw std::invalid_argument("unknown mode " + o.mode);
        }
        out.close();
        out.finish();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scoutgrid_core_bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
