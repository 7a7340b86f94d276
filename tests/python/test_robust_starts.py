"""Robust fits under gross errors: the robust start, the unit-root trap, and what the fit says
about itself at a boundary."""

import pickle

import numpy as np
import pytest

import _vornake as vk
import vornake

ROBUST = ("s", "mm", "ftau", "bip_mm")

# Annual mean level of Lake Huron in feet, 1875-1972 (R's datasets::LakeHuron).
LAKE_HURON = np.array([
    580.38, 581.86, 580.97, 580.80, 579.79, 580.39, 580.42, 580.82, 581.40, 581.32, 581.44,
    581.68, 581.17, 580.53, 580.01, 579.91, 579.14, 579.16, 579.55, 579.67, 578.44, 578.24,
    579.10, 579.09, 579.35, 578.82, 579.32, 579.01, 579.00, 579.80, 579.83, 579.72, 579.89,
    580.01, 579.37, 578.69, 578.19, 578.67, 579.55, 578.92, 578.09, 579.37, 580.13, 580.14,
    579.51, 579.24, 578.66, 578.86, 578.05, 577.79, 576.75, 576.75, 577.82, 578.64, 580.58,
    579.48, 577.38, 576.90, 576.94, 576.24, 576.84, 576.85, 576.90, 577.79, 578.18, 577.51,
    577.23, 578.42, 579.61, 579.05, 579.26, 579.22, 579.38, 579.10, 577.95, 578.12, 579.75,
    580.85, 580.41, 579.96, 579.61, 578.76, 578.18, 577.21, 577.13, 579.10, 578.25, 577.91,
    576.89, 575.96, 576.80, 577.68, 578.38, 578.52, 579.74, 579.31, 579.89, 579.96])

# Three readings typed with the decimal point one place off: thousands of innovation standard
# deviations. Before robust starts every robust estimator ended near a unit root with mu
# between 696 and 743.
TYPO_POSITIONS = [20, 45, 70]


def fit(method, y, p, q):
    return getattr(vk, method)(vk.arma_model(np.asarray(y, dtype=float), p, q))


def coefficients(f):
    return np.concatenate([f.params.phi, f.params.theta])


@pytest.mark.parametrize("method", ROBUST)
def test_robust_fits_of_a_series_with_typos_stay_near_their_clean_fits(method):
    typed = LAKE_HURON.copy()
    typed[TYPO_POSITIONS] *= 10.0
    clean = fit(method, LAKE_HURON, 2, 0)
    dirty = fit(method, typed, 2, 0)
    sd = np.sqrt(vk.statistics(clean).sigma2)
    # S is the least efficient: its own objective on the series with typos is lower at its
    # answer than at its clean fit's coefficients, so it is allowed a wider margin; the BMM
    # step of bip_mm moves from the BIP-S fit (0.88, -0.18) to (1.13, -0.34).
    margin = {"s": 0.25, "bip_mm": 0.2}.get(method, 0.15)
    assert np.max(np.abs(coefficients(dirty) - coefficients(clean))) < margin
    assert abs(dirty.params.mu - clean.params.mu) < 2.0 * sd
    assert np.sum(dirty.params.phi) < 0.95


@pytest.mark.parametrize("method", ["s", "ftau"])
def test_a_robust_stage_reports_the_start_it_took(method):
    typed = LAKE_HURON.copy()
    typed[TYPO_POSITIONS] *= 10.0
    f = fit(method, typed, 2, 0)
    assert f.initial_result.method == vk.estimation_method.hannan_rissanen
    assert f.initial_result.report == "robust start"
    # The start's location is the median, not the mean that the typos dragged to 738.
    assert f.initial_params.mu == pytest.approx(np.median(typed), abs=1e-9)


def test_the_classical_estimators_keep_their_start():
    typed = LAKE_HURON.copy()
    typed[TYPO_POSITIONS] *= 10.0
    ols = fit("ols", typed, 2, 0)
    assert ols.initial_params.mu == pytest.approx(np.mean(typed), rel=1e-12)
    assert ols.initial_result.report == ""
    assert fit("mle", typed, 2, 0).initial_result.method == vk.estimation_method.ols


def test_a_unit_root_in_the_data_is_not_taken_for_a_trap():
    # A random walk: the fit belongs at the edge, and it stays there.
    y = np.cumsum(np.random.default_rng(5).normal(size=300)) + 100.0
    for method in ROBUST:
        f = fit(method, y, 1, 0)
        assert f.params.phi[0] > 0.95, method


# Clean ARMA(1, 1) series (phi 0.8, theta -0.3, n = 200) on which the S estimator's first
# solution lies at the unit root (phi 1.0000, theta near -0.5): a minimum of the S objective,
# lower than the interior one, where the location is not identified.
EDGE_SEEDS = [1020, 1158, 1460]


def clean_arma(seed):
    return vk.simulate([0.8], [-0.3], 0.0, 200, [], 100, seed)


@pytest.mark.parametrize("seed", EDGE_SEEDS)
def test_an_s_fit_at_the_edge_is_solved_again_with_the_location_held(seed):
    y = clean_arma(seed)
    s = fit("s", y, 1, 1)
    assert s.result.edge_resolved
    assert abs(s.params.phi[0]) < 1.0
    assert s.params.mu == pytest.approx(np.median(y), abs=1e-12)
    # MM starts from that fit, frees the location and ends inside the region.
    mm = fit("mm", y, 1, 1)
    assert mm.initial_result.method == vk.estimation_method.s
    assert mm.initial_result.edge_resolved
    assert mm.params.phi[0] < 0.99
    assert mm.params.mu != pytest.approx(np.median(y), abs=1e-6)
    assert fit("bip_mm", y, 1, 1).params.phi[0] < 0.99


def test_fits_that_end_inside_the_region_are_not_solved_again():
    y = vk.simulate([0.6], [0.3], 5.0, 300, [], 100, 11)
    for method in ROBUST:
        f = fit(method, y, 1, 1)
        assert not f.result.edge_resolved, method
        assert f.params.phi[0] == pytest.approx(0.6, abs=0.15), method


def test_no_robust_fit_of_a_random_walk_is_explosive():
    rng = np.random.default_rng(3)
    for _ in range(20):
        y = np.cumsum(rng.standard_normal(200))
        for method in ROBUST:
            f = fit(method, y, 1, 0)
            assert f.params.phi[0] < 1.0, method


def test_a_result_pickled_before_the_edge_flag_still_loads():
    def loaded(state):
        result = vk.estimation_result.__new__(vk.estimation_result)
        result.__setstate__(state)
        return result

    old = loaded((vk.estimation_method.s, True, 0.5, "report"))
    assert not old.edge_resolved and old.final_cost == 0.5 and old.report == "report"
    flagged = vk.estimation_result()
    flagged.edge_resolved = True
    assert pickle.loads(pickle.dumps(flagged)).edge_resolved
    with pytest.raises(ValueError):
        loaded((vk.estimation_method.s, True))


def test_holding_the_location_in_every_s_solve_keeps_the_typos_of_lake_huron_out():
    typed = LAKE_HURON.copy()
    typed[TYPO_POSITIONS] *= 10.0
    clean = vornake.fit(LAKE_HURON, 2, 0, "bip_mm", hold_location=True)
    held = vornake.fit(typed, 2, 0, "bip_mm", hold_location=True)
    assert np.max(np.abs(np.asarray(held.params[:2]) - np.asarray(clean.params[:2]))) < 0.15
    s = vornake.fit(typed, 2, 0, "s", hold_location=True)
    assert s.params[2] == pytest.approx(np.median(typed), abs=1e-9)
    assert not s.raw.result.edge_resolved  # held by choice, not for a second look
    default = vornake.fit(typed, 2, 0, "s")
    assert default.params[2] != pytest.approx(np.median(typed), abs=1e-6)


@pytest.mark.parametrize("arguments, says", [
    (dict(method="mle", hold_location=True), "applies to the estimators with an S stage"),
    (dict(method="ftau", hold_location=True), "applies to the estimators with an S stage"),
    (dict(method="s", hold_location="yes"), "hold_location must be True or False"),
])
def test_hold_location_is_checked(arguments, says):
    with pytest.raises(ValueError, match=says):
        vornake.fit(LAKE_HURON, 1, 0, **arguments)
