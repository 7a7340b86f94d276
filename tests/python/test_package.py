"""The installed package: vornake beside _vornake, its version, and the type information."""

import ast
import importlib.metadata
import re
import subprocess
import sys
import tomllib
import types
from pathlib import Path

import pytest

import _vornake
import vornake

ROOT = Path(__file__).resolve().parents[2]
TYPED = Path(__file__).resolve().parent / "typed"
SITE = Path(_vornake.__file__).parent
PUBLIC = sorted(name for name in dir(_vornake) if not name.startswith("_"))


# The functions that the package wraps: to check their arguments first, or (forecast) to take
# the results of vornake.fit too.
CHECKED = {*vornake.ESTIMATORS, "simulate", "forecast"}


def test_package_re_exports_the_extension():
    for name in PUBLIC:
        if name in CHECKED:
            assert getattr(vornake, name).__doc__ == getattr(_vornake, name).__doc__, name
            assert getattr(vornake, name).__name__ == name
        else:
            assert getattr(vornake, name) is getattr(_vornake, name), name
    assert set(PUBLIC) <= set(vornake.__all__)
    assert all(hasattr(vornake, name) for name in vornake.__all__)
    assert set(vornake.ESTIMATORS) <= set(PUBLIC)
    for name in vornake.ESTIMATORS:
        assert "Fit an ARMA(p, q) process" in getattr(vornake, name).__doc__


def test_package_exports_nothing_it_imported_for_itself():
    """Every public name of the package is in __all__ or is one of its modules: nothing that
    its own imports brought in (importlib.metadata's version, PackageNotFoundError, ...)."""
    modules = {name for name, value in vars(vornake).items()
               if isinstance(value, types.ModuleType)}
    public = {name for name in dir(vornake) if not name.startswith("_")}
    assert public - modules == set(vornake.__all__) - {"__version__"}
    assert not hasattr(vornake, "version") and not hasattr(vornake, "PackageNotFoundError")


def test_version_is_the_project_version():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert vornake.__version__ == project["version"] == importlib.metadata.version("vornake")


def test_package_installs_beside_the_extension_with_its_type_information():
    package = Path(vornake.__file__).parent
    assert package.parent == SITE
    assert (package / "py.typed").is_file()
    assert (package / "__main__.py").is_file()
    # mypy reads a single module's stubs only from a stub package; editors read the file
    # beside the module. Both are the stub of this tree.
    source = (ROOT / "python" / "_vornake.pyi").read_text()
    assert (SITE / "_vornake-stubs" / "__init__.pyi").read_text() == source
    assert (SITE / "_vornake.pyi").read_text() == source
    entry = [e for e in importlib.metadata.entry_points(group="console_scripts")
             if e.name == "vornake"]
    assert [e.value for e in entry] == ["vornake.cli:main"]


# ---------------------------------------------------------------- the stub against the module


def stub_tree():
    return ast.parse((ROOT / "python" / "_vornake.pyi").read_text())


def defined_names(body):
    """Public names defined in a module or class body of the stub."""
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return {name for name in names if not name.startswith("_")}


def runtime_signature(function):
    """The signature pybind11 writes at the top of a documentation string, as a function
    definition (it is Python syntax: annotations, then defaults as their repr)."""
    first_line = function.__doc__.strip().splitlines()[0]
    return ast.parse(f"def {first_line}: ...").body[0]


def parameters(definition):
    """(name, default) of each parameter after self; a default is ast's node or None."""
    args = definition.args
    names = [a.arg for a in args.args if a.arg != "self"]
    defaults = [None] * (len(names) - len(args.defaults)) + list(args.defaults)
    return list(zip(names, defaults))


def same_default(stub, runtime):
    if stub is None or runtime is None:
        return stub is runtime
    if isinstance(stub, ast.Constant) and stub.value is Ellipsis:
        # '...' stands for a default that is not a literal, e.g. an empty array.
        try:
            ast.literal_eval(runtime)
        except ValueError:
            return True
        return False
    return ast.literal_eval(stub) == ast.literal_eval(runtime)


def test_stub_names_every_class_function_and_attribute():
    tree = stub_tree()
    assert defined_names(tree.body) == set(PUBLIC)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            runtime = {name for name in vars(getattr(_vornake, node.name))
                       if not name.startswith("_")}
            assert defined_names(node.body) == runtime, node.name


def test_stub_signatures_and_defaults_match_the_module():
    checked = []
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            checked.append((node, getattr(_vornake, node.name)))
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name == "__init__":
                    checked.append((member, getattr(_vornake, node.name).__init__))
    assert {n.name for n, _ in checked} >= {"simulate", "ols", "__init__"}
    for definition, function in checked:
        stub = parameters(definition)
        runtime = parameters(runtime_signature(function))
        assert [n for n, _ in stub] == [n for n, _ in runtime], definition.name
        for (name, a), (_, b) in zip(stub, runtime):
            assert same_default(a, b), (definition.name, name, ast.unparse(b) if b else None)


@pytest.fixture(scope="module")
def mypy_dir(tmp_path_factory):
    """A directory to run mypy in, away from this tree's sources, with one cache for all runs."""
    pytest.importorskip("mypy")
    return tmp_path_factory.mktemp("mypy")


def run_tool(tool, *args, where):
    cache = ["--cache-dir", str(where / "cache")] if tool == "mypy" else []
    return subprocess.run([sys.executable, "-m", tool, *args, *cache], capture_output=True,
                          text=True, cwd=where, timeout=600)


@pytest.mark.release_only
@pytest.mark.xdist_group("mypy")  # one worker, one mypy cache
def test_stubtest_finds_the_stub_consistent_with_the_module(mypy_dir):
    out = run_tool("mypy.stubtest", "_vornake", "--ignore-unused-allowlist", "--allowlist",
                   str(TYPED / "stubtest_allowlist.txt"), where=mypy_dir)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.release_only
@pytest.mark.xdist_group("mypy")  # one worker, one mypy cache
@pytest.mark.parametrize("target", [[str(TYPED / "usage.py")], ["-p", "vornake"]],
                         ids=["typed program", "package"])
def test_mypy_strict_accepts_a_typed_program_and_the_package(mypy_dir, target):
    out = run_tool("mypy", "--strict", *target, where=mypy_dir)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Success: no issues found in" in out.stdout


@pytest.mark.release_only
@pytest.mark.xdist_group("mypy")  # one worker, one mypy cache
def test_mypy_rejects_wrong_uses(mypy_dir):
    """Each line of misuse.py marked '# error: CODE' gives that error, and nothing else does:
    the stubs are read (not replaced by Any) and are strict where the module is."""
    source = (TYPED / "misuse.py").read_text().splitlines()
    expected = {(number, m.group(1)) for number, line in enumerate(source, 1)
                if (m := re.search(r"# error: ([\w-]+)$", line))}
    out = run_tool("mypy", "--strict", str(TYPED / "misuse.py"), where=mypy_dir)
    found = {(int(m.group(1)), m.group(2))
             for m in re.finditer(r"misuse\.py:(\d+): error: .*\[([\w-]+)\]$", out.stdout,
                                  re.MULTILINE)}
    assert len(expected) >= 8
    assert found == expected, out.stdout
