"""Robust fits of series whose values often repeat: residuals that are exactly zero are an atom
that the robust scales count as perfectly fitted values, so they pull the scale down and, beyond
half of the residuals, to zero. sigma2, the intervals and the standard errors must stay honest
and say what they rest on; the fit's own scale and estimates stay as they are."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from vornake.outliers import m_scale, zero_inflated_variance, zero_residuals
from vornake.selection import _C2, _E_C2, _bisquare, tau_scale


def sticky(share, n=200, sd=473.0, seed=5):
    """A level that moves by whole units (sd `sd`) and stays put at a share `share` of the
    steps: its first differences are exactly zero that often."""
    rng = np.random.default_rng(seed)
    steps = np.round(rng.normal(0.0, sd, n))
    steps[rng.random(n) < share] = 0.0
    return 5000.0 + np.cumsum(steps)


def fit_quietly(y, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = vk.fit(y, *args, **kwargs)
    return res, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def innovation_sd(y):
    """The standard deviation of the first differences, zeros included: the innovation sd of
    the random walk that makes them, computed without any robust scale."""
    return float(np.std(np.diff(y)))


# (share of repeated steps, method, whether the fit's own scale collapses)
CASES = [
    (0.3, "bip_mm", False),
    (0.3, "s", False),
    (0.55, "bip_mm", True),
    (0.55, "mm", True),
    (0.55, "s", True),
    (0.8, "bip_mm", True),
]


@pytest.mark.parametrize("share, method, collapsed", CASES,
                         ids=[f"{c[0]:.0%} {c[1]}" for c in CASES])
def test_sigma2_of_repeated_values_is_the_innovation_variance_and_says_so(share, method,
                                                                          collapsed):
    y = sticky(share)
    res, caught = fit_quietly(y, 0, 0, method, d=1)
    sd = innovation_sd(y)
    # Within the spread of a robust variance estimate over 200 values of the true one.
    assert 0.85 < math.sqrt(res.sigma2) / sd < 1.15, (math.sqrt(res.sigma2), sd)
    assert len(caught) == 1 and caught[0] == res.warning
    assert "residuals are exactly zero" in res.warning and "sigma2 and the intervals" in res.warning
    if collapsed:
        # Its own scale is (near) zero and the estimates fit the zeros: degenerate, as before,
        # and no standard errors resting on that scale.
        assert res.fit_scale < 1e-3 * sd
        assert res.warning.startswith("The fit is degenerate: its scale is zero")
        assert "the standard errors are NaN" in res.warning
        assert np.all(np.isnan(np.asarray(res.bse)))
    else:
        assert res.warning.startswith("The fit's scale is unreliable")
        assert np.all(np.isfinite(np.asarray(res.bse)))
    # The 95% interval of the next value is that of the innovations: +-1.96 of their sd.
    lower, upper = np.asarray(res.forecast_interval(1))[0]
    assert 0.8 * 2 * 1.96 * sd < upper - lower < 1.2 * 2 * 1.96 * sd


def test_the_first_differences_half_zero_weekly_series_keeps_a_scale_for_its_forecasts():
    """A weekly series that stays put half the time, fitted by the defaults of select_order:
    its chosen fit never has sigma2 == 0, and its intervals span the moves of the series."""
    y = pd.Series(sticky(0.55), index=pd.date_range("2020-01-05", periods=200, freq="W"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        res = vk.select_order(y).results
    assert res.sigma2 > 0.1 * innovation_sd(y.to_numpy()) ** 2
    lower, upper = np.asarray(res.forecast_interval(1))[0]
    assert upper - lower > 2.0 * innovation_sd(y.to_numpy())


@pytest.mark.parametrize("method", ["mle", "ols"])
def test_a_classical_fit_counts_the_zeros_as_its_variance_does(method):
    y = sticky(0.55)
    res, caught = fit_quietly(y, 0, 0, method, d=1)
    assert caught == [] and res.warning is None
    assert abs(math.sqrt(res.sigma2) / innovation_sd(y) - 1.0) < 0.05


def test_a_few_zero_residuals_leave_the_robust_scale_alone():
    """Below 5% of zeros the M-scale is within 4% of the innovations' sd: nothing changes."""
    y = vk.simulate(phi=[0.5], n=200, seed=4)
    y[[20, 80, 140]] = y[[19, 79, 139]]  # three repeated values
    res, caught = fit_quietly(np.cumsum(y), 1, 0, "bip_mm", d=1)
    assert caught == [] and res.warning is None and res._zero_ties is None
    assert res.sigma2 == res._stats.sigma2


# Residuals with an atom at zero: the scale of the others times the square root of their share.
ATOMS = [(0.0, None), (0.04, None), (0.06, 0.06), (0.5, 0.5), (0.9, 0.9)]


@pytest.mark.parametrize("share, found", ATOMS, ids=[f"{a[0]:.0%}" for a in ATOMS])
def test_zero_residuals_and_the_scales_built_on_them(share, found):
    rng = np.random.default_rng(8)
    n = 1000
    e = rng.standard_normal(n) * 3.0
    zeros = int(round(share * n))
    e[:zeros] = 1e-12 * rng.standard_normal(zeros)  # zero up to the rounding of a fit
    ties = zero_residuals(np.concatenate([e, [np.nan]]))
    if found is None:
        assert ties is None
        s0 = m_scale(e)  # the tau scale by its definition
        tau = s0 * math.sqrt(np.mean(_bisquare(e / s0, _C2)) / _E_C2)
        assert tau_scale(e) == pytest.approx(tau, rel=1e-14)
        return
    assert ties.zeros == zeros and ties.total == n and ties.share == pytest.approx(found)
    kept = e[zeros:]
    assert np.array_equal(ties.nonzero, kept)
    # The variance of innovations that are zero with probability p0 and N(0, 9) otherwise.
    variance = zero_inflated_variance(ties, 2)
    assert variance == pytest.approx((1 - found) * m_scale(kept, b=0.5 * (kept.size - 2)
                                                           / kept.size) ** 2)
    assert 0.85 < variance / ((1 - found) * 9.0) < 1.15
    assert tau_scale(e) == pytest.approx(math.sqrt(1 - found) * tau_scale(kept))
    assert 0.9 < tau_scale(e) / math.sqrt((1 - found) * 9.0) < 1.1


def test_the_tables_of_fit_many_say_what_vornake_fit_says():
    y = sticky(0.55)
    alone, _ = fit_quietly(y, 0, 0, "bip_mm", d=1)
    table = vk.fit_many({"sticky": y}, 0, 0, "bip_mm", d=1, as_frame=True)
    assert table.loc["sticky"].warning == alone.warning
    assert table.loc["sticky"].sigma2 == pytest.approx(alone.sigma2, rel=1e-12)
    levels = np.diff(y)  # the differences as a series of their own: an ARMA(0, 0) fit
    alone, _ = fit_quietly(levels, 0, 0, "mm")
    table = vk.fit_many({"steps": levels}, 0, 0, "mm", as_frame=True)
    assert alone.warning is not None and table.loc["steps"].warning == alone.warning
