"""The Python face of the module: import, signatures, argument conversion and errors."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _core_global
from _core_global import BatchedEnvironment

INIT_SIGNATURE = (
    "__init__(self: _core_global.BatchedEnvironment, n_envs: typing.SupportsInt | "
    "typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex = 42, map_paths: "
    "collections.abc.Sequence[str] = [], expected_map_paths: collections.abc.Sequence[str] = [], "
    "reset_automatically: bool = True, death_penalty: typing.SupportsFloat | "
    "typing.SupportsIndex = -20.0) -> None"
)
RESET_SINGLE_SIGNATURE = (
    "reset_single(self: _core_global.BatchedEnvironment, env_idx: typing.SupportsInt | "
    "typing.SupportsIndex) -> None"
)


def first_line(doc):
    return doc.splitlines()[0]


def test_generated_signatures():
    assert first_line(BatchedEnvironment.__init__.__doc__) == INIT_SIGNATURE
    assert first_line(BatchedEnvironment.reset_single.__doc__) == RESET_SINGLE_SIGNATURE


def test_module_and_class_registration():
    assert [name for name in vars(_core_global) if not name.startswith("__")] == [
        "BatchedEnvironment"
    ]
    assert _core_global.__doc__ is None
    assert BatchedEnvironment.__module__ == "_core_global"
    assert BatchedEnvironment.__qualname__ == "BatchedEnvironment"
    assert BatchedEnvironment.__doc__ is None
    for name in ("reset_automatically", "death_penalty", "num_envs"):
        assert getattr(BatchedEnvironment, name).__doc__ == ""


def test_reimport_returns_the_same_objects():
    cls = _core_global.BatchedEnvironment
    saved = sys.modules.pop("_core_global")
    try:
        import _core_global as again

        assert again is saved and again.BatchedEnvironment is cls
    finally:
        sys.modules["_core_global"] = saved


def test_defaults():
    env = BatchedEnvironment(4)
    assert env.num_envs == 4
    assert env.reset_automatically is True
    assert env.death_penalty == -20.0
    assert BatchedEnvironment(n_envs=4, seed=7).num_envs == 4


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((4.0,), {}),
        ((np.float64(4),), {}),
        ((2**31,), {}),
        ((-(2**31) - 1,), {}),
        ((None,), {}),
        (("4",), {}),
        ((1,), {"seed": 1.5}),
        ((1,), {"map_paths": "maps/a.bin"}),
        ((1,), {"map_paths": b"maps/a.bin"}),
        ((1,), {"map_paths": [pathlib.Path("a.bin")]}),
        ((1,), {"expected_map_paths": [3]}),
        ((1,), {"expected_map_paths": [None]}),
        ((1,), {"reset_automatically": "yes"}),
        ((1,), {"reset_automatically": [True]}),
        ((1,), {"death_penalty": None}),
        ((1,), {"death_penalty": "-1"}),
        ((1,), {"unknown": 1}),
        ((1, 2, [], [], True, -1.0, "extra"), {}),
    ],
)
def test_constructor_refuses_what_does_not_convert(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        BatchedEnvironment(*args, **kwargs)


@pytest.mark.parametrize(
    "paths",
    [
        ("a.bin", "b.bin"),
        [b"a.bin", "b.bin"],
        {"a.bin"},
        (p for p in ["a.bin"]),
        {"a.bin": 1}.keys(),
    ],
    ids=["tuple", "bytes", "set", "generator", "dict-view"],
)
def test_path_lists_take_any_sequence_of_strings(paths):
    assert BatchedEnvironment(2, map_paths=paths).num_envs == 2


@pytest.mark.parametrize(
    "value, expected", [(None, False), (2, True), (0, False), (np.bool_(True), True), (0.5, True)]
)
def test_boolean_conversion(value, expected):
    assert BatchedEnvironment(1, reset_automatically=value).reset_automatically is expected
    env = BatchedEnvironment(1)
    env.reset_automatically = value
    assert env.reset_automatically is expected


def test_integer_conversion_accepts_ints_bools_and_numpy_integers():
    assert BatchedEnvironment(np.int64(4)).num_envs == 4
    assert BatchedEnvironment(True).num_envs == 1
    assert BatchedEnvironment(2, seed=-(2**31)).num_envs == 2


def test_death_penalty_property():
    env = BatchedEnvironment(1)
    env.death_penalty = 3
    assert env.death_penalty == 3.0 and isinstance(env.death_penalty, float)
    env.death_penalty = 0.1
    assert env.death_penalty == float(np.float32(0.1)) != 0.1
    with pytest.raises(TypeError):
        env.death_penalty = "x"
    assert env.death_penalty == float(np.float32(0.1))
    with pytest.raises(TypeError):
        env.reset_automatically = "x"
    assert env.reset_automatically is True


def test_attributes_are_fixed():
    env = BatchedEnvironment(1)
    with pytest.raises(AttributeError):
        env.num_envs = 3
    with pytest.raises(AttributeError):
        env.something_else = 1
    for name in ("reset_automatically", "death_penalty", "num_envs"):
        with pytest.raises(AttributeError):
            delattr(env, name)
    assert not hasattr(env, "__dict__")


@pytest.mark.parametrize("index", [1.0, "0", None])
def test_reset_single_refuses_non_integers(index):
    with pytest.raises(TypeError, match=r"^reset_single\(\): incompatible function arguments"):
        BatchedEnvironment(2).reset_single(index)


def test_negative_n_envs():
    with pytest.raises(ValueError, match="^vector too long$"):
        BatchedEnvironment(-1)


def test_allocation_failure():
    # 2**31 - 1 environments need 70 TB; only an overcommit policy of "always" would accept that.
    if pathlib.Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1":
        pytest.skip("the kernel overcommits every allocation")
    if os.environ.get("SCOUTGRID_SANITIZED"):
        pytest.skip("ASan aborts on an allocation it cannot serve instead of throwing")
    with pytest.raises(MemoryError):
        BatchedEnvironment(2**31 - 1)


def test_second_init_changes_nothing():
    env = BatchedEnvironment(2, seed=1)
    env.get_state()[0, 0] = 7.0
    before = env.get_state().copy()
    assert env.__init__(5, seed=9) is None
    assert env.num_envs == 2
    assert env.get_state().tobytes() == before.tobytes()


UNINITIALISED_CALLS = {
    "reset": lambda e: e.reset(),
    "reset_single": lambda e: e.reset_single(0),
    "sync_termination": lambda e: e.sync_termination(),
    "get_state": lambda e: e.get_state(),
    "get_memory_view": lambda e: e.get_memory_view(),
    "get_stride": lambda e: e.get_stride(),
    "get_flat_map_size": lambda e: e.get_flat_map_size(),
    "num_envs": lambda e: e.num_envs,
    "reset_automatically": lambda e: e.reset_automatically,
    "set reset_automatically": lambda e: setattr(e, "reset_automatically", False),
    "death_penalty": lambda e: e.death_penalty,
    "set death_penalty": lambda e: setattr(e, "death_penalty", 1.0),
}


@pytest.mark.parametrize("call", UNINITIALISED_CALLS.values(), ids=UNINITIALISED_CALLS.keys())
def test_uninitialised_instance_refuses_every_member(call):
    env = BatchedEnvironment.__new__(BatchedEnvironment)
    with pytest.raises(ValueError, match=r"BatchedEnvironment instance is uninitialized"):
        call(env)


def test_none_is_not_an_instance():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BatchedEnvironment.reset(None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BatchedEnvironment.get_stride(None)


class Derived(BatchedEnvironment):
    def __init__(self, n_envs):
        super().__init__(n_envs, seed=3)


class Forgetful(BatchedEnvironment):
    def __init__(self):
        pass


def test_subclasses():
    derived = Derived(2)
    assert derived.num_envs == 2
    assert derived.get_state().tobytes() == BatchedEnvironment(2, seed=3).get_state().tobytes()
    with pytest.raises(
        TypeError,
        match=r"^_core_global\.BatchedEnvironment\.__init__\(\) must be called "
        r"when overriding __init__$",
    ):
        Forgetful()


def extension_file():
    return _core_global.__file__


def test_only_the_init_function_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        ["nm", "-D", "--defined-only", extension_file()], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__core_global"]


def other_interpreters():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = []
    for minor in ("3.11", "3.13"):
        candidates = sorted(
            glob.glob(os.path.join(root, "versions", f"{minor}.*", "bin", f"python{minor}"))
        )
        if root and candidates:
            found.append(candidates[-1])
    return found


@pytest.mark.parametrize("interpreter", other_interpreters() or [None])
def test_version_guard(tmp_path, interpreter):
    if interpreter is None:
        pytest.skip("no Python 3.11 or 3.13 interpreter is installed")
    shutil.copy(extension_file(), tmp_path / "_core_global.so")
    probe = (
        "import sys\n"
        "try:\n"
        "    import _core_global\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "    print(sys.version)\n"
    )
    result = subprocess.run(
        [interpreter, "-c", probe], cwd=tmp_path, capture_output=True, text=True, check=True
    )
    message, version = result.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {version.strip()}."
    )
