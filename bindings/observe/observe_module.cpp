/*
 * Checks the NumPy arguments of the observation functions and hands the kernel's parallel loops
 * bare pointers and 32-bit counts. Both build functions run through build_into, which checks the
 * inputs, asks a callback for the output rows, refuses overlaps and then starts the kernel; the
 * callback is the one place where the split and flat layouts differ. The three floor functions for
 * benchmarks follow the same pattern on their own arrays. Shapes, limits and overlaps are settled
 * before a loop starts, so a refused call leaves its arrays unwritten. The stepping functions and
 * EpisodeStarts are only bound here and do their own checks in observed_step.hpp.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/environment_caster.hpp"
#include "bindings/observe/array_checks.hpp"
#include "bindings/observe/observation_outputs.hpp"
#include "bindings/observe/observed_step.hpp"
#include "env/constants.hpp"
#include "env/observation_kernel.hpp"

namespace py = pybind11;
using scoutgrid_bindings::ANY_SIZE;
using scoutgrid_bindings::check_apart;
using scoutgrid_bindings::checked_float32;
using scoutgrid_bindings::CheckedArray;

namespace {

// Typed as an array extent, so it fits into shape lists and makes INT32_MAX / AGENTS a division in
// py::ssize_t: with four agents the limit is 536870911 worlds.
constexpr py::ssize_t AGENTS = scoutgrid::NUM_AGENTS;

// None selects every world; else an integer array of world indices, each below n_worlds.
std::optional<py::array_t<std::int64_t>> selected_worlds(const py::object &envs,
                                                         py::ssize_t n_worlds) {
    // No index array is built for None. build_into then passes a null index pointer and counts all
    // n_worlds as selected.
    if (envs.is_none()) {
        return std::nullopt;
    }
    // ensure returns a null array and clears the Python error when the conversion fails, so the
    // check below can raise its own message. Lists are accepted as well as arrays.
    const py::array given = py::array::ensure(envs);
    // The kind is tested before the cast to int64, because a forced cast would quietly turn 1.7
    // into 1. A bool mask has kind 'b' and is refused too, since its values would otherwise be
    // read as the indices 0 and 1. An empty Python list becomes float64 and is refused, while an
    // empty integer array passes.
    if (!given || (given.dtype().kind() != 'i' && given.dtype().kind() != 'u')) {
        throw py::type_error("envs must be None or an array of integer world indices, got " +
                             std::string(py::str(py::type::of(envs).attr("__name__"))) +
                             (given ? " of dtype " + std::string(py::str(given.dtype())) : ""));
    }
    if (given.ndim() != 1) {
        throw py::value_error("envs must be one-dimensional, got " + std::to_string(given.ndim()) +
                              " dimensions");
    }
    // C order makes the indices contiguous, so the loop below and the kernel can walk them through
    // a plain pointer. An array that is already contiguous int64 is used as it is, without a copy.
    auto worlds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!worlds) {
        throw py::error_already_set();
    }
    // An unsigned index past the signed range arrives negative and is refused with the others.
    const std::int64_t *index = worlds.data();
    // Negative indices do not count from the end as they do in NumPy: with n_worlds = 3, both -1
    // and 3 are refused. Duplicates pass, so envs = [2, 2] writes world 2 into rows 0 to 3 and
    // again into rows 4 to 7.
    for (py::ssize_t j = 0; j < worlds.size(); ++j) {
        if (index[j] < 0 || index[j] >= n_worlds) {
            throw py::index_error("envs[" + std::to_string(j) + "] = " + std::to_string(index[j]) +
                                  " is not a world index in [0, " + std::to_string(n_worlds) + ")");
        }
    }
    // An empty integer array comes back as a filled optional of size 0 and selects no world,
    // unlike the nullopt of None, which selects them all.
    return worlds;
}

// Writes the observations of the selected worlds into the rows that rows_of(n_selected x 4,
// written) checks and returns.
template <class RowsOf>
void build_into(const py::object &state, const py::object &frontier_pulls,
                const py::object &agent_pulls, const py::object &envs, RowsOf rows_of) {
    // The state comes first because its free leading extent defines n_worlds, against which the
    // pulls and the indices are checked.
    const CheckedArray checked_state =
        checked_float32(state, "state", {ANY_SIZE, scoutgrid::STATE_STRIDE}, false);
    const py::ssize_t n_worlds = checked_state.array.shape(0);
    // The batch carries the world count as int32, so this bound must hold before the narrowing
    // cast further down.
    if (n_worlds > INT32_MAX) {
        throw py::value_error("state holds more worlds than one call can build");
    }
    // The pulls need a row for every world of the state even when envs selects only a few.
    const CheckedArray frontier =
        checked_float32(frontier_pulls, "frontier_pulls", {n_worlds, AGENTS, 2}, false);
    const CheckedArray agents =
        checked_float32(agent_pulls, "agent_pulls", {n_worlds, AGENTS, 2}, false);
    const std::optional<py::array_t<std::int64_t>> worlds = selected_worlds(envs, n_worlds);
    // With duplicates in envs this can exceed n_worlds, so the bound on n_worlds does not cover it
    // and the selection needs a limit of its own.
    const py::ssize_t n_selected = worlds ? worlds->size() : n_worlds;
    // Dividing the limit avoids forming a product that might overflow. At the largest accepted
    // value, 536870911 worlds, the 2147483644 rows still fit in an int32.
    if (n_selected > INT32_MAX / AGENTS) {
        throw py::value_error("envs selects more worlds than one call can build");
    }
    std::vector<CheckedArray> written;
    // The callback checks the output arrays against the final row count, for example 12 rows for
    // three selected worlds, and appends each to `written` for the overlap check that follows. An
    // output it failed to append would escape that check.
    const scoutgrid::ObservationRows rows = rows_of(AGENTS * n_selected, written);
    // The kernel reads the state and the pulls while it writes rows, so a shared byte could change
    // the input of a row not yet built.
    for (const CheckedArray &out : written) {
        check_apart(out.span(), {checked_state.span(), frontier.span(), agents.span()});
    }

    // The fields are filled by position, and the two pull pointers have the same type: swapping
    // them would compile and give wrong observations.
    scoutgrid::build_observations(scoutgrid::ObservationBatch{
        static_cast<const float *>(checked_state.array.data()),
        static_cast<std::int32_t>(n_worlds),
        static_cast<const float *>(frontier.array.data()),
        static_cast<const float *>(agents.array.data()),
        worlds ? worlds->data() : nullptr,
        static_cast<std::int32_t>(n_selected),
        rows,
    });
}

void build_observations(const py::object &state, const py::object &frontier_pulls,
                        const py::object &agent_pulls, const py::object &grid,
                        const py::object &features, const py::object &envs) {
    // Capturing by reference is enough, since build_into calls the lambda before it returns and
    // does not keep it.
    build_into(state, frontier_pulls, agent_pulls, envs,
               [&](py::ssize_t entries, std::vector<CheckedArray> &written) {
                   // rows_apart also refuses a grid and features that overlap each other, which
                   // build_into does not test, as it compares outputs with inputs only.
                   return scoutgrid_bindings::rows_apart(grid, features, entries, written, "grid",
                                                         "features");
               });
}

void build_flat_observations(const py::object &state, const py::object &frontier_pulls,
                             const py::object &agent_pulls, const py::object &out,
                             const py::object &envs) {
    build_into(state, frontier_pulls, agent_pulls, envs,
               [&](py::ssize_t entries, std::vector<CheckedArray> &written) {
                   // One row is 11 features plus 3 x 11 x 11 = 363 grid values, 374 floats in all.
                   CheckedArray flat = checked_float32(
                       out, "out", {entries, scoutgrid::FLAT_OBSERVATION_FLOATS}, true);
                   // Registers the array with build_into, which compares what is in `written` with
                   // the inputs.
                   written.push_back(flat);
                   return scoutgrid::ObservationRows::flat(
                       static_cast<float *>(flat.array.mutable_data()));
               });
}

void copy_floor(const py::object &source, const py::object &destination) {
    const CheckedArray from = checked_float32(source, "source", {ANY_SIZE, ANY_SIZE}, false);
    // The source's extents become the required shape of the destination, so nothing is broadcast:
    // a (5, 7) source needs a (5, 7) destination.
    const std::vector<py::ssize_t> shape{from.array.shape(0), from.array.shape(1)};
    CheckedArray to = checked_float32(destination, "destination", shape, true);
    check_apart(to.span(), {from.span()});
    // Only the row count is narrowed to int32. The column count goes to copy_rows in its full
    // width and needs no such bound.
    if (shape[0] > INT32_MAX) {
        throw py::value_error("source has more rows than one call can copy");
    }
    scoutgrid::copy_rows(static_cast<const float *>(from.array.data()),
                         static_cast<float *>(to.array.mutable_data()),
                         static_cast<std::int32_t>(shape[0]), shape[1]);
}

void crop_read_floor(const py::object &state, const py::object &out) {
    const CheckedArray checked_state =
        checked_float32(state, "state", {ANY_SIZE, scoutgrid::STATE_STRIDE}, false);
    const py::ssize_t n_worlds = checked_state.array.shape(0);
    // The bound is on agents, not worlds, because `out` holds one value per agent. It comes before
    // AGENTS * n_worlds is formed for the shape below.
    if (n_worlds > INT32_MAX / AGENTS) {
        throw py::value_error("state holds more worlds than one call can read");
    }
    CheckedArray to = checked_float32(out, "out", {AGENTS * n_worlds}, true);
    check_apart(to.span(), {checked_state.span()});
    scoutgrid::crop_read_floor(static_cast<const float *>(checked_state.array.data()),
                               static_cast<std::int32_t>(n_worlds),
                               static_cast<float *>(to.array.mutable_data()));
}

void step_traffic_floor(const py::object &state, const py::object &out) {
    // Unlike in the other functions, the state must be writable here, because the kernel changes
    // it in place through mutable_data.
    CheckedArray checked_state =
        checked_float32(state, "state", {ANY_SIZE, scoutgrid::STATE_STRIDE}, true);
    const py::ssize_t n_worlds = checked_state.array.shape(0);
    if (n_worlds > INT32_MAX / AGENTS) {
        throw py::value_error("state holds more worlds than one call can read");
    }
    CheckedArray to =
        checked_float32(out, "out", {AGENTS * n_worlds, scoutgrid::FLAT_OBSERVATION_FLOATS}, true);
    // Both arrays are written, so a shared byte would let the state's rewrite and the filling of
    // the rows overwrite each other.
    check_apart(to.span(), {checked_state.span()});
    scoutgrid::step_traffic_floor(static_cast<float *>(checked_state.array.mutable_data()),
                                  static_cast<std::int32_t>(n_worlds),
                                  static_cast<float *>(to.array.mutable_data()));
}

}  // namespace

// Like the core's members, both functions hold the GIL throughout: the loop never calls Python.
PYBIND11_MODULE(_observe, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "The observation kernel: every agent's grid crops and features, read from the state "
              "buffer in place.";
    m.def("build_observations", &build_observations, py::arg("state"), py::arg("frontier_pulls"),
          py::arg("agent_pulls"), py::arg("grid"), py::arg("features"),
          py::arg("envs") = py::none(),
          "Writes the observation of every agent of every world, or of the worlds `envs`, into\n"
          "`grid` (4 m, 3, 11, 11) and `features` (4 m, 11); row 4 j + k is agent k of world\n"
          "j (of world envs[j]). `state` is the (n, 8204) buffer of get_state(), the pulls the\n"
          "(n, 4, 2) arrays of get_gravity_attractions; all float32 in C order.");
    m.def("build_flat_observations", &build_flat_observations, py::arg("state"),
          py::arg("frontier_pulls"), py::arg("agent_pulls"), py::arg("out"),
          py::arg("envs") = py::none(),
          "build_observations into one flat (4 m, 374) array: row 4 j + k holds the 11 features\n"
          "and then the 3 x 11 x 11 grid in C order of agent k of world j (of world envs[j]).");
    // Registered before step_and_observe so that the signature pybind11 generates for that
    // function can show the Python name of this class. The arguments are checked once, in the
    // constructor, so one object can serve many steps.
    py::class_<scoutgrid_bindings::EpisodeStartsSettings>(
        m, "EpisodeStarts",
        "How the worlds that step_and_observe skips start their next episode in the same pass:\n"
        "`seed` (an integer at least 0) and `first_world` (the index in the whole batch of the\n"
        "env's world 0) key the maps as draw_episode_maps does, `family` and `params` are those\n"
        "of scoutgrid.maps, or None for the map each world's reset gives it.")
        .def(py::init<const py::object &, std::int64_t, const py::object &, const py::object &>(),
             py::arg("seed"), py::arg("first_world"), py::arg("family") = py::none(),
             py::arg("params") = py::none());
    // The py::arg entries follow the order of the C++ parameters. pybind11 passes None for
    // `starts` as a null pointer, which step_and_observe takes as no restarts; a real object also
    // requires `skipped` and `episodes`, or a ValueError is raised.
    m.def("step_and_observe", &scoutgrid_bindings::step_and_observe, py::arg("env"),
          py::arg("actions"), py::arg("episode_steps"), py::arg("hazard_draws"),
          py::arg("max_episode_steps"), py::arg("observation"), py::arg("skipped") = py::none(),
          py::arg("starts") = nullptr, py::arg("episodes") = py::none(),
          py::arg("returns") = py::none(),
          "Steps every world of `env` by the (4 n, 2) float32 `actions` (finite, else a\n"
          "ValueError names the first entry that is not, before any world steps) and writes\n"
          "every agent's observation into `observation` (a dict of 'grid' and 'features' or\n"
          "one (4 n, 374) array), each world in one pass of one parallel loop. Adds 1 to each\n"
          "world's count in the (n,) int64 `episode_steps`, and to its count in the (n,) int64\n"
          "`hazard_draws` the draws its generator made. Returns (rewards, terminated, truncated, "
          "alive), one\n"
          "entry per agent, and ended, one per world: terminated when every cell is explored or\n"
          "all four agents are destroyed, truncated at `max_episode_steps`. The worlds the (n,)\n"
          "bool mask `skipped` selects are ignored: their agents are destroyed before the step,\n"
          "their entries are zero (no agent alive) and their observation rows are left as they\n"
          "are, for observe_worlds after their reset. With `starts` (an EpisodeStarts) they\n"
          "start their next episode in the same pass instead, as reset_worlds, draw_episode_maps\n"
          "and observe_worlds would after the step: each is reset, its map drawn, its count in\n"
          "the (n,) int64 `episodes` raised by one and in `episode_steps` set to 0, and its\n"
          "observation and alive flags are those of its new episode. With `returns`, the (4 n,)\n"
          "float64 episode returns, each entry's reward is added to it (a skipped world's start\n"
          "again from 0) and a sixth item follows: None when no episode ended, else the new\n"
          "(4 n,) arrays (return, length, explored, destroyed, entries) of the episodes that\n"
          "ended, each ended world's entries holding its returns, its count in\n"
          "`episode_steps`, the share of its cells explored and which agents were destroyed,\n"
          "with entries true, every other entry zero.");
    // For worlds skipped without `starts`, call reset_worlds first and this second, since it
    // observes the state as it stands. A mask with nothing set selects zero worlds.
    m.def("observe_worlds", &scoutgrid_bindings::observe_worlds, py::arg("env"), py::arg("worlds"),
          py::arg("observation"), py::arg("alive"),
          "Writes the observations and (4 n,) bool alive flags of the worlds the (n,) bool mask\n"
          "`worlds` selects into their own rows of `observation` and `alive`.");
    m.def("reset_worlds", &scoutgrid_bindings::reset_worlds, py::arg("env"), py::arg("worlds"),
          "reset_single of every world the (n,) bool mask `worlds` selects, in one parallel loop.");
    m.def("copy_floor", &copy_floor, py::arg("source"), py::arg("destination"),
          "Copies `source` into `destination` row by row in the kernel's parallel loop: the\n"
          "memory work of writing as many bytes, for benchmarks.");
    m.def("crop_read_floor", &crop_read_floor, py::arg("state"), py::arg("out"),
          "Loads every cache line the crops of every agent read from `state` (the (n, 8204)\n"
          "buffer of get_state()) and writes one value per agent to the (4 n,) float32 `out`, in\n"
          "the kernel's parallel loop: the memory work of the crops' reads, for benchmarks.");
    m.def("step_traffic_floor", &step_traffic_floor, py::arg("state"), py::arg("out"),
          "For every world of the writable (n, 8204) float32 `state` (a copy of get_state(),\n"
          "which it changes), loads every cache line of its explored mask, rewrites its four\n"
          "trace planes in place (sign bits flipped) and fills its four rows of the (4 n, 374)\n"
          "float32 `out`, in the kernel's parallel loop: the memory work a step that observes\n"
          "every world cannot avoid, whatever its windows, for benchmarks.");
}
