"""Long seasonal periods (s = 24, 52, 168) with seasonal MA terms, in every estimator.

The expanded MA order q* = q + sQ of these models is beyond 99 (168 and 104): the BIP-S stage of
bip_mm sums the MA(infinity) weights of the expanded model until they have decayed, and the
recursions run over the non-zero lags. The series are short enough to keep the suite quick.
"""

from __future__ import annotations

import functools
import warnings

import numpy as np
import pytest
from scipy.signal import lfilter

import _vornake
import vornake as vk
from reference import (
    BIP_KAPPA2,
    bip_residuals,
    ftau_objective,
    levels_bmm_objective,
    levels_fmm_objective,
    m_scale,
    mle_objective,
    mm_objective,
    model_scale,
    ols_objective,
    rho_s,
    s_objective,
)

METHODS = ("ols", "mle", "s", "mm", "ftau", "bip_mm")


def expanded(inner, seasonal, s, sign):
    """The coefficients of z^1 ... of (1 + sign inner(z)) (1 + sign seasonal(z^s)), in the
    library's convention (AR: 1 - sum phi_k z^k, sign -1; MA: 1 + sum theta_k z^k, sign +1)."""
    left = np.concatenate([[1.0], sign * np.asarray(inner, dtype=float)])
    right = np.zeros(s * len(seasonal) + 1)
    right[0] = 1.0
    right[s::s] = sign * np.asarray(seasonal, dtype=float)
    return sign * np.convolve(left, right)[1:]


def seasonal_series(n, phi, theta, seasonal_phi, seasonal_theta, s, seed, d_seasonal=1):
    """Levels y whose seasonal difference (1 - B^s)^D y is the ARMA with the expanded
    coefficients, drawn by vornake.simulate."""
    ar = expanded(phi, seasonal_phi, s, -1.0)
    ma = expanded(theta, seasonal_theta, s, 1.0)
    w = vk.simulate(phi=ar, theta=ma, n=n - s * d_seasonal, burn_in=20 * s, seed=seed)
    y = w
    for _ in range(d_seasonal):
        y = np.concatenate([np.zeros(s), y])
        for t in range(s, len(y)):
            y[t] += y[t - s]
    return y + 50.0


# name: (series, p, q, seasonal order, true parameters in the order of params)
CASES = {
    # hourly, a weekly season: (1,0,0)(0,1,1)_168, five weeks
    "hourly_168": (seasonal_series(840, [0.5], [], [], [-0.6], 168, seed=3),
                   1, 0, (0, 1, 1, 168), [0.5, -0.6]),
    # weekly, a yearly season: (0,0,0)(0,1,2)_52, nine years
    "weekly_52": (seasonal_series(468, [], [], [], [-0.4, 0.3], 52, seed=5),
                  0, 0, (0, 1, 2, 52), [-0.4, 0.3]),
    # hourly, a daily season with a seasonal AR term: (0,0,1)(1,1,1)_24, twenty days
    "hourly_24": (seasonal_series(480, [], [0.3], [-0.4], [-0.6], 24, seed=7),
                  0, 1, (1, 1, 1, 24), [-0.4, 0.3, -0.6]),
}


@functools.lru_cache(maxsize=None)
def fitted(name, method):
    y, p, q, seasonal, _ = CASES[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = vk.fit(y, p, q, method, seasonal=seasonal)
    # A fit that reaches the boundary (ftau's seasonal MA on the shorter hourly series) says
    # so; no other warning is expected.
    for warning in caught:
        assert res.boundary and "boundary" in str(warning.message), str(warning.message)
    return res


# The filters of mle and ftau run over a state of dimension max(p*, q* + 1), which is 105 and
# 169 for the long seasons: code that any order exercises, and slow under the sanitizers (a
# minute a fit), so those fits run in the Release pass only. The recursions of the others,
# which sum over the non-zero lags of the seasonal model, run in both.
SLOW = {("mle", "hourly_168"), ("mle", "weekly_52"), ("ftau", "hourly_168"),
        ("ftau", "weekly_52")}
PAIRS = [pytest.param(method, name, marks=pytest.mark.release_only)
         if (method, name) in SLOW else pytest.param(method, name)
         for name in CASES for method in METHODS]


@pytest.mark.parametrize(("method", "name"), PAIRS)
def test_every_estimator_fits_long_seasons(name, method):
    y, p, q, seasonal, truth = CASES[name]
    res = fitted(name, method)
    assert res.seasonal_order == seasonal
    raw = res.arima
    assert raw.result.convergence, raw.result.report
    params = np.asarray(res.params, dtype=float)
    assert params.shape == (len(truth),) and np.all(np.isfinite(params))
    assert len(raw.expanded.params.theta) == q + seasonal[3] * seasonal[2]
    # The final cost is the estimator's objective at the estimates, recomputed by the
    # reference implementations over every lag of the expanded model.
    w = np.asarray(raw.expanded.model.y)
    full = raw.expanded.params
    args = (w, np.asarray(full.phi), np.asarray(full.theta), full.mu)
    chosen = raw.result.method.name
    delta = np.zeros(seasonal[3])
    delta[-1] = -1.0  # (1 - B^s)
    if chosen == "bmm":
        expected = levels_bmm_objective(y, *args[1:], delta, res.fit_scale)
    elif chosen == "mm":
        expected = mm_objective(*args, res.fit_scale)
    elif chosen in ("mle", "ftau", "fmm") and len(full.theta) > 30:
        # The reference filters in Python take minutes over a state of 105 or 169 (the filters
        # themselves are those of every order; the likelihood is checked through the accuracy
        # below).
        expected = None
    elif chosen == "fmm":
        expected = levels_fmm_objective(y, *args[1:], delta, res.fit_scale)
    else:
        expected = {"ols": ols_objective, "mle": mle_objective, "s": s_objective,
                    "ftau": ftau_objective}[chosen](*args)
    if expected is not None:
        assert raw.result.final_cost == pytest.approx(expected, rel=1e-6)
    forecast = np.asarray(res.forecast(2 * seasonal[3]))
    assert forecast.shape == (2 * seasonal[3],) and np.all(np.isfinite(forecast))
    if method in ("ols", "mle"):
        # Clean series of a few hundred values: the classical fits land near the truth.
        np.testing.assert_allclose(params, truth, atol=0.2)


@pytest.mark.release_only
@pytest.mark.parametrize("name", CASES)
def test_bip_mm_is_near_mle_on_clean_long_seasons(name):
    # The goal of 0.1 on 1,344 hourly values is measured by bench/long_season.py; these
    # series are shorter.
    mle = np.asarray(fitted(name, "mle").params, dtype=float)
    bip = np.asarray(fitted(name, "bip_mm").params, dtype=float)
    np.testing.assert_allclose(bip, mle, atol=0.2)


def long_weights(phi, theta, count=60000):
    """lambda_1 ... lambda_count of (1 - theta(z)) / (1 - phi(z)), by scipy's filter of an
    impulse (an independent division of the two polynomials)."""
    impulse = np.zeros(count + 1)
    impulse[0] = 1.0
    num = np.concatenate([[1.0], -np.asarray(theta, dtype=float)])
    den = np.concatenate([[1.0], -np.asarray(phi, dtype=float)])
    return lfilter(num, den, impulse)[1:]


def bip_s_objective(w, phi, theta, mu):
    """The BIP-S objective of the differenced series w: the M-scale of the BIP residuals at
    sigma_u = sigma / (1 + kappa^2 sum lambda_j^2), the weights from long_weights."""
    _, sigma = model_scale(w)
    sigma_u = sigma / (1.0 + BIP_KAPPA2 * np.sum(long_weights(phi, theta) ** 2))
    return m_scale(bip_residuals(w, phi, theta, mu, sigma_u), 1.625, rho_s)


@pytest.mark.parametrize("name", ["hourly_168", "weekly_52"])
def test_bip_s_stage_sums_the_weights_beyond_ninety_nine(name):
    # Spikes make the BMM fit the one returned (the BIP recursion run on the differenced
    # series here), whose start is the BIP-S fit: its final cost is the BIP-S objective at its
    # estimates, recomputed with the weights of the expanded model from a polynomial division
    # carried to 60,000 terms (q* = 168 and 104, beyond the old buffer of 99 weights).
    y, p, q, seasonal, _ = CASES[name]
    spiked = y.copy()
    at = np.arange(150, len(y) - 20, 37)
    spiked[at] += 15.0 * np.where(np.arange(len(at)) % 2 == 0, 1.0, -1.0)
    raw = _vornake.fit_arima(spiked, (p, 0, q), seasonal, "n", "bip_mm", "differenced")
    assert raw.result.method == vk.estimation_method.bmm
    assert raw.initial_result.method == vk.estimation_method.bs
    start = raw.expanded.initial_params
    phi, theta = np.asarray(start.phi), np.asarray(start.theta)
    assert len(theta) == q + seasonal[3] * seasonal[2]
    w = np.asarray(raw.expanded.model.y)
    recomputed = bip_s_objective(w, phi, theta, start.mu)
    assert raw.initial_result.final_cost == pytest.approx(recomputed, rel=1e-7)
    assert len(theta) > 99
    # Weights cut at 99, as the buffers once did, give another objective: the comparison above
    # tells the two apart.
    _, sigma = model_scale(w)
    cut = sigma / (1.0 + BIP_KAPPA2 * np.sum(long_weights(phi, theta)[:99] ** 2))
    truncated = m_scale(bip_residuals(w, phi, theta, start.mu, cut), 1.625, rho_s)
    assert abs(truncated - recomputed) > 1e-5 * recomputed
