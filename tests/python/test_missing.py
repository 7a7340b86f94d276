"""Series with gaps: NaN marks a value that was not observed, in every estimator.

The likelihood with gaps against statsmodels' ARIMA with NaN at the same parameters, each
estimator's objective against its NumPy twin (reference_gaps.py), the smoothed fills against
statsmodels' smoother, forecasts after a gap at the end, and the errors for unusable series."""

import math
import warnings

import numpy as np
import pytest
from statsmodels.tsa.arima.model import ARIMA

import _vornake
import vornake as vk
import reference_gaps as twin
from reference import ORDERS, arma_series

# Positions of the gaps of the fixture below: at the start, one alone, a run of three, and
# the last value.
GAPS = [0, 17, 40, 41, 42, 77, 119]


def with_gaps(y, gaps=GAPS):
    y = np.array(y, dtype=float)
    y[gaps] = np.nan
    return y


@pytest.fixture(scope="module")
def gappy():
    """An ARMA(1, 1) series of 120 values with seven gaps and two gross errors."""
    y = arma_series(np.random.default_rng(22), 120, phi=[0.6], theta=[0.3], mu=3.0)
    y[[30, 90]] += [7.0, -6.0]
    return with_gaps(y)


def statsmodels_llf(y, p, q, phi, theta, mu):
    """statsmodels' exact log-likelihood with the innovation variance profiled out."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = ARIMA(y, order=(p, 0, q), trend="c", concentrate_scale=True)
        return model.loglike(np.concatenate([[mu], phi, theta]))


@pytest.mark.parametrize("orders", [(1, 0), (0, 1), (1, 1), (2, 1), (1, 2), (3, 0)],
                         ids=lambda o: f"p{o[0]}q{o[1]}")
def test_likelihood_with_gaps_is_that_of_statsmodels(gappy, orders):
    p, q = orders
    rng = np.random.default_rng(p * 10 + q)
    phi = [0.5, -0.2, 0.1][:p]
    theta = [0.4, 0.2][:q]
    mu = 2.5
    model = vk.arma_model(gappy, p, q)
    ours = vk.log_likelihood(model, vk.arma_params(phi, theta, mu))
    assert ours == pytest.approx(statsmodels_llf(gappy, p, q, phi, theta, mu), rel=1e-10)
    assert ours == pytest.approx(twin.log_likelihood(gappy, phi, theta, mu), rel=1e-10)
    # A different pattern of gaps, drawn at random, changes the value and still agrees.
    other = with_gaps(np.nan_to_num(gappy, nan=3.0), rng.choice(120, 20, replace=False))
    model = vk.arma_model(other, p, q)
    ours = vk.log_likelihood(model, vk.arma_params(phi, theta, mu))
    assert ours == pytest.approx(statsmodels_llf(other, p, q, phi, theta, mu), rel=1e-10)


def test_mle_fit_with_gaps_agrees_with_statsmodels(gappy):
    fit = vk.fit(gappy, 1, 1, "mle")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ARIMA(gappy, order=(1, 0, 1), trend="c").fit()
    assert fit.raw.result.convergence
    assert fit.llf == pytest.approx(theirs.llf, abs=1e-4)
    np.testing.assert_allclose(fit.params, theirs.params[[1, 2, 0]], atol=2e-3)
    assert fit.sigma2 == pytest.approx(theirs.params[3], rel=1e-2)
    assert fit.nobs == 113 and fit.missing == 7
    assert fit.bic == pytest.approx(-2 * fit.llf + 4 * math.log(113))


def objective_twin(name, fit):
    """The estimator's objective with gaps as a function of (y, phi, theta, mu)."""
    method = fit.result.method.name
    if method == "mm":
        scale = fit.initial_result.final_cost
        return lambda y, phi, theta, mu: twin.mm_objective(y, phi, theta, mu, scale)
    if method == "bmm":
        scale = vk.statistics(fit).fit_scale
        return lambda y, phi, theta, mu: twin.bmm_objective(y, phi, theta, mu, scale)
    return {"ols": twin.ols_objective, "mle": twin.mle_objective, "s": twin.s_objective,
            "ftau": twin.ftau_objective}[name]


@pytest.mark.parametrize("name", vk.ESTIMATORS)
@pytest.mark.parametrize("orders", ORDERS, ids=lambda o: f"p{o[0]}q{o[1]}")
def test_final_cost_with_gaps_is_the_objective_of_the_twin(gappy, name, orders):
    model = vk.arma_model(gappy, *orders)
    fit = getattr(vk, name)(model)
    params = fit.params
    assert np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
    expected = objective_twin(name, fit)(gappy, params.phi, params.theta, params.mu)
    assert fit.result.final_cost == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_bip_s_stage_with_gaps_is_the_objective_of_the_twin(gappy):
    """The BIP-S stage of a bip_mm fit that returns BMM starts from the BIP-S fit."""
    for orders in ORDERS:
        fit = vk.bip_mm(vk.arma_model(gappy, *orders))
        if fit.result.method.name == "bmm":
            at = fit.initial_params
            expected = twin.bip_s_objective(gappy, at.phi, at.theta, at.mu)
            assert fit.initial_result.final_cost == pytest.approx(expected, rel=1e-9)
            return
    pytest.skip("no order gave a BMM fit")


def test_model_keeps_the_series_and_describes_the_observed_values(gappy):
    model = vk.arma_model(gappy, 1, 1)
    np.testing.assert_array_equal(model.y, gappy)
    assert model.missing == 7 and model.n == 120
    np.testing.assert_array_equal(model.missing_mask, np.isnan(gappy))
    assert model.missing_mask.dtype == bool
    mu, sigma = twin.model_scale(gappy)
    assert model.mu == mu
    assert model.sigma == pytest.approx(sigma, rel=1e-12)
    assert "missing=7" in repr(model)
    complete = vk.arma_model(np.nan_to_num(gappy), 1, 1)
    assert complete.missing == 0 and "missing" not in repr(complete)


def test_smoothed_fills_are_statsmodels_smoothed_signal(gappy):
    phi, theta, mu = [0.6], [0.3], 3.0
    fit = vk.mle(vk.arma_model(gappy, 1, 1))
    fit.params.phi, fit.params.theta, fit.params.mu = phi, theta, mu
    ours = vk.smoothed_values(fit)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        smoothed = ARIMA(gappy, order=(1, 0, 1), trend="c").smooth([mu, *phi, *theta, 1.0])
    theirs = smoothed.smoothed_state[0] + mu
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-9)
    # At an observed value the Gaussian smoother returns the value itself.
    seen = ~np.isnan(gappy)
    np.testing.assert_allclose(ours[seen], gappy[seen], rtol=0, atol=1e-9)
    res = vk.results(fit)
    np.testing.assert_array_equal(res.filled[seen], gappy[seen])
    np.testing.assert_allclose(res.filled[~seen], theirs[~seen], atol=1e-9)
    np.testing.assert_array_equal(res.missing_mask, ~seen)


def test_ar1_fill_between_two_observed_values():
    """For an AR(1), E[y_t | y_{t-1}, y_{t+1}] = mu + phi (d_{t-1} + d_{t+1}) / (1 + phi^2)."""
    y = arma_series(np.random.default_rng(5), 60, phi=[0.7], mu=1.0)
    y[30] = np.nan
    fit = vk.mle(vk.arma_model(y, 1, 0))
    phi, mu = 0.7, 1.0
    fit.params.phi, fit.params.mu = [phi], mu
    expected = mu + phi * ((y[29] - mu) + (y[31] - mu)) / (1 + phi * phi)
    assert vk.smoothed_values(fit)[30] == pytest.approx(expected, rel=1e-12)


def test_robust_fill_is_not_dragged_by_an_outlier_next_to_the_gap():
    y = arma_series(np.random.default_rng(8), 300, phi=[0.7], mu=0.0)
    y[150] = np.nan
    clean = vk.results(vk.mle(vk.arma_model(y, 1, 0))).filled[150]
    y[151] += 25.0
    robust = vk.results(vk.mm(vk.arma_model(y, 1, 0))).filled[150]
    gaussian = vk.results(vk.mle(vk.arma_model(y, 1, 0))).filled[150]
    assert abs(robust - clean) < 0.5
    assert abs(gaussian - clean) > 3.0


def test_results_of_a_series_with_gaps(gappy):
    res = vk.fit(gappy, 1, 1, "mm")
    gaps = np.isnan(gappy)
    assert np.isnan(res.resid[gaps]).all() and np.isfinite(res.resid[~gaps][1:]).all()
    # The robust filter predicts through each gap: its prediction is the fitted value there.
    assert np.isfinite(res.fittedvalues).all()
    assert np.isnan(vk.fit(gappy, 1, 1, "mle").fittedvalues[gaps]).all()
    assert not set(res.outliers(0.5).position.tolist()) & set(np.flatnonzero(gaps).tolist())
    assert {30, 90} <= set(res.outliers().position.tolist())
    assert np.isnan(res.cleaned[gaps]).all()
    assert np.isfinite(res.filled).all()
    assert res.nobs == 113 and res.missing == 7
    assert "Missing: 7 values (NaN) not observed; n = 113" in str(res.summary())
    assert np.all(np.isfinite(res.bse))


@pytest.mark.parametrize("first", ["observed", "missing"])
@pytest.mark.parametrize("name", ["ols", "mle", "s", "mm", "ftau", "bip_mm"])
def test_statistics_of_fits_with_gaps_scale_with_the_data(gappy, name, first):
    """sigma2 and the standard errors of a fit with gaps, whether or not the first value was
    observed, are finite and follow the units of the data. The filtered tau's residuals hold
    only the observed values, which its scale correction and sandwich must read within (the
    sanitizer pass sees a read outside them); its scale itself still moves with the units by
    a few per cent, with or without gaps, so only its estimates are compared there."""
    y = gappy.copy()
    if first == "missing":
        y[0] = np.nan
    res = vk.fit(y, 1, 1, name)
    big = vk.fit(1000.0 * y, 1, 1, name)
    assert np.isfinite(res.sigma2) and np.all(np.isfinite(res.bse))
    np.testing.assert_allclose(big.params / [1, 1, 1000], res.params, rtol=1e-6)
    if name == "ftau":
        return
    assert big.sigma2 == pytest.approx(1e6 * res.sigma2, rel=1e-6)
    np.testing.assert_allclose(big.bse[:2], res.bse[:2], rtol=1e-5)
    assert big.bse[2] == pytest.approx(1000.0 * res.bse[2], rel=1e-5)


def test_forecasts_after_a_gap_at_the_end():
    """AR(1) with its last value missing: the forecasts are those from y_{n-2}, two steps and
    more ahead, and so are their variances."""
    y = arma_series(np.random.default_rng(11), 200, phi=[0.6], mu=4.0)
    y[-1] = np.nan
    for name in ("mle", "ols", "mm"):
        res = vk.fit(y, 1, 0, name)
        phi, mu = res.params[0], res.params[1]
        h = np.arange(1, 6)
        np.testing.assert_allclose(res.forecast(5), mu + phi ** (h + 1) * (y[-2] - mu),
                                   rtol=1e-12)
        _, unit = _vornake.forecast(res.raw, 5)
        np.testing.assert_allclose(unit, np.cumsum(phi ** (2 * np.arange(6)))[1:], rtol=1e-12)


def test_mle_forecasts_with_gaps_are_statsmodels(gappy):
    res = vk.fit(gappy, 1, 1, "mle")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ARIMA(gappy, order=(1, 0, 1), trend="c").filter(
            [res.params[2], res.params[0], res.params[1], res.sigma2])
    np.testing.assert_allclose(res.forecast(6), theirs.forecast(6), rtol=1e-9)
    interval = res.forecast_interval(6)
    np.testing.assert_allclose(interval, theirs.get_forecast(6).conf_int(), rtol=1e-9)


def test_leading_gaps_leave_the_likelihood_of_the_rest():
    y = arma_series(np.random.default_rng(4), 150, phi=[0.5], theta=[0.4], mu=-1.0)
    padded = np.concatenate([[np.nan] * 5, y])
    at = vk.arma_params([0.5], [0.4], -1.0)
    assert vk.log_likelihood(vk.arma_model(padded, 1, 1), at) == pytest.approx(
        vk.log_likelihood(vk.arma_model(y, 1, 1), at), rel=1e-13)
    a = vk.mle(vk.arma_model(padded, 1, 1))
    b = vk.mle(vk.arma_model(y, 1, 1))
    np.testing.assert_allclose([*a.params.phi, *a.params.theta, a.params.mu],
                               [*b.params.phi, *b.params.theta, b.params.mu], atol=1e-6)


@pytest.mark.parametrize("name", vk.ESTIMATORS)
def test_every_other_value_missing_still_fits(name):
    """Gaps at every other value leave no complete row for the Hannan-Rissanen regressions:
    the start comes from the interpolated series, and every estimator gives a finite fit."""
    y = arma_series(np.random.default_rng(6), 200, phi=[0.8], mu=2.0)
    y[1::2] = np.nan
    fit = getattr(vk, name)(vk.arma_model(y, 1, 1))
    assert np.all(np.isfinite([*fit.params.phi, *fit.params.theta, fit.params.mu]))
    assert np.all(np.isfinite([*fit.initial_params.phi, *fit.initial_params.theta]))


@pytest.mark.parametrize("y, p, q, message", [
    ([np.nan] * 12, 1, 1, "no observed value: all 12 values are NaN"),
    ([1.0, 2.0, np.inf, np.nan, 3.0] * 4, 0, 0, "holds inf at position 2"),
    ([1.0, np.nan, 2.0, 0.5, np.nan, np.nan, 3.0, np.nan], 1, 1,
     r"length 8 with 4 observed values \(4 missing\) is too short for an ARMA\(1, 1\) model: "
     r".* at least 5 observed values"),
], ids=["all missing", "infinite", "too few observed"])
def test_unusable_series_are_refused_with_what_and_how_many(y, p, q, message):
    for name in vk.ESTIMATORS:
        with pytest.raises(ValueError, match=message):
            getattr(vk, name)(vk.arma_model(y, p, q))


def test_a_changed_series_is_refused():
    model = vk.arma_model([1.0, 2.0, 0.5, 3.0, 2.5, 1.0, 0.0, 2.0], 0, 0)
    model.y = [1.0, np.nan, 0.5, 3.0, 2.5, 1.0, 0.0, 2.0]
    with pytest.raises(ValueError, match="missing = 0 differs from the number of NaN in y, 1"):
        vk.ols(model)


def test_fit_many_fits_series_with_gaps_as_the_estimator_does(gappy):
    series = [gappy, np.nan_to_num(gappy), with_gaps(gappy, [5, 6])]
    fits = vk.fit_many(series, 1, 1, method="bip_mm", workers=2)
    for y, fit in zip(series, fits):
        alone = vk.bip_mm(vk.arma_model(y, 1, 1))
        np.testing.assert_array_equal(fit.params.phi, alone.params.phi)
        assert fit.params.mu == alone.params.mu
        assert fit.model.missing == int(np.isnan(y).sum())


def test_model_pickles_with_its_count_of_gaps(gappy):
    import pickle

    model = vk.arma_model(gappy, 1, 0)
    again = pickle.loads(pickle.dumps(model))
    assert again.missing == 7
    np.testing.assert_array_equal(again.y, gappy)
    earlier = vk.arma_model.__new__(vk.arma_model)
    earlier.__setstate__(model.__getstate__()[:8])  # a pickle without the count
    assert earlier.missing == 7


# ---------------------------------------------------------------- the command line


def run_cli(capsys, *args):
    from vornake import cli

    try:
        status = cli.main([str(a) for a in args])
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    return status, out, err


def test_command_line_reads_gaps_and_fits_with_them(capsys, tmp_path, gappy):
    """Empty cells and NA, NaN, N/A, null (any case) are gaps; --refuse-missing refuses them."""
    import json

    marks = ["NA", "", "nan", "N/A", "null", "NaN", ""]
    rows = ["date,level"]
    spot = 0
    for t, value in enumerate(gappy):
        if np.isnan(value):
            text = marks[spot % len(marks)]
            spot += 1
        else:
            text = repr(float(value))
        rows.append(f"2020-{t},{text}")
    path = tmp_path / "levels.csv"
    path.write_text("\n".join(rows) + "\n", encoding="utf-8")
    status, out, err = run_cli(capsys, "fit", path, "-p", 1, "-q", 1, "--column", "level",
                               "--method", "mm", "--json")
    assert status == 0 and err == "", err
    data = json.loads(out)
    fit = vk.mm(vk.arma_model(gappy, 1, 1))
    assert data["n"] == 120 and data["missing"] == 7
    assert data["phi"] == fit.params.phi.tolist() and data["mu"] == fit.params.mu
    status, out, _ = run_cli(capsys, "fit", path, "-p", 1, "-q", 1, "--column", "level")
    assert status == 0 and "Missing: 7 values (NaN) not observed" in out
    status, out, err = run_cli(capsys, "fit", path, "-p", 1, "-q", 1, "--column", "level",
                               "--refuse-missing")
    assert status == 2 and out == ""
    assert "line 2: missing value 'NA' in column 'level' (--refuse-missing)" in err


def test_command_line_header_above_a_gap(capsys, tmp_path):
    """A header is told from a first value that is missing."""
    y = arma_series(np.random.default_rng(2), 60, phi=[0.5])
    path = tmp_path / "series.txt"
    path.write_text("level\nNA\n" + "".join(f"{v!r}\n" for v in y[1:].tolist()), encoding="utf-8")
    status, out, err = run_cli(capsys, "fit", path, "-p", 1, "-q", 0, "--method", "ols")
    assert status == 0, err
    y[0] = np.nan
    assert out == vk.results(vk.ols(vk.arma_model(y, 1, 0))).summary().as_text() + "\n"


def test_command_line_gaps_among_decimal_commas(capsys, tmp_path):
    y = arma_series(np.random.default_rng(9), 40, phi=[0.5], mu=20.0)
    cells = [f"{v:.4f}".replace(".", ",") for v in y.tolist()]
    cells[7] = "NA"
    path = tmp_path / "komma.txt"
    path.write_text("\n".join(cells) + "\n", encoding="utf-8")
    status, _, err = run_cli(capsys, "fit", path, "-p", 1, "-q", 0)
    assert status == 2 and "--decimal ," in err
    status, out, err = run_cli(capsys, "fit", path, "-p", 1, "-q", 0, "--decimal", ",",
                               "--method", "mle", "--json")
    assert status == 0, err
    import json

    assert json.loads(out)["missing"] == 1
