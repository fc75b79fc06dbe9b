// scoutgrid._maps: the map families drawn natively, bit for bit as scoutgrid.maps draws them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/maps/recipe_arguments.hpp"
#include "bindings/maps/seed_arguments.hpp"
#include "bindings/observe/array_checks.hpp"
#include "env/constants.hpp"
#include "env/maps/episode_maps.hpp"
#include "env/maps/map_batch.hpp"
#include "env/maps/seed_sequence.hpp"

namespace py = pybind11;
using scoutgrid_bindings::ANY_SIZE;
using scoutgrid_bindings::checked_float32;
using scoutgrid_bindings::CheckedArray;
using scoutgrid_bindings::entropy_words;
using scoutgrid_bindings::give_up;
using scoutgrid_bindings::type_name;

namespace {

// A parallel loop counts its iterations in int32.
constexpr py::ssize_t MOST_PER_CALL = INT32_MAX;

// Raises ValueError for a length an int32 loop counter could not hold: 2147483647 entries pass,
// one more is refused. natural_numbers calls it before it converts or copies, generate_each once
// its seeds are read.
void check_count(py::ssize_t n, const char *what) {
    if (n > MOST_PER_CALL) {
        throw py::value_error(std::string(what) + " holds more than " +
                              std::to_string(MOST_PER_CALL) + " entries");
    }
}

// The seeds of generate_each, each an integer in [0, 2**64), refused as scoutgrid.maps refuses
// them. One-dimensional integer arrays are read whole; anything else item by item.
std::vector<std::uint64_t> seed_values(const py::object &seeds) {
    // Arrays of other kinds or ranks, such as bool, float or two-dimensional ones, leave this
    // block without a result and are read item by item below.
    if (py::isinstance<py::array>(seeds)) {
        const auto array = py::reinterpret_borrow<py::array>(seeds);
        const char kind = array.dtype().kind();
        if (array.ndim() == 1 && kind == 'u') {
            // Widening an unsigned dtype to 64 bits keeps every value and none can be negative, so
            // this branch needs no range check. The conversion also packs a strided array, which
            // the pointer pair below relies on.
            const auto values =
                py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(
                    array);
            return {values.data(), values.data() + values.size()};
        }
        if (array.ndim() == 1 && kind == 'i') {
            // Signed values are read as int64 first so that their sign can still be tested. Cast
            // straight to uint64, a seed of -1 would pass as 2**64 - 1.
            const auto values =
                py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
            std::vector<std::uint64_t> out(static_cast<std::size_t>(values.size()));
            for (py::ssize_t i = 0; i < values.size(); ++i) {
                if (values.data()[i] < 0) {
                    throw py::value_error("seed must be at least 0, got " +
                                          std::to_string(values.data()[i]));
                }
                out[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(values.data()[i]);
            }
            return out;
        }
    }
    // Lists, tuples and generators come through here. A two-dimensional array yields its rows,
    // which are no integers, and so ends in the TypeError for an item; an empty iterable gives no
    // seeds and is accepted.
    PyObject *iterator = PyObject_GetIter(seeds.ptr());
    if (iterator == nullptr) {
        // The pending Python error is dropped first, because type_name calls into Python and the
        // TypeError below replaces the original error.
        PyErr_Clear();
        throw py::type_error("seeds must be integers, not " + type_name(seeds));
    }
    // PyObject_GetIter returns a new reference; stealing it here releases the iterator on every
    // way out, the throws in the loop included.
    const py::object items = py::reinterpret_steal<py::object>(iterator);
    std::vector<std::uint64_t> out;
    for (const py::handle item : py::reinterpret_borrow<py::iterator>(items)) {
        // PyNumber_Index accepts Python and NumPy integers and refuses floats, even 1.0, where a
        // plain int conversion would truncate silently.
        PyObject *index = PyNumber_Index(item.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            throw py::type_error("seed must be an integer, not " + type_name(item));
        }
        const py::int_ seed = py::reinterpret_steal<py::int_>(index);
        // The comparison is between Python integers of any size, so a hugely negative seed is
        // reported as negative and not as an overflow.
        if (seed < py::int_(0)) {
            throw py::value_error("seed must be at least 0, got " + std::string(py::str(seed)));
        }
        const unsigned long long value = PyLong_AsUnsignedLongLong(seed.ptr());
        // The conversion returns 2**64 - 1 on failure, which is also a valid seed, so only the
        // error flag tells the two apart.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error("seed must be below 2**64, got " + std::string(py::str(seed)));
        }
        out.push_back(value);
    }
    return out;
}

// A one-dimensional array of integers at least 0 (below 2**63), as int64.
std::vector<std::int64_t> natural_numbers(const py::object &value, const char *name) {
    // A list is converted to an array here, and a failed conversion gives a null array, which the
    // next test must catch before it asks for the dtype. An empty list becomes float64 and is
    // refused, so an empty selection needs an integer dtype.
    const py::array given = py::array::ensure(value);
    if (!given || (given.dtype().kind() != 'i' && given.dtype().kind() != 'u')) {
        throw py::type_error(std::string(name) + " must be an array of integers, got " +
                             type_name(value) +
                             (given ? " of dtype " + std::string(py::str(given.dtype())) : ""));
    }
    if (given.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                              std::to_string(given.ndim()) + " dimensions");
    }
    check_count(given.size(), name);
    const auto values =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
    std::vector<std::int64_t> out(values.data(), values.data() + values.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        // An unsigned value past the signed range arrives negative and is refused with the others.
        if (out[j] < 0) {
            // The value is printed from given, not from out: a uint64 entry of 2**63 sits in out
            // as -2**63, while the message shows 9223372036854775808 as the caller passed it.
            throw py::value_error(std::string(name) + "[" + std::to_string(j) +
                                  "] = " + std::string(py::str(given[py::int_(j)])) +
                                  " is not in [0, 2**63)");
        }
    }
    return out;
}

// Distinct indices of the worlds of a state buffer of n_worlds.
std::vector<std::int64_t> world_indices(const py::object &value, const char *name,
                                        py::ssize_t n_worlds) {
    // natural_numbers has already refused negative entries, so only the upper bound is left to
    // test. The order of the caller's entries is kept.
    std::vector<std::int64_t> out = natural_numbers(value, name);
    // One flag per world finds repeats in a single pass. The maps are drawn in parallel, so a
    // world listed twice would have two iterations writing the same row of state. With 4 worlds,
    // [3, 0, 3] is refused at entry 2.
    std::vector<char> taken(static_cast<std::size_t>(n_worlds));
    for (std::size_t k = 0; k < out.size(); ++k) {
        // This test must come before the flag is looked up, since out[k] indexes taken.
        if (out[k] >= n_worlds) {
            throw py::index_error(std::string(name) + "[" + std::to_string(k) +
                                  "] = " + std::to_string(out[k]) +
                                  " is not a world index in [0, " + std::to_string(n_worlds) + ")");
        }
        char &seen = taken[static_cast<std::size_t>(out[k])];
        if (seen) {
            throw py::value_error(std::string(name) + "[" + std::to_string(k) +
                                  "] = " + std::to_string(out[k]) + " repeats an earlier world");
        }
        seen = 1;
    }
    return out;
}

// The order of the checks decides which error a call with several mistakes reports: the type of
// params, the family and parameter names, the seeds, then the parameter values in map_recipe. No
// seeds give an array of shape (0, 32, 32).
py::array_t<float> generate_each(const py::object &family, const py::object &seeds,
                                 const py::object &params) {
    const py::dict given = scoutgrid_bindings::params_dict(params);
    const auto &entry = scoutgrid_bindings::checked_family(family, given);
    const std::vector<std::uint64_t> values = seed_values(seeds);
    check_count(static_cast<py::ssize_t>(values.size()), "seeds");
    const scoutgrid::maps::MapRecipe recipe = scoutgrid_bindings::map_recipe(entry, given);
    const auto n = static_cast<py::ssize_t>(values.size());
    py::array_t<float> maps(
        {n, py::ssize_t{scoutgrid::MAP_SIDE}, py::ssize_t{scoutgrid::MAP_SIDE}});
    // The source only points at the seeds, so values must stay alive and unchanged until
    // generate_maps returns.
    const scoutgrid::maps::SeedSource source{values.data(), nullptr, 0, nullptr, nullptr};
    // give_up throws, so a partly filled maps array is released here and never reaches the caller.
    if (!scoutgrid::maps::generate_maps(recipe, source, n, maps.mutable_data())) {
        give_up(family, given);
    }
    return maps;
}

// Entry k of the result belongs to the pair (worlds[k], episodes[k]); the entropy of seed is split
// into words once and shared by all pairs. The uint64 result can go straight to generate_each as
// its seeds.
py::array_t<std::uint64_t> episode_map_seeds(const py::object &seed, const py::object &worlds,
                                             const py::object &episodes) {
    const std::vector<std::uint32_t> entropy = entropy_words(seed, "seed");
    const std::vector<std::int64_t> world_values = natural_numbers(worlds, "worlds");
    const std::vector<std::int64_t> episode_values = natural_numbers(episodes, "episodes");
    // spawned_seeds gets bare pointers and a single count, so a shorter array would be read past
    // its end.
    if (world_values.size() != episode_values.size()) {
        throw py::value_error("worlds and episodes must have the same length, got " +
                              std::to_string(world_values.size()) + " and " +
                              std::to_string(episode_values.size()));
    }
    const auto n = static_cast<py::ssize_t>(world_values.size());
    py::array_t<std::uint64_t> seeds(n);
    scoutgrid::maps::spawned_seeds(entropy, world_values.data(), episode_values.data(), n,
                                   seeds.mutable_data());
    return seeds;
}

// Every argument is checked and every list built before the native call at the end, the only step
// that writes to state. Keep new checks ahead of it, or a refused call could leave some worlds
// redrawn.
void draw_episode_maps(const py::object &state, const py::object &worlds, const py::object &seed,
                       const py::object &first_world, const py::object &episodes,
                       const py::object &family, const py::object &params) {
    // The state is checked but never converted: a converted copy would take the maps and leave the
    // caller's buffer unchanged.
    CheckedArray checked_state =
        checked_float32(state, "state", {ANY_SIZE, scoutgrid::STATE_STRIDE}, true);
    const py::ssize_t n_worlds = checked_state.array.shape(0);
    const std::vector<std::int64_t> selected = world_indices(worlds, "worlds", n_worlds);
    const std::vector<std::uint32_t> entropy = entropy_words(seed, "seed");
    // World first_world + w of the batch, for every world w of the state, must be below 2**63.
    const std::vector<std::uint32_t> first_words = entropy_words(first_world, "first_world");
    // entropy_words gives at least one word, lowest first, so 2**32 + 7 arrives as {7, 1} and is
    // put together again here. The high word is widened before the shift, as shifting a 32-bit
    // value by 32 is undefined.
    const std::uint64_t first =
        first_words[0] | (first_words.size() > 1 ? std::uint64_t{first_words[1]} << 32 : 0);
    // More than two words means at least 2**64, which first no longer shows, so the word count is
    // tested as well. With 4 worlds the largest first_world accepted is 2**63 - 5, so the cast to
    // int64 and the sum for each world cannot overflow.
    if (first_words.size() > 2 || first > static_cast<std::uint64_t>(INT64_MAX - n_worlds)) {
        throw py::value_error("first_world must be below 2**63 - " + std::to_string(n_worlds) +
                              " (the worlds of state), got " + std::string(py::str(first_world)));
    }
    const std::vector<std::int64_t> all_episodes = natural_numbers(episodes, "episodes");
    // The length must match the worlds of state, not the selection, because the gathering loop
    // below indexes episodes by world.
    if (static_cast<py::ssize_t>(all_episodes.size()) != n_worlds) {
        throw py::value_error("episodes must have shape (" + std::to_string(n_worlds) +
                              ",), one entry per world of state, got (" +
                              std::to_string(all_episodes.size()) + ",)");
    }
    const py::dict given = scoutgrid_bindings::params_dict(params);
    const auto &entry = scoutgrid_bindings::checked_family(family, given);
    const scoutgrid::maps::MapRecipe recipe = scoutgrid_bindings::map_recipe(entry, given);

    std::vector<std::int64_t> selected_episodes(selected.size());
    for (std::size_t k = 0; k < selected.size(); ++k) {
        // Episodes are gathered into the order of the selection: worlds [5, 2] take episodes[5]
        // and episodes[2], so entry k of both lists describes the same map.
        selected_episodes[k] = all_episodes[static_cast<std::size_t>(selected[k])];
    }
    // The target holds bare pointers into the state and the two vectors, all of which must outlive
    // the call below.
    const scoutgrid::maps::EpisodeMaps target{
        static_cast<float *>(checked_state.array.mutable_data()),
        selected.data(),
        static_cast<std::int64_t>(selected.size()),
        selected_episodes.data(),
        static_cast<std::int64_t>(first),
    };
    if (!scoutgrid::maps::draw_episode_maps(recipe, entropy, target)) {
        give_up(family, given);
    }
}

}  // namespace

// Like the core's members, the functions hold the GIL throughout: the loops never call Python.
PYBIND11_MODULE(_maps, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "The map families of scoutgrid.maps drawn natively, bit for bit, in parallel loops "
              "over the maps.";
    // The py::arg names are matched to the C++ parameters by position, so both lists must change
    // together. Leaving params out passes None, which params_dict turns into an empty dict, and
    // map_recipe then fills in the defaults.
    m.def("generate_each", &generate_each, py::arg("family"), py::arg("seeds"),
          py::arg("params") = py::none(),
          "One map of `family` for each seed (integers in [0, 2**64)), as a (len(seeds), 32, 32)\n"
          "float32 array: scoutgrid.maps.generate_each(family, seeds, **params) bit for bit,\n"
          "with its refusals. `params` is None or a dict of the family's parameters.");
    m.def("episode_map_seeds", &episode_map_seeds, py::arg("seed"), py::arg("worlds"),
          py::arg("episodes"),
          "For each k, np.random.SeedSequence(seed, spawn_key=(worlds[k], episodes[k]))\n"
          ".generate_state(1, np.uint64)[0], as a uint64 array: `seed` any integer at least 0,\n"
          "worlds and episodes integer arrays of one length, each entry in [0, 2**63).");
    // Nothing is returned: the result is in the array passed as state, so a caller who passes a
    // copy of the buffer finds the new maps only in that copy.
    m.def("draw_episode_maps", &draw_episode_maps, py::arg("state"), py::arg("worlds"),
          py::arg("seed"), py::arg("first_world"), py::arg("episodes"), py::arg("family"),
          py::arg("params") = py::none(),
          "Draws the maps of the new episodes of the worlds `worlds` (distinct indices into\n"
          "`state`, the (n, 8204) float32 buffer of get_state()) in place: world w's map is\n"
          "generate_each(family, [seed of (seed, first_world + w, episodes[w])], params), written\n"
          "as its true map and, on the cells its explored mask reveals (> 0.5), its observed\n"
          "map, the expected map elsewhere. `episodes` has one entry per world of `state`.\n"
          "Writes nothing when it refuses.");
}
