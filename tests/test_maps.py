"""Map families and map files: determinism, ranges, completability, and what the core reads."""

import math
from collections import deque
from pathlib import Path

import numpy as np
import pytest

from scoutgrid import BatchedEnvironment, StateView, maps
from scoutgrid.maps.files import map_files
from scoutgrid.maps.reachability import pack, reachable, unpack
from support.helpers import START_COLUMNS, START_ROWS, load_script


@pytest.fixture(scope="module")
def family_maps():
    """Twelve maps of every family with the default parameters, seed 5."""
    return {family: maps.generate(family, 5, 12) for family in maps.FAMILIES}


def reachable_plain(passable):
    """Cells reachable from (16, 16) through passable cells, by a breadth-first search."""
    reached = np.zeros_like(passable)
    if not passable[16, 16]:
        return reached
    reached[16, 16] = True
    queue = deque([(16, 16)])
    while queue:
        x, y = queue.popleft()
        for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
            if 0 <= nx < 32 and 0 <= ny < 32 and passable[nx, ny] and not reached[nx, ny]:
                reached[nx, ny] = True
                queue.append((nx, ny))
    return reached


def within_view(cells):
    """Cells within three rows and three columns of a given cell."""
    padded = np.pad(cells, 3)
    return np.any(
        [padded[3 + dx : 35 + dx, 3 + dy : 35 + dy] for dx in range(-3, 4) for dy in range(-3, 4)],
        axis=0,
    )


@pytest.mark.parametrize("family", maps.FAMILIES)
def test_a_seed_gives_the_same_maps_and_each_map_differs(family, family_maps):
    planes = family_maps[family]
    assert planes.shape == (12, 32, 32) and planes.dtype == np.float32
    assert np.array_equal(maps.generate(family, 5, 12), planes)
    assert len({plane.tobytes() for plane in planes}) == 12
    other_seed = maps.generate(family, 6, 12)
    assert not any(np.array_equal(a, b) for a in planes for b in other_seed)


@pytest.mark.parametrize("family", maps.FAMILIES)
def test_each_map_depends_on_its_own_seed_alone(family, family_maps):
    seeds = [3, 2**64 - 1, 0, 77]
    planes = maps.generate_each(family, seeds)
    assert planes.shape == (4, 32, 32) and planes.dtype == np.float32
    assert len({plane.tobytes() for plane in planes}) == 4
    # The same seed at another position, among other seeds, or alone gives the same map.
    others = maps.generate_each(family, np.array([77, 5, 5, 3], dtype=np.uint64))
    assert np.array_equal(others[[3, 0]], planes[[0, 3]])
    assert np.array_equal(others[1], others[2])
    assert np.array_equal(maps.generate_each(family, [0])[0], planes[2])
    # generate's maps are those of its child seeds, and its first k maps are generate's k maps.
    children = np.random.SeedSequence(5).generate_state(12, np.uint64)
    assert np.array_equal(maps.generate_each(family, children), family_maps[family])
    assert np.array_equal(maps.generate(family, 5, 4), family_maps[family][:4])


def test_redrawn_candidates_keep_each_map_on_its_own_seed():
    # Dense caves are often redrawn; a seed's map stays the same beside seeds that need more.
    seeds = list(range(40))
    together = maps.generate_each("caves", seeds, fill=0.5)
    alone = np.concatenate([maps.generate_each("caves", [seed], fill=0.5) for seed in seeds])
    assert np.array_equal(together, alone)
    for plane in together:
        assert within_view(reachable_plain(plane < 1.0)).all()


@pytest.mark.parametrize(
    "family, allowed",
    [
        ("open", lambda v: (v >= 0.0) & (v <= 0.5)),
        ("caves", lambda v: (v == maps.GROUND) | (v == maps.WALL)),
        ("rooms", lambda v: np.isin(v, [maps.GROUND, maps.FAST_GROUND, maps.WALL])),
        ("hazard_field", lambda v: (v >= maps.FAST_GROUND) & (v <= 0.5)),
    ],
)
def test_values_lie_in_the_documented_ranges(family, allowed, family_maps):
    planes = family_maps[family]
    low, high = maps.VALUE_RANGE
    assert planes.min() >= low and planes.max() <= high
    assert allowed(planes).all()
    assert (planes[:, START_ROWS, START_COLUMNS] <= 0.0).all()  # the start window is safe


@pytest.mark.parametrize("family", maps.FAMILIES)
def test_every_map_can_be_completed(family, family_maps):
    for plane in family_maps[family]:
        reached = reachable_plain(plane < 1.0)
        assert within_view(reached).all()
        assert (plane[~reached] == maps.WALL).all()  # what the start cannot reach is wall


@pytest.mark.parametrize("count", [3, 40])  # a few maps go one by one, more all at once
def test_packed_reachability_matches_a_plain_search(count):
    rng = np.random.default_rng(count)
    passable = rng.random((count, 32, 32)) > 0.38
    passable[:, 16, 16] = True
    reached = unpack(reachable(pack(passable)))
    for fast, cells in zip(reached, passable):
        assert np.array_equal(fast, reachable_plain(cells))


def test_parameters_shape_the_maps():
    sparse = maps.generate("hazard_field", 1, 8, density=0.1)
    dense = maps.generate("hazard_field", 1, 8, density=0.4)
    for planes, density in [(sparse, 0.1), (dense, 0.4)]:
        hazardous = (planes > 0).sum(axis=(1, 2))
        assert np.all(hazardous <= round(density * 1024))
        assert np.all(hazardous >= round(density * 1024) - 49)  # the start window clears some
    assert np.all(maps.generate("hazard_field", 1, 4, max_hazard=0.2) <= 0.2)
    assert (maps.generate("hazard_field", 1, 4, density=0.0) <= 0.0).all()
    assert (maps.generate("open", 1, 3, hazards=0) == 0.0).all()
    assert maps.generate("open", 1, 3, max_hazard=1.0).max() > 0.5
    corridors = [
        (maps.generate("rooms", 2, 16, loops=loops) == maps.FAST_GROUND).sum()
        for loops in (0.0, 1.0)
    ]
    assert corridors[0] < corridors[1]
    walls = [(maps.generate("caves", 2, 16, fill=fill) == maps.WALL).mean() for fill in (0.3, 0.45)]
    assert walls[0] < walls[1]


def test_every_family_lists_its_parameters_with_their_defaults():
    assert set(maps.PARAMETERS) == set(maps.FAMILIES) >= {"open", "caves", "rooms", "hazard_field"}
    for family, defaults in maps.PARAMETERS.items():
        assert np.array_equal(maps.generate(family, 4, 3, **defaults), maps.generate(family, 4, 3))
    assert maps.generate("caves", 0, 0).shape == (0, 32, 32)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: maps.generate("mazes", 0, 1), ValueError, ["mazes", *maps.FAMILIES]),
        (lambda: maps.generate("open", 0, 1, density=0.3), TypeError, ["density", "hazards"]),
        (lambda: maps.generate("open", 0, 1, max_hazard=1.5), ValueError, ["max_hazard"]),
        (lambda: maps.generate("hazard_field", 0, 1, density=-0.1), ValueError, ["density"]),
        (lambda: maps.generate("hazard_field", 0, 1, scale=0.0), ValueError, ["scale"]),
        (lambda: maps.generate("caves", 0, 1, fill=math.nan), ValueError, ["fill"]),
        (lambda: maps.generate("caves", 0, 2, fill=0.9), ValueError, ["rarely"]),
        (lambda: maps.generate("caves", 0, 0, iterations=-1), ValueError, ["iterations"]),
        (lambda: maps.generate("open", 0, 1, hazards=2.5), TypeError, ["hazards"]),
        (lambda: maps.generate("rooms", 0, 1, loops="some"), TypeError, ["loops"]),
        (lambda: maps.generate("rooms", 0, 1, loops=True), TypeError, ["loops"]),
        (lambda: maps.generate("open", -1, 1), ValueError, ["seed"]),
        (lambda: maps.generate("open", 1.0, 1), TypeError, ["seed"]),
        (lambda: maps.generate("open", 0, -2), ValueError, ["n"]),
        (lambda: maps.generate("open", 0, "3"), TypeError, ["n"]),
        (lambda: maps.generate_each("open", [1, -1]), ValueError, ["seed"]),
        (lambda: maps.generate_each("open", [2**64]), ValueError, ["seed", "2**64"]),
        (lambda: maps.generate_each("open", [1.5]), TypeError, ["seed"]),
        (lambda: maps.generate_each("open", 7), TypeError, ["seeds"]),
        (lambda: maps.generate_each("caves", [0, 1], fill=0.9), ValueError, ["rarely"]),
        (lambda: maps.generate_each("rooms", [], loops=2.0), ValueError, ["loops"]),
        (lambda: maps.generate(["open"], 0, 2), TypeError, ["family", "str"]),
        (
            lambda: maps.generate("caves", 0, 1, iterations=10**9),
            ValueError,
            ["iterations", "1024"],
        ),
        (lambda: maps.generate("open", 0, 1, hazards=1025), ValueError, ["hazards", "1024"]),
        (lambda: maps.generate("open", 0, 10**12), ValueError, ["n must be at most", "memory"]),
    ],
)
def test_bad_arguments_are_refused_by_name(call, error, words):
    with pytest.raises(error) as raised:
        call()
    for word in words:
        assert word in str(raised.value)


def test_saved_maps_are_what_the_environment_reads(tmp_path):
    planes = maps.generate("rooms", 9, 3)
    paths = [tmp_path / f"{i}.map" for i in range(3)]
    for path, plane in zip(paths, planes):
        maps.save(path, plane)
        assert path.stat().st_size == 4096
    env = BatchedEnvironment(3, 0, [str(path) for path in paths], [])
    true_maps = StateView(env).true_map
    for path, plane, read in zip(paths, planes, true_maps):
        loaded = maps.load(path)
        assert loaded.shape == (32, 32) and loaded.dtype == np.float32
        assert np.array_equal(loaded, read) and np.array_equal(loaded, plane)


def test_save_writes_little_endian_float32_whatever_it_is_given(tmp_path):
    plane = np.linspace(-1.0, 1.0, 1024)
    for name, given in [("big", plane.astype(">f4")), ("flat", plane), ("ints", np.arange(1024))]:
        maps.save(tmp_path / name, given)
        expected = np.asarray(given, dtype="<f4").tobytes()
        assert (tmp_path / name).read_bytes() == expected
        assert np.array_equal(maps.load(tmp_path / name).ravel(), np.asarray(given, np.float32))


def test_load_reads_the_first_4096_bytes_and_refuses_short_files(tmp_path):
    plane = np.arange(1024, dtype="<f4")
    (tmp_path / "long").write_bytes(plane.tobytes() + b"tail")
    assert np.array_equal(maps.load(tmp_path / "long").ravel(), plane)
    (tmp_path / "short").write_bytes(plane.tobytes()[:100])
    with pytest.raises(ValueError, match="100 bytes"):
        maps.load(tmp_path / "short")
    with pytest.raises(FileNotFoundError):
        maps.load(tmp_path / "missing")


@pytest.mark.parametrize(
    "plane, error",
    [
        (np.zeros((31, 32)), ValueError),
        (np.zeros((2, 32, 32)), ValueError),
        (np.zeros(1025), ValueError),
        (np.zeros((32, 32), dtype=complex), TypeError),
        (np.full((32, 32), "x"), TypeError),
    ],
)
def test_save_refuses_what_is_not_one_map(tmp_path, plane, error):
    with pytest.raises(error):
        maps.save(tmp_path / "bad.map", plane)
    assert not (tmp_path / "bad.map").exists()


def test_a_map_directory_serves_an_environment_and_the_demo(tmp_path):
    directory = tmp_path / "deep" / "maps"
    paths = maps.write_map_directory(directory, "caves", 11, 5, fill=0.4)
    assert [Path(path).name for path in paths] == [f"{i:03d}.map" for i in range(5)]
    assert map_files(directory) == paths
    env = BatchedEnvironment(5, 0, paths, [])
    assert np.array_equal(StateView(env).true_map, maps.generate("caves", 11, 5, fill=0.4))
    with pytest.raises(FileExistsError):
        maps.write_map_directory(directory, "caves", 12, 5)
    with pytest.raises(ValueError):
        maps.write_map_directory(tmp_path / "other", "mazes", 0, 1)
    assert not (tmp_path / "other").exists()


def load_tool(name):
    return load_script(name, Path(__file__).resolve().parent.parent / "tools" / f"{name}.py")


@pytest.mark.parametrize("family", maps.FAMILIES)
def test_the_installed_map_files_are_the_generators_own(family):
    tool = load_tool("make_map_files")
    paths = maps.shipped_map_paths(family)
    assert len(paths) == tool.MAPS_PER_FAMILY
    expected = maps.generate(family, tool.SEED, tool.MAPS_PER_FAMILY)
    assert np.array_equal([maps.load(path) for path in paths], expected)
    with pytest.raises(ValueError, match="mazes"):
        maps.shipped_map_paths("mazes")
