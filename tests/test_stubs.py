"""The type stub of the native module and the typing of the installed package.

The module's functions carry no introspectable signature, only the one their docstrings print,
so the stub is compared with those docstrings here, member for member, besides running mypy's
stubtest. mypy runs on the installed package with the project's settings.
"""

import ast
import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _core_global

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = pathlib.Path(_core_global.__file__).with_name("_core_global.pyi")
# mypy finds a top-level module's types only in a stub-only package.
STUB_PACKAGE = pathlib.Path(_core_global.__file__).with_name("_core_global-stubs") / "__init__.pyi"
# The stub's spelling of the bool dtype, which NumPy 1.26 knows only by this name.
STUB_SPELLINGS = {"numpy.bool_": "numpy.bool"}
# Attributes every class has, which the stub leaves implicit.
IMPLICIT = {"__doc__", "__module__", "__dict__", "__weakref__"}


def mypy(*args, cwd=ROOT):
    """Runs mypy with the project's settings and a cache inside the virtual environment."""
    cache = pathlib.Path(sys.prefix) / "mypy-cache"
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


def split_top_level(text):
    """Splits at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += (char in "[(" and 1) or (char in "])" and -1) or 0
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [part for part in parts if part]


def runtime_signature(doc):
    """(parameters, result) from a docstring like "f(self: T, a: int = 2) -> None"."""
    head = doc.splitlines()[0]
    inside, result = head[head.index("(") + 1 :].rsplit(") -> ", 1)
    parameters = []
    for part in split_top_level(inside)[1:]:  # self
        name, rest = part.split(": ", 1)
        annotation, _, default = rest.partition(" = ")
        parameters.append((name, annotation, default or None))
    return parameters, result


def stub_signature(functions):
    """The runtime-style signature of a stub function, merging the forms of an overload."""
    parameters = {}
    for function in functions:
        arguments = function.args
        positional = arguments.posonlyargs + arguments.args
        defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
        pairs = list(zip(positional, defaults))
        pairs += list(zip(arguments.kwonlyargs, arguments.kw_defaults))
        for argument, default in pairs[1:]:  # self
            annotation = spelled(ast.unparse(argument.annotation))
            known = parameters.setdefault(argument.arg, [annotation, None])
            if default is not None:
                known[1] = ast.unparse(default)
    names = [argument.arg for argument in functions[0].args.args[1:]]
    names += [name for name in parameters if name not in names]
    result = spelled(ast.unparse(functions[0].returns))
    return [(name, *parameters[name]) for name in names], result


def spelled(annotation):
    for stub_name, runtime_name in STUB_SPELLINGS.items():
        annotation = annotation.replace(stub_name, runtime_name)
    return annotation


def stub_members():
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert cls.name == "BatchedEnvironment"
    members = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
    return members


def decorators(function):
    return {ast.unparse(decorator) for decorator in function.decorator_list}


def test_stub_is_installed_where_type_checkers_look():
    assert STUB.is_file()
    assert STUB_PACKAGE.read_text() == STUB.read_text()
    package = pathlib.Path(importlib.util.find_spec("scoutgrid").origin).parent
    assert (package / "py.typed").is_file()


def test_stub_declares_the_runtime_members_and_nothing_else():
    runtime = set(vars(_core_global.BatchedEnvironment)) - IMPLICIT
    assert set(stub_members()) == runtime
    module_members = {name for name in vars(_core_global) if not name.startswith("__")}
    assert module_members == {"BatchedEnvironment"}


def test_stub_signatures_match_the_runtime_ones():
    cls = _core_global.BatchedEnvironment
    checked = 0
    for name, functions in stub_members().items():
        member = vars(cls)[name]
        if isinstance(member, property):
            getter, *setter = functions
            assert "property" in decorators(getter), name
            _, result = runtime_signature(name + member.fget.__doc__)
            assert spelled(ast.unparse(getter.returns)) == result, name
            if member.fset is None:
                assert not setter, f"{name} is read-only at runtime"
            else:
                (setter,) = setter
                ((_, annotation, _),), _ = runtime_signature(name + member.fset.__doc__)
                assert spelled(ast.unparse(setter.args.args[1].annotation)) == annotation, name
        elif member.__doc__:
            assert runtime_signature(member.__doc__) == stub_signature(functions), name
        else:
            assert name == "_pybind11_conduit_v1_"  # the library's own, without a docstring
            continue
        checked += 1
    assert checked == len(stub_members()) - 1


def test_stubtest_finds_no_difference(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    # The stub cannot name the library's metaclass, which has no stub of its own.
    allowlist.write_text("_core_global.BatchedEnvironment\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_core_global", "--allowlist", str(allowlist)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_passes_on_the_installed_package():
    result = mypy("-p", "scoutgrid")
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_admits_the_documented_calls_and_refuses_the_wrong_ones(tmp_path):
    client = tmp_path / "client.py"
    client.write_text(
        textwrap.dedent(
            """\
            import numpy as np
            from numpy.typing import NDArray

            from _core_global import BatchedEnvironment

            env = BatchedEnvironment(n_envs=4, seed=7, map_paths=("a.bin",))
            rewards, dones = env.step(np.zeros((4, 8)))
            r: NDArray[np.float32] = rewards
            d: NDArray[np.bool_] = dones
            g1: NDArray[np.float32] = env.get_gravity_attractions(feature_type=3)
            g2 = env.get_gravity_attractions(None, 3, 1, True, False)
            g3 = env.get_gravity_attractions([True, False, True, False], feature_type=3, local=True)
            address, size = env.get_memory_view()
            env.death_penalty = 3
            env.reset_automatically = False
            count: int = env.num_envs + env.get_stride() + env.get_flat_map_size()
            env.get_gravity_attractions(3)  # error: feature_type missing
            env.reset_single("1")  # error: not an integer
            env.num_envs = 3  # error: read-only
            BatchedEnvironment()  # error: n_envs missing
            """
        )
    )
    expected = {
        i for i, line in enumerate(client.read_text().splitlines(), start=1) if "# error" in line
    }
    result = mypy("--config-file", str(ROOT / "pyproject.toml"), str(client), cwd=tmp_path)
    reported = {
        int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line
    }
    assert reported == expected, result.stdout


README_SECTION = "## Use it from Gymnasium / PettingZoo"


def test_readme_example_runs_and_passes_mypy_strict(tmp_path):
    readme = (ROOT / "README.md").read_text()
    if README_SECTION not in readme:
        pytest.skip(f"README.md has no {README_SECTION!r} section")
    section = readme.split(README_SECTION, 1)[1]
    example = tmp_path / "example.py"
    example.write_text(section.split("```python\n", 1)[1].split("```", 1)[0])
    subprocess.run([sys.executable, str(example)], cwd=tmp_path, check=True)
    result = mypy("--config-file", str(ROOT / "pyproject.toml"), str(example), cwd=tmp_path)
    assert result.returncode == 0, result.stdout
