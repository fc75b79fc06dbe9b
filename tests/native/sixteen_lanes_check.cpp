// Checks the kernels' 16-lane layout on any CPU: the kernel set of the AVX-512 path, compiled
// from its plain vector code instead of AVX-512 instructions (GCC and Clang split its 64-byte
// vectors into the ones the target has), against the baseline kernels on random states. The
// AVX-512 path itself runs only where the CPU has AVX-512 (tests/test_instruction_sets.py); this
// check covers its groups, blocks, windows and lists everywhere else.
//
// Usage: scoutgrid_sixteen_lanes_check. Exit status 0: agreement; 1: a difference (printed).

#include "env/attraction/attraction_kernel_dependencies.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// The kernels below take their plain branches, as on a CPU other than x86.
#undef __x86_64__
#undef __i386__

#define SCOUTGRID_LANES 16
#include "env/attraction/attraction_kernel_set.hpp"

namespace {

using namespace scoutgrid;

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

void expect_same(const AgentAttractions &wide, const AgentAttractions &base, const char *kernel,
                 int state, std::int32_t pow, bool local) {
    for (int k = 0; k < NUM_AGENTS; ++k) {
        if (!same(wide.of[k].c0, base.of[k].c0) || !same(wide.of[k].c1, base.of[k].c1)) {
            std::printf("DIFFERENCE in %s, state %d, pow %d, local %d, agent %d: 16 lanes (%.9g, "
                        "%.9g), baseline (%.9g, %.9g)\n",
                        kernel, state, pow, local, k, wide.of[k].c0, wide.of[k].c1, base.of[k].c0,
                        base.of[k].c1);
            std::exit(1);
        }
    }
}

// Planes and traces from nearly empty to nearly full, an explored mask as dense, agents on and
// off cells, inside and outside the map, a few NaNs and dead agents.
void random_state(std::mt19937 &rng, int state, float *block) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float density = (state % 10 + 0.5f) / 10.0f;
    for (int c = 0; c < STATE_STRIDE; ++c) {
        block[c] = unit(rng) < density ? unit(rng) * 2.0f - 0.5f : 0.0f;
        if (c >= EXPLORED_MASK_OFFSET && c < AGENT_POSITIONS_OFFSET) {
            block[c] = unit(rng) < density ? 0.0f : 1.0f;
        }
        if (state % 13 == 7 && unit(rng) < 0.005f) {
            block[c] = NAN;
        }
    }
    for (int k = 0; k < 2 * NUM_AGENTS; ++k) {
        const float p = unit(rng) * 40.0f - 4.0f;
        block[AGENT_POSITIONS_OFFSET + k] = state % 3 == 0 ? std::floor(p) : p;
    }
    for (int k = 0; k < NUM_AGENTS; ++k) {
        block[AGENT_ALIVE_OFFSET + k] = unit(rng) < 0.7f ? 1.0f : 0.0f;
    }
}

}  // namespace

int main() {
    const AttractionKernels &wide = KERNEL_SET;
    const AttractionKernels &base = BASELINE_ATTRACTION_KERNELS;
    std::mt19937 rng(3);
    std::vector<float> block(STATE_STRIDE);
    constexpr int STATES = 300;
    for (int state = 0; state < STATES; ++state) {
        random_state(rng, state, block.data());
        const EnvStateView view = make_state_view(block.data());
        const float *const shared[NUM_AGENTS] = {view.true_map, view.true_map, view.true_map,
                                                 view.true_map};
        const float *const explored[NUM_AGENTS] = {view.explored_mask, view.explored_mask,
                                                   view.explored_mask, view.explored_mask};
        const float *const own[NUM_AGENTS] = {view.agent_traces, view.agent_traces + FLAT_MAP_SIZE,
                                              view.agent_traces + 2 * FLAT_MAP_SIZE,
                                              view.agent_traces + 3 * FLAT_MAP_SIZE};
        for (const std::int32_t pow : {-1, 0, 1, 2, 3, 200}) {
            for (const bool local : {false, true}) {
                for (const bool invert : {false, true}) {
                    for (const auto *planes : {shared, explored, own}) {
                        const bool own_planes = planes == own;
                        expect_same(wide.planes(planes, own_planes, view.agent_positions, pow,
                                                invert, local),
                                    base.planes(planes, own_planes, view.agent_positions, pow,
                                                invert, local),
                                    own_planes ? "own planes" : "a plane", state, pow, local);
                    }
                }
                expect_same(wide.walls(view.agent_positions, pow, local),
                            base.walls(view.agent_positions, pow, local), "walls", state, pow,
                            local);
                expect_same(wide.agents(view, pow, local), base.agents(view, pow, local), "agents",
                            state, pow, local);
                expect_same(wide.frontier(view, pow, local), base.frontier(view, pow, local),
                            "frontier", state, pow, local);
            }
        }
    }
    std::printf("the 16-lane kernels agree with the baseline kernels on %d states\n", STATES);
    return 0;
}
