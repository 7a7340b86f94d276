"""The modules of the package import each other without a cycle, in layers from the leaves up.

Every import counts: at the top of a module, inside a function (a "lazy" import hides a cycle
from the interpreter until the function runs, but it is a cycle all the same) and inside a
class. A name imported from the package itself (``from . import ESTIMATORS``) is an import of
its ``__init__``, which imports everything else.

Imports under ``if TYPE_CHECKING:`` do not count. They never run, so they cannot leave a
module half-initialised or make the import order matter, and mypy resolves cyclic imports
among annotations itself; they let a function of a lower layer annotate its argument with a
class of a higher one (the diagnostics take a results object) without a protocol that repeats
the class. They are parsed all the same, and each must name a module of the package that
exists.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "vornake"

# The layers, from the leaves up: a module may import those of its own layer and of the layers
# below it, never one above.
LAYERS: list[tuple[str, list[str]]] = [
    ("constants and checks", ["vornake._constants", "vornake._checks", "vornake._index",
                              "vornake._long",
                              "vornake._exog", "vornake._model", "vornake._stl",
                              "vornake._threads"]),
    ("intervals, summary, outliers, correlations", [
        "vornake.intervals", "vornake.summary", "vornake.outliers", "vornake.regressors",
        "vornake._autocorrelation"]),
    ("diagnostics", ["vornake.diagnostics"]),
    ("results", ["vornake.robust_results", "vornake._arma_results", "vornake._arima_results"]),
    ("model and fit", ["vornake._auto_outliers", "vornake.arima", "vornake.inference",
                       "vornake._estimators"]),
    ("unit roots and robust correlations", ["vornake.unitroot", "vornake.correlation"]),
    ("order selection", ["vornake.selection"]),
    ("estimators", ["vornake.estimator"]),
    ("batches", ["vornake.batch"]),
    ("fleets and cross-validation", ["vornake.fleet", "vornake.validation"]),
    ("the report page", ["vornake.report"]),
    ("Dask; the command line's files and output", [
        "vornake.dask", "vornake.cli.dates", "vornake.cli.files", "vornake.cli.serialise"]),
    ("the command line's commands", ["vornake.cli.commands"]),
    ("the command line's parser", ["vornake.cli.parser"]),
    ("the command line", ["vornake.cli"]),
    ("the package", ["vornake", "vornake.__main__"]),
]
LAYER = {module: number for number, (_, modules) in enumerate(LAYERS) for module in modules}


def module_files(package: Path) -> dict[str, Path]:
    """The modules of the package under `package` by dotted name (a package by its own name,
    its ``__init__.py`` the file)."""
    found = {}
    for path in sorted(package.rglob("*.py")):
        parts = [package.name, *path.relative_to(package).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _walk(node: ast.AST, type_only: bool = False):
    """Every import statement in `node`, at any depth (functions, classes, branches, try and
    with blocks), with whether it sits under ``if TYPE_CHECKING:``."""
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        yield node, type_only
        return
    if isinstance(node, ast.If) and _is_type_checking(node.test):
        for child in node.body:
            yield from _walk(child, True)
        for child in node.orelse:
            yield from _walk(child, type_only)
        return
    for child in ast.iter_child_nodes(node):
        yield from _walk(child, type_only)


def imports(module: str, path: Path, modules: set[str]) -> list[tuple[str, int, bool]]:
    """The modules of the package that `module` (the file at `path`) imports: (name, line,
    under TYPE_CHECKING). ``from X import name`` imports X.name when that is a module, and X
    otherwise."""
    is_package = path.name == "__init__.py"
    found = []
    for node, type_only in _walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name in modules or alias.name.split(".")[0] == "vornake":
                    found.append((alias.name, node.lineno, type_only))
            continue
        if node.level:
            base = module.split(".") if is_package else module.split(".")[:-1]
            base = base[:len(base) - (node.level - 1)]
            source = ".".join(base + ([node.module] if node.module else []))
        else:
            source = node.module or ""
        if source.split(".")[0] != "vornake":
            continue
        for alias in node.names:
            target = f"{source}.{alias.name}"
            found.append((target if target in modules else source, node.lineno, type_only))
    return found


def import_graph(package: Path) -> tuple[dict[str, dict[str, int]], list[str]]:
    """The imports between the modules of the package that count (module -> {imported: line}),
    and the TYPE_CHECKING imports that name no module of the package."""
    files = module_files(package)
    graph: dict[str, dict[str, int]] = {module: {} for module in files}
    stale = []
    for module, path in files.items():
        for target, line, type_only in imports(module, path, set(files)):
            if target not in files:
                if type_only:
                    stale.append(f"{module}, line {line}: {target}")
                continue
            if not type_only and target != module:
                graph[module].setdefault(target, line)
    return graph, stale


def find_cycle(graph: dict[str, dict[str, int]]) -> list[str] | None:
    """A cycle of imports, as the modules along it with the first repeated at the end, or
    None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(module: str) -> list[str] | None:
        state[module] = 1
        path.append(module)
        for target in sorted(graph[module]):
            if state.get(target) == 1:
                return path[path.index(target):] + [target]
            if target not in state:
                cycle = visit(target)
                if cycle is not None:
                    return cycle
        path.pop()
        state[module] = 2
        return None

    for module in sorted(graph):
        if module not in state:
            cycle = visit(module)
            if cycle is not None:
                return cycle
    return None


def describe(cycle: list[str], graph: dict[str, dict[str, int]]) -> str:
    return " -> ".join(f"{a} (line {graph[a][b]})" for a, b in zip(cycle, cycle[1:])) \
        + f" -> {cycle[-1]}"


def layer_violations(graph: dict[str, dict[str, int]], layer: dict[str, int]) -> list[str]:
    """Each import of a module of a higher layer than the importer's, and each module that no
    layer holds."""
    problems = [f"{module} is in no layer: add it to LAYERS" for module in sorted(graph)
                if module not in layer]
    for module in sorted(graph):
        for target, line in sorted(graph[module].items()):
            if module in layer and target in layer and layer[target] > layer[module]:
                problems.append(
                    f"{module} (layer {layer[module]}, {LAYERS[layer[module]][0]}) imports "
                    f"{target} (layer {layer[target]}, {LAYERS[layer[target]][0]}) on line "
                    f"{line}")
    return problems


def test_the_package_imports_without_a_cycle():
    graph, _ = import_graph(PACKAGE)
    assert len(graph) >= 25
    cycle = find_cycle(graph)
    assert cycle is None, f"a cycle of imports: {describe(cycle, graph)}"


def test_no_module_imports_one_of_a_higher_layer():
    graph, _ = import_graph(PACKAGE)
    problems = layer_violations(graph, LAYER)
    assert not problems, "\n".join(problems)
    assert set(LAYER) == set(graph), sorted(set(LAYER) ^ set(graph))


def test_imports_for_type_checking_name_modules_that_exist():
    _, stale = import_graph(PACKAGE)
    assert not stale, "\n".join(stale)


# ---------------------------------------------------------------- the checks themselves


def _package(tmp_path: Path, files: dict[str, str]) -> Path:
    root = tmp_path / "vornake"
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


@pytest.mark.parametrize("files, cycle", [
    # A name read from the package's __init__, which imports the module back.
    ({"__init__.py": "ESTIMATORS = ()\nfrom .low import f\n",
      "low.py": "from . import ESTIMATORS\ndef f(): pass\n"},
     ["vornake", "vornake.low", "vornake"]),
    # A cycle hidden in a function.
    ({"__init__.py": "", "a.py": "from .b import g\ndef f(): pass\n",
      "b.py": "def g():\n    from .a import f\n    return f\n"},
     ["vornake.a", "vornake.b", "vornake.a"]),
    # Deep inside a method, a with block and a try block; and an absolute import.
    ({"__init__.py": "", "a.py": "import vornake.b\n",
      "b.py": "class C:\n    def m(self):\n        with open('x'):\n            try:\n"
              "                from vornake import a\n            except ImportError:\n"
              "                pass\n"},
     ["vornake.a", "vornake.b", "vornake.a"]),
    # Within a subpackage: its __init__ and a module of it.
    ({"__init__.py": "", "cli/__init__.py": "from .parser import main\nPROG = 'x'\n",
      "cli/parser.py": "def main():\n    from . import PROG\n"},
     ["vornake.cli", "vornake.cli.parser", "vornake.cli"]),
], ids=["package init", "lazy", "nested", "subpackage"])
def test_a_planted_cycle_is_found_and_named(tmp_path, files, cycle):
    graph, _ = import_graph(_package(tmp_path, files))
    assert find_cycle(graph) == cycle


def test_imports_for_type_checking_are_no_cycle_but_are_checked(tmp_path):
    root = _package(tmp_path, {
        "__init__.py": "",
        "a.py": "from .b import g\n",
        "b.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import f\n"
                "    from .gone import h\ndef g(): pass\n",
    })
    graph, stale = import_graph(root)
    assert find_cycle(graph) is None
    assert stale == ["vornake.b, line 4: vornake.gone"]


def test_an_import_of_a_higher_layer_is_named_with_both_layers(tmp_path):
    root = _package(tmp_path, {"__init__.py": "", "_checks.py": "import vornake.batch\n",
                               "batch.py": "from . import _checks\n", "new.py": ""})
    graph, _ = import_graph(root)
    batches = LAYER["vornake.batch"]
    layer = {"vornake": LAYER["vornake"], "vornake._checks": 0, "vornake.batch": batches}
    assert layer_violations(graph, layer) == [
        "vornake.new is in no layer: add it to LAYERS",
        f"vornake._checks (layer 0, constants and checks) imports vornake.batch (layer "
        f"{batches}, batches) on line 1",
    ]


# ---------------------------------------------------------------- what the moves keep


@pytest.mark.parametrize("home, name, model", [
    ("vornake.inference", "arma_results", {}),
    ("vornake.arima", "arima_results", {"d": 1}),
    ("vornake._arma_results", "arma_results", {}),
    ("vornake._arima_results", "arima_results", {"d": 1}),
])
def test_results_pickled_under_their_former_modules_load(home, name, model):
    """A pickle names the class of the results by the module that defined it and its name
    there. The results classes were defined in vornake.inference and vornake.arima, then in
    vornake._arma_results and vornake._arima_results (arma_results for ARMA fits,
    arima_results for ARIMA fits); every one of those names is still the class of the results,
    so that pickles written then load."""
    import importlib
    import pickle

    import numpy as np

    import vornake as vk

    results = vk.fit(vk.simulate(phi=[0.5], n=120, seed=4), 1, 0, "mle", **model)
    kind = type(results)
    assert getattr(importlib.import_module(home), name) is kind
    module, qualname = kind.__module__, kind.__qualname__
    try:
        kind.__module__, kind.__qualname__ = home, name
        old = pickle.dumps(results)
    finally:
        kind.__module__, kind.__qualname__ = module, qualname
    assert f"{home}".encode() in old and name.encode() in old
    assert home == kind.__module__ or kind.__module__.encode() not in old
    again = pickle.loads(old)
    assert type(again) is kind
    np.testing.assert_array_equal(again.params, results.params)
    assert again.summary().as_text() == results.summary().as_text()


def test_the_names_of_the_moved_code_are_where_they_were():
    """What moved between modules is still importable where it was, as the same object."""
    import importlib

    import vornake as vk

    homes = {
        "vornake": ["ESTIMATORS", "__version__", "ols", "mle", "s", "mm", "ftau", "bip_mm",
                    "simulate", "fit", "results", "arma_results", "arima_results",
                    "COV_TYPES", "acf", "pacf"],
        "vornake.inference": ["arma_results", "fit", "results", "COV_TYPES"],
        "vornake.arima": ["arima_results", "arma_results", "fit_arima", "NearUnitRootWarning",
                          "parameter_names", "check_fixed", "check_seasonal", "check_trend",
                          "check_boxcox", "check_boxcox_value", "check_model", "is_plain",
                          "boxcox_transform", "boxcox_inverse", "differencing_coefficients",
                          "TRENDS", "largest_inverse_ar_root", "warn_near_unit_root"],
        "vornake.batch": ["fit_many", "available_cores", "to_frame", "arima_frame"],
        "vornake.selection": ["quiet", "select_order", "order_selection", "criterion_value"],
        "vornake.correlation": ["acf", "pacf", "ROBUST_ORDER"],
        "vornake.cli": ["main", "DEFAULT_METHOD", "fit_to_json", "arima_to_json", "read_series",
                        "read_exog", "parse_number", "build_parser", "run_fit", "run_select",
                        "run_simulate", "verdict", "UserError", "UnusableFit", "USAGE_ERROR",
                        "FAILED"],
    }
    for module, names in homes.items():
        found = importlib.import_module(module)
        missing = [name for name in names if not hasattr(found, name)]
        assert not missing, (module, missing)
    assert vk.arima.arima_results is vk.arima_results
    assert vk.inference.arma_results is vk.arma_results
    assert vk.batch.available_cores is vk._threads.available_cores
    assert vk.selection.quiet is vk._threads.quiet
    assert vk.correlation.acf is vk.acf
