"""Reading a fit (vornake.fit, vornake.results): statsmodels' ARIMA on its bundled series and
on simulated ones, and the NumPy twins of reference.py."""

import html.parser
import math
import os
import warnings

import numpy as np
import pytest
from scipy import stats as scipy_stats
from statsmodels.tsa.arima.model import ARIMA

import vornake as vk
from reference import (
    arma_residuals,
    arma_series,
    bip_residuals,
    bmm_objective,
    ftau_scale,
    ftau_standardised,
    gdp_growth,
    m_scale,
    mm_objective,
    psi_opt,
    rho_s,
    rho_tau1,
    sunspots,
)


def simulated(phi, theta, mu, n, seed):
    return lambda: arma_series(np.random.default_rng(seed), n, phi=phi, theta=theta, mu=mu)


# (series, p, q): statsmodels' bundled series and two simulated ones, all with n >= 200.
CASES = {
    "gdp growth ARMA(1, 1)": (gdp_growth, 1, 1),
    "sunspots AR(2)": (sunspots, 2, 0),
    "simulated ARMA(1, 1)": (simulated([0.7], [-0.3], 5.0, 400, 1), 1, 1),
    "simulated ARMA(2, 1)": (simulated([0.5, -0.3], [0.4], -2.0, 600, 2), 2, 1),
}


class Case:
    def __init__(self, name):
        make, self.p, self.q = CASES[name]
        self.y = make()
        self.ours = vk.fit(self.y, self.p, self.q, "mle")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # statsmodels' convergence chatter
            # Standard errors from the observed information matrix (statsmodels' default is
            # the outer product of gradients, which estimates the same matrix less directly).
            self.theirs = ARIMA(self.y, order=(self.p, 0, self.q), trend="c").fit(
                cov_type="oim")

    def their_order(self, values):
        """statsmodels orders its parameters (const, ar..., ma..., sigma2); ours (phi, theta, mu)."""
        values = np.asarray(values)
        return np.r_[values[1 : 1 + self.p + self.q], values[0]]

    def our_params_their_order(self):
        raw = self.ours.raw.params
        return np.r_[raw.mu, raw.phi, raw.theta]


@pytest.fixture(scope="module", params=list(CASES))
def case(request):
    return Case(request.param)


# ---------------------------------------------------------------- against statsmodels


def test_llf_and_aic_of_mle_match_statsmodels_at_the_same_parameters(case):
    model = ARIMA(case.y, order=(case.p, 0, case.q), trend="c", concentrate_scale=True)
    params = case.our_params_their_order()
    llf = model.loglike(params)
    assert case.ours.llf == pytest.approx(llf, rel=1e-6)
    k = case.p + case.q + 2
    assert case.ours.aic == pytest.approx(-2.0 * llf + 2 * k, rel=1e-6)
    assert case.ours.bic == pytest.approx(-2.0 * llf + k * math.log(len(case.y)), rel=1e-6)
    # statsmodels' own criteria at its own optimum, which ours cannot beat by more than the
    # solvers' tolerance.
    assert case.ours.aic == pytest.approx(case.theirs.aic, rel=1e-4)
    assert case.ours.bic == pytest.approx(case.theirs.bic, rel=1e-4)
    # The profiled variance is the scale statsmodels concentrates out.
    assert case.ours.sigma2 == pytest.approx(model.filter(params).scale, rel=1e-6)


def test_standard_errors_of_mle_agree_with_statsmodels(case):
    """mle's default, the observed information, is the inverse Hessian of the log-likelihood,
    which statsmodels' numerical Hessian ("approx") computes at the same parameters; the
    asymptotic form is within 10% of statsmodels' "oim" (Harvey's information matrix, which
    leaves out the terms of the second derivatives that vanish in expectation)."""
    assert case.ours.cov_type == "observed"
    model = ARIMA(case.y, order=(case.p, 0, case.q), trend="c")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        hessian = model.smooth(np.r_[case.our_params_their_order(), case.ours.sigma2],
                               cov_type="approx")
    np.testing.assert_allclose(case.ours.bse, case.their_order(hessian.bse[:-1]), rtol=1e-4)
    asymptotic = vk.results(case.ours.raw, cov_type="asymptotic")
    ratio = asymptotic.bse / case.their_order(case.theirs.bse)
    assert np.all((0.9 < ratio) & (ratio < 1.1)), dict(zip(case.ours.param_names, ratio))


def test_forecasts_and_intervals_agree_with_statsmodels_at_the_same_parameters(case):
    ours = case.ours
    model = ARIMA(case.y, order=(case.p, 0, case.q), trend="c")
    smoothed = model.smooth(np.r_[case.our_params_their_order(), ours.sigma2])
    forecast = smoothed.get_forecast(12)
    np.testing.assert_allclose(ours.forecast(12), forecast.predicted_mean, atol=1e-2)
    for alpha in (0.05, 0.2):
        np.testing.assert_allclose(ours.forecast_interval(12, alpha),
                                   forecast.conf_int(alpha=alpha), atol=1e-2)


@pytest.mark.release_only
def test_intervals_of_mle_and_mm_cover_the_true_values_at_their_level():
    """The 95% intervals of phi, theta and mu over 200 simulated ARMA(1, 1) series."""
    truth = np.array([0.6, 0.3, 1.0])
    covered = {"mle": np.zeros(3), "mm": np.zeros(3)}
    rng = np.random.default_rng(2024)
    runs = 200
    for _ in range(runs):
        y = arma_series(rng, 250, phi=[0.6], theta=[0.3], mu=1.0)
        for method in covered:
            interval = vk.fit(y, 1, 1, method).conf_int(0.05)
            covered[method] += (interval[:, 0] <= truth) & (truth <= interval[:, 1])
    for method, count in covered.items():
        coverage = count / runs
        assert np.all((0.90 <= coverage) & (coverage <= 0.99)), (method, coverage)


# ---------------------------------------------------------------- against the NumPy twins


@pytest.fixture(scope="module")
def contaminated():
    """An ARMA(1, 1) series with gross additive errors at known positions."""
    y = arma_series(np.random.default_rng(5), 300, phi=[0.6], theta=[0.3], mu=10.0)
    positions = np.array([40, 41, 150, 233])
    y[positions] += np.array([12.0, -9.0, 15.0, -11.0])
    return y, positions


@pytest.mark.parametrize("method", vk.ESTIMATORS)
def test_sigma2_is_the_documented_scale_of_each_method(contaminated, method):
    y, _ = contaminated
    res = vk.fit(y, 1, 1, method)
    raw = res.raw
    phi, theta, mu = raw.params.phi, raw.params.theta, raw.params.mu
    e = arma_residuals(y, phi, theta, mu)
    own = res.fit_scale
    if method == "ols":
        assert res.sigma2 == pytest.approx(np.sum(e[1:] ** 2) / (len(y) - 1), rel=1e-12)
    elif method == "s":
        assert own == raw.result.final_cost
    elif method == "mm":
        assert own == raw.initial_result.final_cost
    elif method == "ftau":
        # The criterion's scale where the estimator evaluates it, on the series in standard
        # units (the median and the robust scale of the model), taken back to the series' units.
        location, scale = raw.model.mu, raw.model.sigma
        standard = ftau_scale((y - location) / scale, phi, theta, (mu - location) / scale)
        assert own == pytest.approx(scale * standard, rel=1e-9)
    elif method == "bip_mm":
        # s* is at most the scale the fit carries, and its objective at s* is its final cost.
        assert own <= raw.initial_result.final_cost * (1 + 1e-12)
        objective = (mm_objective(y, phi, theta, mu, own) if res.method == "mm"
                     else bmm_objective(y, phi, theta, mu, own))
        assert objective == pytest.approx(raw.result.final_cost, rel=1e-9)
    if method in ("ols", "mle"):
        assert res.sigma2 == pytest.approx(own**2, rel=1e-15)
    else:
        # sigma2 is the scale equation of the fit's own scale solved over the residuals that
        # are data, with b reduced for the k = 3 estimated parameters.
        rho, b, x = rho_s, 1.625, e[1:]
        if res.method == "bmm":
            x = bip_residuals(y, phi, theta, mu, own)[1:]
        elif method == "ftau":
            location, scale = raw.model.mu, raw.model.sigma
            eps = ftau_standardised((y - location) / scale, phi, theta, (mu - location) / scale)[1]
            rho, b, x = rho_tau1, 0.5, scale * eps[1:]
        count = len(x)
        expected = m_scale(x, b * (count - 3) / count, rho)
        assert math.sqrt(res.sigma2) == pytest.approx(expected, rel=1e-9)
        # A robust scale is not inflated by the gross errors; the Gaussian variance is.
        assert res.sigma2 < 0.6 * vk.fit(y, 1, 1, "ols").sigma2


def test_residuals_fitted_values_and_outliers(contaminated):
    y, positions = contaminated
    res = vk.fit(y, 1, 1, "mm", robust=False)
    raw = res.raw.params
    expected = arma_residuals(y, raw.phi, raw.theta, raw.mu)
    assert np.isnan(res.resid[0]) and np.isnan(res.fittedvalues[0])
    np.testing.assert_allclose(res.resid[1:], expected[1:], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(res.fittedvalues[1:], y[1:] - expected[1:], rtol=1e-12)
    flagged = set(res.outliers().position.tolist())
    assert set(positions) <= flagged
    assert len(flagged) <= len(positions) + 2
    assert set(res.outliers(k=2.0).position.tolist()) >= flagged
    with pytest.raises(ValueError, match="k, the critical value"):
        res.outliers(k=0.0)


def test_efficiency_factor_of_mm_is_its_psi_ratio_over_the_residuals(contaminated):
    y, _ = contaminated
    res = vk.fit(y, 1, 1, "mm", cov_type="asymptotic")
    raw = res.raw
    s = raw.initial_result.final_cost
    x = arma_residuals(y, raw.params.phi, raw.params.theta, raw.params.mu)[1:] / s
    h = 1e-6
    dpsi = (psi_opt(x + h) - psi_opt(x - h)) / (2 * h)
    expected = np.mean(psi_opt(x) ** 2) / np.mean(dpsi) ** 2
    assert res.efficiency == pytest.approx(expected, rel=1e-5)
    n = len(y)
    cov = res.cov_params()
    gamma = vk.arma_information(raw.params.phi, raw.params.theta)
    np.testing.assert_allclose(cov[:2, :2], res.efficiency * np.linalg.inv(gamma) / n,
                               rtol=1e-10)
    phi, theta = raw.params.phi[0], raw.params.theta[0]
    assert cov[2, 2] == pytest.approx(
        res.efficiency * res.sigma2 * (1 + theta) ** 2 / (1 - phi) ** 2 / n, rel=1e-10)


def test_z_p_values_and_intervals_follow_the_normal_distribution():
    res = vk.fit(gdp_growth(), 1, 1, "mle")
    np.testing.assert_allclose(res.tvalues, res.params / res.bse)
    np.testing.assert_allclose(res.pvalues, 2 * scipy_stats.norm.sf(np.abs(res.tvalues)),
                               rtol=1e-10, atol=1e-300)
    for alpha in (0.01, 0.05, 0.32):
        z = scipy_stats.norm.ppf(1 - alpha / 2)
        np.testing.assert_allclose(res.conf_int(alpha),
                                   np.c_[res.params - z * res.bse, res.params + z * res.bse],
                                   rtol=1e-12)
    with pytest.raises(ValueError, match="alpha"):
        res.conf_int(1.5)
    with pytest.raises(ValueError, match="steps"):
        res.forecast(-1)
    with pytest.raises(TypeError, match="steps"):
        res.forecast(2.5)


# ---------------------------------------------------------------- the object and its table


def test_fit_and_results_wrap_the_same_fit():
    y = gdp_growth()
    res = vk.fit(y, 1, 1, "mm")
    again = vk.results(vk.mm(res.model))
    assert isinstance(res.model, vk.arma_model) and isinstance(res.raw, vk.arma_fit)
    assert res.raw.model is res.model
    np.testing.assert_array_equal(res.params, again.params)
    assert (res.sigma2, res.llf, res.method) == (again.sigma2, again.llf, "mm")
    assert res.param_names == ["phi_1", "theta_1", "mu"]
    # The fit's own fixed-layout text is untouched.
    assert repr(res.raw).startswith(repr(vk.mm(res.model)).splitlines()[0])
    with pytest.raises(ValueError, match="method must be one of"):
        vk.fit(y, 1, 1, "gmm")
    with pytest.raises(TypeError, match="arma_fit"):
        vk.results(res.model)


def test_summary_has_the_header_and_one_row_per_coefficient():
    res = vk.fit(sunspots(), 2, 0, "mle")
    text = str(res.summary())
    lines = text.splitlines()
    assert "Model:" in lines[2] and "ARMA(2, 0)" in lines[2] and lines[2].endswith("MLE")
    assert lines[3].split()[2] == "309" and lines[3].endswith("yes")
    header = "\n".join(lines[:6])
    for value in (f"{res.sigma2:.4f}", f"{res.llf:.3f}", f"{res.aic:.3f}", f"{res.bic:.3f}"):
        assert value in header
    rows = {line.split()[0]: line.split()[1:] for line in lines if line.split()
            and line.split()[0] in res.param_names}
    assert list(rows) == ["phi_1", "phi_2", "mu"]
    interval = res.conf_int()
    for k, name in enumerate(res.param_names):
        assert rows[name] == [f"{res.params[k]:.4f}", f"{res.bse[k]:.4f}",
                              f"{res.tvalues[k]:.3f}", f"{res.pvalues[k]:.3f}",
                              f"{interval[k, 0]:.4f}", f"{interval[k, 1]:.4f}"]
    robust = str(vk.fit(sunspots(), 2, 0, "mm").summary())
    assert "Gaussian values at the robust estimate" in robust and "MM" in robust


class TableCells(html.parser.HTMLParser):
    """The rows of each table of an HTML document, as lists of cell texts."""

    def __init__(self):
        super().__init__()
        self.tables, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.tables[-1][-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def test_summary_prints_as_the_table_and_converts_to_html():
    res = vk.fit(gdp_growth(), 1, 1, "mm")
    table = res.summary()
    assert isinstance(table, vk.arma_summary)
    text = table.as_text()
    assert str(table) == repr(table) == text and not text.endswith("\n")
    assert max(len(line) for line in text.splitlines()) == 78
    assert table._repr_html_() == table.as_html()
    cells = TableCells()
    cells.feed(table.as_html())
    facts, coefficients = cells.tables
    # The facts, two to a row, read the same in both; so do the coefficient rows.
    lines = text.splitlines()
    assert [" ".join(" ".join(row).split()) for row in facts] == [
        " ".join(line.split()) for line in lines[2:6]]
    assert coefficients[0] == ["", "coef", "std err", "z", "P>|z|", "[0.025", "0.975]"]
    assert coefficients[1:] == [line.split() for line in lines[9:12]]
    assert "P&gt;|z|" in table.as_html()  # escaped


@pytest.mark.parametrize(
    "make, label",
    [(lambda: vk.fit(sunspots(), 2, 0), "BIP-MM (MM branch)"),
     (lambda: vk.fit(gdp_growth(), 1, 1), "BIP-MM (BMM branch)"),
     (lambda: vk.results(vk.bip_mm(vk.arma_model(gdp_growth(), 1, 1))), "BIP-MM (BMM branch)"),
     (lambda: vk.results(vk.bip_mm(vk.arma_model(sunspots(), 2, 0)), "bip_mm"),
      "BIP-MM (MM branch)"),
     (lambda: vk.results(vk.mm(vk.arma_model(sunspots(), 2, 0))), "MM"),
     (lambda: vk.fit(sunspots(), 2, 0, "ftau"), "FTAU"),
     (lambda: vk.fit(np.log(sunspots()[:96] + 10.0), 0, 1, d=1, seasonal=(0, 1, 1, 12)),
      "BIP-MM (FMM step)")],
    ids=["fit, MM branch", "fit, BMM branch", "results of a BMM fit", "results, told bip_mm",
         "results of mm", "ftau", "seasonal fit, FMM step"])
def test_the_table_names_the_estimator_and_the_branch_it_returned(make, label):
    line = str(make().summary()).splitlines()[2]
    assert line.split("Method:")[1].strip() == label and len(line) == 78


def test_results_refuse_an_estimator_that_cannot_have_made_the_fit():
    fit = vk.ols(vk.arma_model(sunspots(), 2, 0))
    with pytest.raises(ValueError, match="estimator 'bip_mm' does not make fits whose method"):
        vk.results(fit, "bip_mm")
    with pytest.raises(ValueError, match="estimator must be one of"):
        vk.results(fit, "arima")


@pytest.mark.parametrize("phi, theta, cause", [
    ([1.3], [0.2], "AR part is at or next to the stationarity boundary"),
    ([0.995], [0.2], "AR part is at or next to the stationarity boundary"),
    ([0.5], [-0.9995], "MA part is at or next to the invertibility boundary"),
    ([0.5], [-1.2], "MA part is at or next to the invertibility boundary"),
])
def test_a_model_at_or_beyond_a_boundary_has_nan_standard_errors_and_a_warning(phi, theta,
                                                                                 cause):
    model = vk.arma_model(gdp_growth(), 1, 1)
    fit = vk.ols(model)
    fit.params.phi = phi
    fit.params.theta = theta
    with pytest.warns(RuntimeWarning, match=cause):
        res = vk.results(fit)
    assert np.isnan(res.bse).all() and np.isnan(res.pvalues).all()
    if phi[0] > 1.0:
        assert res.llf == -math.inf
    summary = " ".join(str(res.summary()).split())
    assert "Standard errors are NaN" in summary and cause in summary
    assert np.all(np.isfinite(res.forecast(3)))


def test_standard_errors_just_inside_the_margin_are_finite():
    model = vk.arma_model(gdp_growth(), 1, 1)
    fit = vk.ols(model)
    fit.params.phi, fit.params.theta = [0.985], [-0.985 + 0.5]
    res = vk.results(fit)
    assert np.isfinite(res.bse).all()


def test_changed_models_and_foreign_parameters_are_refused():
    model = vk.arma_model(gdp_growth(), 1, 1)
    fit = vk.ols(model)
    fit.params.theta = [0.1, 0.2]
    with pytest.raises(ValueError, match="ARMA\\(1, 1\\)"):
        vk.results(fit)
    fit = vk.ols(model)
    model.p = 2
    # The fit keeps the data it was made of; the changed model is refused where it is fitted.
    np.testing.assert_array_equal(vk.results(fit).params, vk.results(vk.ols(
        vk.arma_model(gdp_growth(), 1, 1))).params)
    with pytest.raises(ValueError, match="Build a new arma_model"):
        vk.ols(model)


@pytest.mark.parametrize("split", [1.0, 0.5, 0.0])
def test_arma_information_refuses_orders_whose_matrix_exceeds_the_memory(split):
    # The (p + q) x (p + q) matrix of doubles cannot be held: refused before anything is
    # computed, whichever part holds the order.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    k = math.isqrt(memory // 8) + 1
    p = int(k * split)
    with pytest.raises(ValueError, match=rf"The order p \+ q = {k} \(the lengths of phi and "
                                         rf"theta\) is beyond what arma_information can hold"):
        vk.arma_information(np.zeros(p), np.zeros(k - p))
