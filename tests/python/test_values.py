"""Records behave like Python values: they pickle, copy and print briefly."""

import copy
import gc
import multiprocessing
import pickle
import weakref

import numpy as np
import pytest

import _vornake as vk
import vornake
from reference import arma_series

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


def pickled(value, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(value, protocol=protocol))


# All three ways of duplicating a record that keep no tie to the original.
DUPLICATES = {
    **{f"pickle {p}": (lambda v, p=p: pickled(v, p)) for p in PROTOCOLS},
    "deepcopy": copy.deepcopy,
}


def assert_same_params(a, b):
    assert type(a) is type(b) is vk.arma_params
    np.testing.assert_array_equal(a.phi, b.phi)
    np.testing.assert_array_equal(a.theta, b.theta)
    assert a.phi.shape == b.phi.shape and a.theta.shape == b.theta.shape
    assert a.mu == b.mu or (np.isnan(a.mu) and np.isnan(b.mu))


def assert_same_result(a, b, same_report=True):
    assert type(a) is type(b) is vk.estimation_result
    assert (a.method, a.convergence, a.final_cost) == (b.method, b.convergence, b.final_cost)
    if same_report:
        assert a.report == b.report


MODEL_MEMBERS = ["p", "q", "n", "r", "num_params", "sigma", "mu"]


def assert_same_model(a, b):
    assert type(a) is type(b) is vk.arma_model
    np.testing.assert_array_equal(a.y, b.y)
    assert a.y.shape == b.y.shape
    assert [getattr(a, m) for m in MODEL_MEMBERS] == [getattr(b, m) for m in MODEL_MEMBERS]


def assert_same_fit(a, b, same_report=True):
    """Equal in every member; a fit computed again differs in the solver's timings only."""
    assert type(a) is type(b) is vk.arma_fit
    assert_same_model(a.model, b.model)
    assert_same_params(a.params, b.params)
    assert_same_result(a.result, b.result, same_report)
    assert_same_params(a.initial_params, b.initial_params)
    assert_same_result(a.initial_result, b.initial_result, same_report)
    assert repr(a) == repr(b)


@pytest.fixture(scope="module")
def series():
    return arma_series(np.random.default_rng(17), 200, phi=[0.6], theta=[0.3], mu=5.0)


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_params_and_results_round_trip(duplicate):
    for params in (vk.arma_params([0.5, -0.25], [0.1], 2.0), vk.arma_params([], [], -1e-300),
                   vk.arma_params([np.nan], [np.inf], np.nan)):
        twin = duplicate(params)
        assert_same_params(params, twin)
        assert not np.shares_memory(params.phi, twin.phi)
    result = vk.estimation_result()
    result.method = vk.estimation_method.bmm
    result.convergence = True
    result.final_cost = 1.625e-7
    result.report = "Solver Summary (v 2.1.0)\nTermination: CONVERGENCE\u00b9\n"
    assert_same_result(result, duplicate(result))
    assert_same_result(vk.estimation_result(), duplicate(vk.estimation_result()))


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_model_comes_back_exactly_as_it_was(duplicate, series):
    """Members changed after construction come back as they were: the constructor's median,
    scale, n and r are not computed again (nor is an empty series refused)."""
    model = vk.arma_model(series, 1, 1)
    assert_same_model(model, duplicate(model))
    model.p = 4
    model.y = series[:50] * 2.0
    model.sigma = 2.5
    model.num_params = -7
    twin = duplicate(model)
    assert_same_model(model, twin)
    assert (twin.n, twin.r, twin.mu) == (200, 1, vk.arma_model(series, 1, 1).mu)
    model.y = []
    assert duplicate(model).y.shape == (0,)


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
@pytest.mark.parametrize("name", vornake.ESTIMATORS)
def test_fit_round_trip_owns_a_copy_of_its_model(duplicate, name, series):
    estimator = getattr(vk, name)
    model = vk.arma_model(series, 2, 1)
    fit = estimator(model)
    twin = duplicate(fit)
    assert_same_fit(fit, twin)
    assert twin.model is not model and twin.model is not fit.model
    # The twin's model is read-only, like the fit's, and a model like any other to fit again:
    # that gives the same fit.
    assert twin.model.read_only
    assert_same_fit(estimator(twin.model), twin, same_report=False)
    # The twin's members are its own.
    twin.params.mu = 123.0
    with pytest.raises(AttributeError, match="cannot set 'sigma'"):
        twin.model.sigma = 0.0
    assert fit.params.mu != 123.0 and model.sigma != 0.0 and twin.model.sigma != 0.0


def test_restored_fit_keeps_its_model_alive_and_then_lets_it_go(series):
    """The fit whose model object is gone: the pickle carries the model, and the restored fit
    keeps its own model, which its model object keeps in turn when the fit is gone."""
    data = pickle.dumps(vk.mle(vk.arma_model(series, 1, 1)))
    gc.collect()
    fit = pickle.loads(data)
    gc.collect()
    np.testing.assert_array_equal(fit.model.y, series)
    assert fit.model.n == 200
    assert repr(fit).startswith("ARMA estimation summary")
    model = fit.model
    held = weakref.ref(fit)
    params = fit.params  # a member keeps the fit alive
    del fit
    gc.collect()
    assert held() is not None and held().model is model
    del params
    gc.collect()
    assert held() is None
    # The model object holds the data on its own.
    np.testing.assert_array_equal(model.y, series)
    assert repr(model) == repr(vk.arma_model(series, 1, 1))


def test_fits_of_one_model_restore_one_model(series):
    model = vk.arma_model(series, 1, 1)
    # A fit of a fit's model shares that model; each fit of the changeable model takes a copy.
    first = vk.ols(model)
    fits = [first, vk.mle(first.model)]
    assert fits[0].model is fits[1].model
    assert vk.mle(model).model is not first.model
    for a, b in (pickled(fits), copy.deepcopy(fits), pickled((model, fits))[1]):
        assert a.model is b.model
        assert a.model is not model and a.model is not fits[0].model
    # The fits' model is their own: the model they were given pickles apart.
    restored_model, restored_fits = pickled((model, fits))
    assert restored_fits[0].model is not restored_model
    assert not restored_model.read_only and restored_fits[0].model.read_only
    assert_same_model(restored_model, restored_fits[0].model)


def test_shallow_copy_shares_the_model_and_nothing_else(series):
    model = vk.arma_model(series, 1, 1)
    fit = vk.ols(model)
    twin = copy.copy(fit)
    assert twin is not fit and twin.model is fit.model
    assert_same_fit(fit, twin)
    twin.params.phi = [0.0]
    twin.result.convergence = False
    assert fit.params.phi[0] != 0.0 and fit.result.convergence
    del model, fit
    gc.collect()
    assert twin.model.n == 200
    for record in (vk.arma_params([0.1], [], 1.0), vk.arma_model(series, 1, 0)):
        shallow = copy.copy(record)
        assert shallow is not record
        shallow.mu = -1.0
        assert record.mu != -1.0


def test_fits_travel_between_processes(series):
    models = [vk.arma_model(series, 1, 1), vk.arma_model(series * 10.0, 2, 0)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        fits = pool.map(vk.mle, models)
    for model, fit in zip(models, fits):
        assert_same_fit(vk.mle(model), fit, same_report=False)


def test_malformed_states_are_refused():
    blank = vk.arma_fit.__new__(vk.arma_fit)
    with pytest.raises(ValueError, match="pickled state of an arma_fit"):
        blank.__setstate__((vk.arma_model([1.0, 2.0], 0, 0),))
    with pytest.raises(ValueError, match="pickled state of an arma_model"):
        vk.arma_model.__new__(vk.arma_model).__setstate__(([1.0], 0, 0))
    with pytest.raises(TypeError):
        vk.arma_params.__new__(vk.arma_params).__setstate__([[0.5], [], 1.0])


# ---------------------------------------------------------------- reprs


@pytest.mark.parametrize(
    "phi, theta, mu, text",
    [([0.5, -0.25], [0.1], 2.0, "arma_params(phi=[0.5, -0.25], theta=[0.1], mu=2)"),
     ([], [], 0.0, "arma_params(phi=[], theta=[], mu=0)"),
     ([0.123456789], [1e-7], 21.5, "arma_params(phi=[0.123457], theta=[1e-07], mu=21.5)"),
     ([np.nan], [-np.inf], 123456789.0, "arma_params(phi=[nan], theta=[-inf], mu=1.23457e+08)")],
)
def test_params_repr(phi, theta, mu, text):
    params = vk.arma_params(phi, theta, mu)
    assert repr(params) == text == str(params)
    shown = ", ".join(f"{x:.6g}" for x in phi)  # %g with 6 significant digits, as Python's
    assert repr(params).startswith(f"arma_params(phi=[{shown}]")


def test_model_repr():
    model = vk.arma_model([1.0, 5.0, 2.0, 4.0, 3.0], 2, 1)
    assert repr(model) == f"arma_model(p=2, q=1, n=5, mu=3, sigma={model.sigma:.6g})"
    model.p, model.mu = 7, -0.5  # the members as they stand
    assert repr(model).startswith("arma_model(p=7, q=1, n=5, mu=-0.5, sigma=")
