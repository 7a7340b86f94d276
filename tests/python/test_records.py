import gc
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vornake as vk
from reference import model_scale


def doc(*lines):
    """The documentation-string layout of the module: a leading newline, text lines indented by
    8 spaces (descriptions, given here with a leading '>', by 12), blank lines of exactly 8
    spaces, and a trailing newline plus 4 spaces."""
    out = []
    for line in lines:
        if line.startswith(">"):
            out.append(" " * 12 + line[1:])
        else:
            out.append(" " * 8 + line)
    return "\n" + "\n".join(out) + "\n    "


def estimator_doc(first_line):
    """The documentation string every estimator shares after its own first line."""
    return doc(
        first_line, "",
        "Parameters", "----------",
        "model : arma_model", ">The ARMA model to fit.", "",
        "Returns", "-------",
        "arma_fit", ">The fit result, including estimated parameters and diagnostics.",
    )


# ---------------------------------------------------------------- arma_model


@pytest.mark.parametrize(
    "series",
    [[3.0, 1.0, 2.0], np.array([3.0, 1.0, 2.0]), np.array([[3.0], [1.0], [2.0]]), [3, 1, 2]],
    ids=["list", "1-d array", "column", "int list"],
)
def test_model_from_short_series(series):
    model = vk.arma_model(series, 1, 0)
    assert (model.n, model.p, model.q, model.r) == (3, 1, 0, 1)
    assert model.mu == 2.0
    assert model.sigma == pytest.approx(1.06, abs=0.005)
    np.testing.assert_array_equal(model.y, [3.0, 1.0, 2.0])


def test_model_scale_matches_independent_computation(rng):
    y = rng.standard_t(3, size=257) * 2.0 + 5.0
    y[10] = 300.0
    model = vk.arma_model(y, 2, 1)
    mu, sigma = model_scale(y)
    assert model.mu == mu
    assert model.sigma == pytest.approx(sigma, rel=1e-12)
    assert (model.n, model.r, model.num_params) == (257, 2, 4)


def test_model_even_length_and_orders():
    assert vk.arma_model([4.0, 1.0, 3.0, 2.0], 0, 0).mu == 2.5
    assert vk.arma_model([4.0, 1.0, 3.0, 2.0], 2, 3).r == 3
    single = vk.arma_model([7.0], 0, 0)
    assert (single.mu, single.sigma) == (7.0, 0.0)


def test_empty_series_is_rejected():
    with pytest.raises(ValueError, match="empty"):
        vk.arma_model([], 1, 0)


@pytest.mark.parametrize(
    "args",
    [([1.0, 2.0], 1.5, 0), ([1.0, 2.0], 1, "0"), ("abc", 1, 0), (np.ones((3, 2)), 1, 0),
     (None, 1, 0)],
    ids=["float order", "str order", "str series", "matrix", "None"],
)
def test_model_constructor_type_errors(args):
    with pytest.raises(TypeError):
        vk.arma_model(*args)


@pytest.mark.parametrize("y, says", [
    (np.array([1.0 + 2.0j, 2.0, 3.0]), "complex"),
    (np.arange("2020-01", "2020-04", dtype="datetime64[M]"), "dates"),
    (np.array([1, 2, 3], dtype="timedelta64[s]"), "durations"),
])
def test_model_refuses_values_a_cast_would_change(y, says):
    """Complex values, dates and durations are not converted into other numbers, neither by the
    constructor nor by an assignment of y."""
    with pytest.raises(TypeError, match=says):
        vk.arma_model(y, 1, 0)
    model = vk.arma_model([1.0, 5.0, 2.0, 4.0, 3.0], 1, 0)
    with pytest.raises(TypeError, match=says):
        model.y = y
    np.testing.assert_array_equal(model.y, [1.0, 5.0, 2.0, 4.0, 3.0])


def test_model_attributes_write_one_member_only():
    model = vk.arma_model([1.0, 5.0, 2.0, 4.0, 3.0], 1, 1)
    model.p = 4
    assert model.r == 1
    model.y = [10.0, 20.0]
    np.testing.assert_array_equal(model.y, [10.0, 20.0])
    assert (model.n, model.mu) == (5, 3.0)
    model.sigma = 2.5
    model.num_params = 11
    assert (model.sigma, model.num_params) == (2.5, 11)


def test_vector_attributes_are_read_only_views_that_keep_the_owner_alive():
    params = vk.arma_params([0.5, -0.25], [0.1], 2.0)
    phi = params.phi
    assert phi.dtype == np.float64 and phi.ndim == 1
    assert not phi.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        phi[0] = 1.0
    # A view, not a copy: a second read shares the same memory.
    assert np.shares_memory(phi, params.phi)
    del params
    gc.collect()
    np.testing.assert_array_equal(phi, [0.5, -0.25])

    model = vk.arma_model(np.arange(5.0), 1, 0)
    y = model.y
    del model
    gc.collect()
    np.testing.assert_array_equal(y, np.arange(5.0))


def test_params_constructor_copies_and_assignment_replaces():
    phi = np.array([0.5])
    params = vk.arma_params(phi, [], 1.0)
    phi[0] = 9.0
    assert params.phi[0] == 0.5
    assert params.theta.shape == (0,)
    params.theta = np.array([[0.3], [0.4]])
    np.testing.assert_array_equal(params.theta, [0.3, 0.4])
    params.mu = 3
    assert params.mu == 3.0 and isinstance(params.mu, float)
    with pytest.raises(TypeError):
        vk.arma_params([0.5], [])


# ---------------------------------------------------------------- estimation_result


def test_result_defaults_and_members():
    result = vk.estimation_result()
    assert result.report == ""
    result.method = vk.estimation_method.mm
    result.convergence = True
    result.final_cost = 1.625
    result.report = "solver text"
    assert result.method == vk.estimation_method.mm
    assert repr(result) == (
        "estimation method   MM                 \n"
        "convergence         TRUE               \n"
        "final cost          1.6250            \n"
    )
    with pytest.raises(TypeError):
        result.method = 6


def test_result_prints_non_finite_costs():
    result = vk.estimation_result()
    result.final_cost = float("nan")
    assert repr(result).splitlines()[2] == "final cost          nan               "


# ---------------------------------------------------------------- estimation_method

METHODS = ["hannan_rissanen", "ols", "mle", "ftau", "s", "bs", "mm", "bmm", "fmm"]


def test_enumeration_members_and_conversions():
    em = vk.estimation_method
    assert list(em.__members__) == METHODS
    for value, name in enumerate(METHODS):
        member = getattr(em, name)
        assert int(member) == value and member.value == value and member.name == name
        assert em(value) == member
        assert repr(member) == f"<estimation_method.{name}: {value}>"
        assert str(member) == f"estimation_method.{name}"
        assert pickle.loads(pickle.dumps(member)) == member
        assert [10, 11, 12, 13, 14, 15, 16, 17, 18][member] == 10 + value  # __index__
    assert int(em.bmm) == 7
    assert em(4) == em.s
    assert em.s != em.bs
    assert len({em.ols, em.ols, em.mle}) == 2
    assert "Members:" in em.__doc__
    # Members stay inside the enumeration (module-level ols, s, ... are the estimators).
    for name in METHODS:
        assert getattr(vk, name, None) is not getattr(em, name)
    assert not hasattr(vk, "hannan_rissanen") and not hasattr(vk, "bmm")


# ---------------------------------------------------------------- arma_fit and module


def test_arma_fit_has_no_constructor():
    with pytest.raises(TypeError):
        vk.arma_fit()


def test_no_dynamic_attributes():
    # Records pickle and copy (test_pickle_copy.py) but take no attributes of their own.
    params = vk.arma_params([0.5], [], 0.0)
    with pytest.raises(AttributeError):
        params.sigma = 1.0
    with pytest.raises(AttributeError):
        vk.arma_model([1.0, 2.0], 0, 0).label = "sensor"


def test_documentation_strings():
    assert vk.__doc__.count("\n") == 0 and "vornake" in vk.__doc__
    assert vk.arma_params.__doc__ == doc(
        "Stores ARMA parameters (phi, theta, mu).", "",
        "Parameters", "----------",
        "phi : numpy.ndarray", ">AR coefficients",
        "theta : numpy.ndarray", ">MA coefficients",
        "mu : float", ">Mean parameter",
    )
    assert vk.estimation_result.__doc__ == doc(
        "Stores the outcome of an ARMA parameter estimation.", "",
        "Attributes", "----------",
        "method : estimation_method", ">Which estimation method was used",
        "convergence : bool", ">Whether the optimizer converged",
        "final_cost : float", ">Objective function value",
        "report : str", ">Optional optimizer report",
    )
    assert vk.arma_model.__doc__ == doc(
        "Represents an ARMA model and its associated time series data.", "",
        "Parameters", "----------",
        "y : numpy.ndarray", ">Observed time series",
        "p : int", ">AR order",
        "q : int", ">MA order", "",
        "Attributes", "----------",
        "y : numpy.ndarray", ">Observed time series",
        "p : int", ">AR order",
        "q : int", ">MA order",
        "n : int", ">Length of time series",
        "r : int", ">max(p, q)",
        "num_params : int", ">Number of parameters",
        "sigma : float", ">Scale estimate",
        "mu : float", ">Mean estimate",
    )
    assert vk.arma_fit.__doc__ == doc(
        "Stores the result of an ARMA estimation, including final and initial values.", "",
        "Attributes", "----------",
        "model : arma_model", ">The fitted model",
        "params : arma_params", ">Estimated parameters",
        "result : estimation_result", ">Estimation result and diagnostics",
        "initial_params : arma_params", ">Initial parameter estimates",
        "initial_result : estimation_result", ">Initial estimation result",
    )
    assert vk.estimation_result.method.__doc__ == (
        "Which estimation method was used (estimation_method)"
    )


THIS_PYTHON = f"{sys.version_info.major}.{sys.version_info.minor}"


def _other_python():
    """An interpreter of another minor version than this one, if this machine has one."""
    candidates = [shutil.which(f"python3.{minor}") for minor in (11, 12, 13)]
    for path in [*candidates, "/usr/bin/python3"]:
        if not path or not os.path.exists(path):
            continue
        try:
            out = subprocess.run(
                [path, "-c", f"import sys; print(sys.version_info[:2] != {sys.version_info[:2]})"],
                capture_output=True, text=True, timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip() == "True":
            return path
    return None


def test_import_refused_by_another_python_version():
    python = _other_python()
    if python is None:
        pytest.skip("no Python of another minor version on this machine")
    script = textwrap.dedent(
        f"""
        import importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        found = importlib.util.spec_from_file_location("_vornake", {vk.__file__!r})
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            print("ImportError:", error)
        """
    )
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("ImportError:"), out.stdout + out.stderr
    assert f"Python version mismatch: module was compiled for Python {THIS_PYTHON}" in out.stdout
