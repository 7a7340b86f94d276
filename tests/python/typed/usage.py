"""A typed program using vornake, checked by mypy --strict in test_package.py: every type
the stubs give is pinned with assert_type, so a stub that went missing (Any) fails too."""

import copy
import pickle
from collections.abc import Callable
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake
import vornake as vk

Array = npt.NDArray[np.float64]

y = vk.simulate(phi=[0.7], theta=np.array([0.3]), mu=20.0, n=300, burn_in=50, seed=42)
assert_type(y, Array)
assert_type(vk.simulate(), Array)
assert_type(vk.simulate([0.5], [], 0.0, 10, [], 100, 1), Array)

model = vk.arma_model(y, 1, 1)
assert_type(model, _vornake.arma_model)
assert_type(model.y, Array)
assert_type(model.p + model.q + model.n + model.r + model.num_params, int)
assert_type(model.mu * model.sigma, float)
model.y = [1.0, 2.0]
model.p = 2

estimators: dict[str, Callable[[vk.arma_model], vk.arma_fit]] = {
    "ols": vk.ols,
    "mle": vk.mle,
    "s": vk.s,
    "mm": vk.mm,
    "ftau": vk.ftau,
    "bip_mm": vk.bip_mm,
}
model = vk.arma_model(y, 1, 1)
for name in vk.ESTIMATORS:
    fit = estimators[name](model)
    assert_type(fit.model, vk.arma_model)
    assert_type(fit.params, vk.arma_params)
    assert_type(fit.params.phi, Array)
    assert_type(fit.params.mu, float)
    assert_type(fit.result, vk.estimation_result)
    assert_type(fit.result.convergence, bool)
    assert_type(fit.result.final_cost, float)
    assert_type(fit.result.report, str)
    assert_type(fit.result.method, vk.estimation_method)
    assert_type(fit.initial_params, vk.arma_params | None)
    assert_type(fit.initial_result, vk.estimation_result | None)
    if fit.initial_params is not None:
        start: Array = fit.initial_params.theta
    text: str = repr(fit)

method = vk.estimation_method.bmm
assert_type(method, vk.estimation_method)
assert_type(method.name, str)
assert_type(method.value, int)
assert_type(int(method), int)
assert_type(vk.estimation_method(4) == vk.estimation_method.s, bool)
members: dict[str, vk.estimation_method] = vk.estimation_method.__members__

params = vk.arma_params(phi=[0.5], theta=[], mu=1.0)
params.mu = 2.0
result = vk.estimation_result()
result.method = vk.estimation_method.mm

restored = pickle.loads(pickle.dumps(vk.ols(model)))
twin = copy.deepcopy(vk.mle(model))
assert_type(twin, vk.arma_fit)
assert_type(copy.copy(params), vk.arma_params)
assert_type(params.__getstate__()[2], float)
assert_type(model.__getstate__()[0], Array)
assert_type(twin.__getstate__()[3], vk.arma_params | None)

assert_type(vk.__version__, str)
assert_type(vk.ESTIMATORS, tuple[str, ...])

# Reading a fit.
res = vk.fit(y, 1, 1, "mm")
assert_type(res, vk.arma_results)
assert_type(vk.results(vk.ols(model)), vk.arma_results)
assert_type(res.model, vk.arma_model)
assert_type(res.raw, vk.arma_fit)
assert_type(res.method, str)
assert_type(res.nobs, int)
assert_type(res.sigma2 + res.llf + res.aic + res.bic + res.efficiency, float)
# NumPy in gives NumPy out, a pandas series pandas objects on its index (the estimates and
# their uncertainty by parameter name): either way Any.
assert_type(res.params, Any)
assert_type(res.bse, Any)
assert_type(res.tvalues, Any)
assert_type(res.pvalues, Any)
assert_type(res.conf_int(0.1), Any)
assert_type(res.cov_params(), Any)
assert_type(res.resid, Any)
assert_type(res.fittedvalues, Any)
assert_type(res.outliers(k=2.5), pd.DataFrame)
assert_type(res.forecast(5), Any)
assert_type(res.forecast_interval(5, alpha=0.1, interval="bootstrap", seed=1), Any)
assert_type(res.forecast_frame(5, 0.1), Any)
assert_type(res.cov_type, str)
assert_type(res.fit_scale, float)
assert_type(res.summary(), vk.arma_summary)
assert_type(res.summary().as_text() + res.summary().as_html() + str(res.summary()), str)
assert_type(res.estimator, str | None)
assert_type(vk.results(vk.bip_mm(model), estimator="bip_mm"), vk.arma_results)
assert_type(res.outliers(), pd.DataFrame)
assert_type(res.ljung_box(10), pd.DataFrame)
assert_type(res.cleaned, Any)
assert_type(res.robust, bool)
assert_type(vk.fit(y, 1, 1, "mle", robust=True), vk.arma_results)
assert_type(vk.acf(y, 10), Array)
assert_type(vk.pacf(y, 10, robust=False), Array)
assert_type(vk.detect_outliers(y, res.raw.params, 1.0, 4.0), list[vk.outlier])
assert_type(vk.robust_filter(y, res.raw.params, 1.0).prediction, Array)
assert_type(vk.analyse(res.raw, 1.0, 4.0).outliers[0].type, str)
stats = vk.statistics(res.raw)
assert_type(stats, vk.fit_statistics)
assert_type(stats.covariance, Array)
assert_type(stats.regular, bool)
assert_type(stats.boundary, bool)
assert_type(res.boundary, bool)
assert_type(res.warning, str | None)
assert_type(vk.boundary_irregularity([0.5], [-1.0]), str)
assert_type(stats.nobs, int)
assert_type(_vornake.forecast(res.raw, 3), tuple[Array, Array])
assert_type(vk.log_likelihood(model, res.raw.params), float)
assert_type(vk.arma_information([0.5], [0.2]), Array)

fits = vk.fit_many([y, y[:100], [1.0, 2.0]], 1, 1, method="mm", workers=2, progress=False)
assert_type(vk.fit_many([y], 1, 1, progress=None), list[vk.arma_fit | Exception])
assert_type(fits, list[vk.arma_fit | Exception])
assert_type(vk.fit_many([y], 0, 1, "mle", d=1, trend="n", exog=[y]), list[Any])
assert_type(vk.fit_many([y], 0, 1, "mle", d=1, as_frame=True), pd.DataFrame)
for outcome in fits:
    if isinstance(outcome, vk.arma_fit):
        assert_type(outcome.params.phi, Array)

# A series with gaps (NaN marks a value that was not observed).
gappy = vk.arma_model([1.0, float("nan"), 2.0, 0.5, 3.0, 1.5, 2.5, 0.0, 1.0], 1, 0)
assert_type(gappy.missing, int)
assert_type(gappy.missing_mask, npt.NDArray[np.bool_])
gappy_res = vk.results(vk.mle(gappy))
assert_type(gappy_res.missing + stats.missing, int)
assert_type(gappy_res.missing_mask, npt.NDArray[np.bool_])
assert_type(gappy_res.filled, Any)  # NumPy or pandas, as the series
assert_type(vk.smoothed_values(gappy_res.raw), Array)

# New values at the same parameters, another series, and the rolling-origin evaluation.
assert_type(res.append(y[:10]), vk.arma_results)
assert_type(res.apply(y), vk.arma_results)
assert_type(vk.cross_validation(y, 5, 2, order=(1, 0, 1), method="mle"), pd.DataFrame)
