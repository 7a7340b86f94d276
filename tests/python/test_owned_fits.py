"""A fit owns the data it was fitted on: changing the model it was given changes nothing of the
fit, its model is read-only, and records that __new__ made without their data raise instead of
reading memory that was never initialised."""

import copy
import copyreg
import gc
import io
import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _vornake as vk
import vornake
from reference import arma_series

MODEL_MEMBERS = ["p", "q", "n", "r", "num_params", "sigma", "mu", "missing"]


@pytest.fixture(scope="module")
def old_and_new():
    rng = np.random.default_rng(20261231)
    old = arma_series(rng, 240, phi=[0.6], theta=[0.3], mu=4.0)
    new = 50.0 + 3.0 * arma_series(rng, 90, phi=[-0.4], mu=0.0)
    return old, new


def model_members(model):
    return [getattr(model, m) for m in MODEL_MEMBERS]


def assert_same_estimates(a, b):
    np.testing.assert_array_equal(a.params.phi, b.params.phi)
    np.testing.assert_array_equal(a.params.theta, b.params.theta)
    assert a.params.mu == b.params.mu
    assert (a.result.method, a.result.final_cost) == (b.result.method, b.result.final_cost)


@pytest.mark.parametrize("name", vornake.ESTIMATORS)
def test_changing_the_model_leaves_earlier_fits_with_their_own_data(name, old_and_new):
    old, new = old_and_new
    estimator = getattr(vk, name)
    model = vk.arma_model(old, 1, 1)
    fit = estimator(model)
    model.y = new
    model.p = 2
    model.mu, model.sigma = 50.0, 3.0
    # The independent check: a fit of a fresh model of the old data.
    fresh = estimator(vk.arma_model(old, 1, 1))
    assert_same_estimates(fit, fresh)
    np.testing.assert_array_equal(fit.model.y, old)
    assert model_members(fit.model) == model_members(fresh.model)
    # Statistics, residuals and forecasts of the fit's own data.
    mine, theirs = vk.statistics(fit), vk.statistics(fresh)
    assert mine.nobs == len(old)
    assert (mine.sigma2, mine.llf, mine.aic) == (theirs.sigma2, theirs.llf, theirs.aic)
    np.testing.assert_array_equal(mine.resid, theirs.resid)
    a, b = vk.forecast(fit, 6), vk.forecast(fresh, 6)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    results, expected = vornake.results(fit), vornake.results(fresh)
    np.testing.assert_array_equal(results.resid, expected.resid)
    np.testing.assert_array_equal(results.forecast(4), expected.forecast(4))
    assert results.nobs == len(old)
    # A refit of the fit's model uses its median and scale, not those written into the model.
    assert_same_estimates(estimator(fit.model), fresh)
    assert_same_estimates(vk.ols(fit.model), vk.ols(vk.arma_model(old, 1, 1)))


def test_the_model_of_a_fit_is_read_only(old_and_new):
    old, new = old_and_new
    model = vk.arma_model(old, 1, 1)
    fit = vk.mm(model)
    own = fit.model
    assert own.read_only and not model.read_only
    assert fit.model is own  # one Python object while it lives
    before = model_members(own)
    values = {"y": new, "p": 3, "q": 0, "n": 5, "r": 7, "num_params": 1, "sigma": 2.0,
              "mu": -1.0}
    for member, value in values.items():
        with pytest.raises(AttributeError, match=f"cannot set '{member}'.*arma_model\\(y, p, q"):
            setattr(own, member, value)
    with pytest.raises(AttributeError):
        own.missing = 3
    with pytest.raises(ValueError, match="read-only"):
        own.y[0] = 1e6
    assert model_members(own) == before
    np.testing.assert_array_equal(own.y, old)
    # The model given to the estimator stays a model like any other.
    model.p = 2
    assert model.p == 2 and fit.model.p == 1
    # A copy of the fit's model is read-only too; a new model made of its data is not.
    for twin in (copy.copy(own), copy.deepcopy(own), pickle.loads(pickle.dumps(own))):
        assert twin.read_only and model_members(twin) == before
    changeable = vk.arma_model(own.y, own.p, own.q)
    changeable.p = 2
    assert not changeable.read_only and changeable.p == 2


def test_a_fits_model_outlives_the_fit_and_its_copies_share_it(old_and_new):
    old, _ = old_and_new
    fit = vk.ols(vk.arma_model(old, 2, 0))
    gc.collect()
    own = fit.model
    shallow = copy.copy(fit)
    assert shallow.model is own
    refit = vk.mle(own)
    assert refit.model is own  # a fit of a fit's model shares it
    del fit, shallow, refit
    gc.collect()
    np.testing.assert_array_equal(own.y, old)
    assert (own.p, own.q, own.n) == (2, 0, len(old))
    # Batch fits hold the models their series went into, read-only as well.
    fits = vornake.fit_many([old, old[:150]], 1, 0, method="ols", workers=2)
    assert [f.model.n for f in fits] == [len(old), 150]
    assert all(f.model.read_only for f in fits) and fits[0].model is not fits[1].model
    assert_same_estimates(fits[1], vk.ols(vk.arma_model(old[:150], 1, 0)))


def old_format_pickle(fit):
    """The pickle of a fit as the versions before read-only models wrote it: the fit's state
    holds its model, pickled as a changeable model (nine members)."""
    class EarlierPickler(pickle.Pickler):
        def reducer_override(self, value):
            if type(value) is vk.arma_model:
                return (copyreg.__newobj__, (vk.arma_model,), value.__getstate__()[:9])
            return NotImplemented

    buffer = io.BytesIO()
    EarlierPickler(buffer, protocol=pickle.HIGHEST_PROTOCOL).dump(fit)
    return buffer.getvalue()


def test_pickles_of_earlier_versions_still_load(old_and_new):
    old, _ = old_and_new
    fits = [vk.ols(vk.arma_model(old, 1, 1))]
    fits.append(vk.mle(fits[0].model))
    for fit in fits:
        data = old_format_pickle(fit)
        restored = pickle.loads(data)
        assert restored.model.read_only
        assert model_members(restored.model) == model_members(fit.model)
        np.testing.assert_array_equal(restored.model.y, old)
        assert repr(restored) == repr(fit)
    # A state whose model is a changeable one (as those pickles hold): the fit takes a copy.
    given = vk.arma_model(old, 1, 1)
    state = fits[0].__getstate__()
    restored = vk.arma_fit.__new__(vk.arma_fit)
    restored.__setstate__((given,) + state[1:])
    assert restored.model is not given and restored.model.read_only
    given.y = old[:20]
    assert restored.model.n == len(old)
    np.testing.assert_array_equal(restored.model.y, old)
    # The read-only model's own state is its members and True; the earlier forms still load.
    model_state = fits[0].model.__getstate__()
    assert len(model_state) == 10 and model_state[9] is True
    for earlier in (model_state[:9], model_state[:8]):
        back = vk.arma_model.__new__(vk.arma_model)
        back.__setstate__(earlier)
        assert not back.read_only and model_members(back) == model_members(fits[0].model)
    assert len(given.__getstate__()) == 9


# The records of the module, and what the child does with each one that __new__ made: every
# use must raise TypeError, and no use may crash the process or show uninitialised memory.
UNINITIALISED_CHILD = r"""
import copy, json, pickle, sys
import numpy as np
import _vornake as vk

RECORDS = ["arma_model", "arma_params", "estimation_result", "arma_fit", "fit_statistics",
           "arima_params", "arima_fit", "outlier", "filter_output", "robust_analysis"]

def attempt(label, call):
    try:
        value = call()
    except TypeError as error:
        outcome = ["TypeError", str(error)]
    except Exception as error:  # any other exception is a wrong answer, not a crash
        outcome = [type(error).__name__, str(error)]
    else:
        outcome = ["returned", repr(value)[:200]]
    print(json.dumps([label, outcome]), flush=True)

for name in RECORDS:
    cls = getattr(vk, name)
    blank = cls.__new__(cls)
    if "__repr__" in vars(cls):
        attempt(f"{name} repr", lambda: repr(blank))
    if "__getstate__" in vars(cls):
        attempt(f"{name} getstate", lambda: blank.__getstate__())
        attempt(f"{name} pickle", lambda: pickle.dumps(blank))
        attempt(f"{name} copy", lambda: copy.copy(blank))
    for member, value in sorted(vars(cls).items()):
        if isinstance(value, property):
            attempt(f"{name}.{member}", lambda: getattr(blank, member))

model = vk.arma_model.__new__(vk.arma_model)
fit = vk.arma_fit.__new__(vk.arma_fit)
params = vk.arma_params.__new__(vk.arma_params)
good = vk.arma_model(np.sin(np.arange(80.0)), 1, 0)
for member in ["y", "p", "mu"]:
    attempt(f"set arma_model.{member}", lambda: setattr(model, member, 1))
for estimator in ["ols", "mle", "s", "mm", "ftau", "bip_mm"]:
    attempt(f"{estimator}(model)", lambda: getattr(vk, estimator)(model))
attempt("statistics(fit)", lambda: vk.statistics(fit))
attempt("forecast(fit)", lambda: vk.forecast(fit, 3))
attempt("smoothed_values(fit)", lambda: vk.smoothed_values(fit))
attempt("log_likelihood(model)", lambda: vk.log_likelihood(model, vk.arma_params([0.1], [], 0)))
attempt("log_likelihood(params)", lambda: vk.log_likelihood(good, params))
attempt("setstate of a fit with a blank model", lambda: vk.arma_fit.__new__(vk.arma_fit)
        .__setstate__((model, vk.arma_params([0.1], [], 0.0), vk.estimation_result(), None, None)))

class Forgetful(vk.arma_model):
    def __init__(self):
        pass

attempt("subclass without the base's __init__", lambda: Forgetful())
forgetful = Forgetful.__new__(Forgetful)
attempt("subclass made by __new__, .y", lambda: forgetful.y)
attempt("subclass made by __new__, ols", lambda: vk.ols(forgetful))

# What pickle does: __new__, then __setstate__, gives a record like any other.
restored = vk.arma_model.__new__(vk.arma_model)
restored.__setstate__(good.__getstate__())
print(json.dumps(["restored", [restored.n, restored.p, float(restored.y[3])]]), flush=True)
print(json.dumps(["done", []]), flush=True)
"""


def test_records_made_by_new_alone_raise_type_error(child_processes):
    child = child_processes([sys.executable, "-c", UNINITIALISED_CHILD], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    outcomes = dict(json.loads(line) for line in out.splitlines())
    assert "done" in outcomes, out + err
    restored = outcomes.pop("restored")
    assert restored == [80, 1, float(np.sin(3.0))]
    outcomes.pop("done")
    # Every record was reached, through each of its properties.
    for name in ["arma_model", "arma_fit", "fit_statistics", "robust_analysis", "arima_fit"]:
        assert f"{name} pickle" in outcomes and f"{name} copy" in outcomes
    assert {"arma_model repr", "arma_fit repr", "arma_params repr"} <= outcomes.keys()
    assert {"arma_model.y", "arma_model.sigma", "arma_fit.model", "arma_fit.params",
            "fit_statistics.resid", "robust_analysis.outliers"} <= outcomes.keys()
    wrong = {label: outcome for label, outcome in outcomes.items()
             if outcome[0] != "TypeError"}
    assert not wrong, wrong
    for label, (_, message) in outcomes.items():
        if label == "subclass without the base's __init__":
            assert "__init__() must be called" in message, message
        else:
            assert "holds no data" in message and "__new__" in message, (label, message)
    assert "holds no data" in outcomes["arma_fit.model"][1]
    assert outcomes["ols(model)"][1].startswith("This arma_model object")
    assert outcomes["statistics(fit)"][1].startswith("This arma_fit object")
    assert outcomes["subclass made by __new__, .y"][1].startswith("This Forgetful object")
