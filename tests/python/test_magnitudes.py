"""Series and regressors of extreme magnitudes: the same estimates in any units the squares of
the values can carry, and a ValueError that names the range outside them."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

import _vornake
import vornake as vk

METHODS = ("ols", "mle", "s", "mm", "ftau", "bip_mm")
SERIES = _vornake.simulate([0.5], [0.4], 0.0, 300, [], 100, 3)
TREND = np.arange(300.0) / 300.0


def fitted(y, method, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vk.fit(y, 1, 1, method, **kwargs)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("units", [1e-140, 1e140])
def test_estimates_do_not_depend_on_the_units_of_the_series(method, units):
    base = fitted(SERIES, method)
    scaled = fitted(SERIES * units, method)
    np.testing.assert_allclose(scaled.params[:2], base.params[:2], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(scaled.params[2] / units, base.params[2], rtol=1e-6, atol=1e-9)
    # The scale and the standard errors too: the filtered tau filter behind them runs on the
    # series in standard units, as its estimator does.
    assert scaled.sigma2 / units**2 == pytest.approx(base.sigma2, rel=1e-6)
    np.testing.assert_allclose(scaled.bse[:2], base.bse[:2], rtol=1e-5)
    assert scaled.bse[2] / units == pytest.approx(base.bse[2], rel=1e-5)


@pytest.mark.parametrize("units, says", [
    (1e160, "holds a value of magnitude"), (1e300, "holds a value of magnitude"),
    (1e-160, "varies by at most"), (1e-300, "varies by at most"),
    (1e-310, "varies by at most"),  # denormal values
])
@pytest.mark.parametrize("model", [{}, {"d": 1}, {"seasonal": (0, 1, 1, 12)}])
def test_series_whose_squares_are_not_doubles_are_refused(units, says, model):
    for method in ("mle", "bip_mm"):
        with pytest.raises(ValueError, match=says) as error:
            fitted(SERIES * units, method, **model)
        assert "Rescale the series" in str(error.value)


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
@pytest.mark.parametrize("units", [1e-100, 1e100])
def test_coefficients_of_regressors_do_not_depend_on_their_units(method, units):
    y = SERIES + 2.0 * TREND
    base = fitted(y, method, exog=TREND)
    scaled = fitted(y, method, exog=TREND * units)
    np.testing.assert_allclose(scaled.params[:-1], base.params[:-1], rtol=1e-8, atol=1e-10)
    assert scaled.params[-1] * units == pytest.approx(base.params[-1], rel=1e-8)
    assert scaled.bse[-1] * units == pytest.approx(base.bse[-1], rel=1e-6)


@pytest.mark.parametrize("units", [1e-200, 1e200])
def test_regressors_whose_squares_are_not_doubles_are_refused(units):
    with pytest.raises(ValueError, match="Regressor 1 holds values of magnitude"):
        fitted(SERIES + 2.0 * TREND, "mle", exog=TREND * units)


def test_the_command_line_refuses_a_reading_of_1e308_in_one_line(tmp_path):
    values = np.round(SERIES[:40], 3)
    values[17] = 1e308
    path = tmp_path / "readings.csv"
    path.write_text("y\n" + "\n".join(repr(float(v)) for v in values) + "\n")
    done = subprocess.run([sys.executable, "-m", "vornake", "fit", str(path), "-p", "1",
                           "-q", "0"], capture_output=True, text=True)
    assert done.returncode != 0
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "magnitude 1e+308" in lines[0], done.stderr
    assert "Traceback" not in done.stderr


def test_unit_root_tests_do_not_depend_on_the_units_of_the_series():
    # The KPSS statistic and the seasonal strength are ratios of variances; in units near
    # 1e300 their sums of squares overflow, near 1e-300 they vanish, unless the tests rescale.
    rng = np.random.default_rng(11)
    walk = np.cumsum(rng.normal(size=120))
    seasonal = 4.0 * np.sin(2 * np.pi * np.arange(96) / 12) + rng.normal(size=96)
    spiked = rng.normal(size=60)
    spiked[7] = 1e6
    tests = [  # (name, call of the test on a series)
        ("ndiffs", lambda y: vk.ndiffs(y, robust=False)),
        ("robust ndiffs", lambda y: vk.ndiffs(y)),
        ("nsdiffs", lambda y: vk.nsdiffs(y, 12, robust=False)),
        ("robust nsdiffs", lambda y: vk.nsdiffs(y, 12)),
    ]
    for name, test in tests:
        for y in (walk, seasonal, spiked):
            expected = test(y)
            for units in (1e-300, 1e-200, 1e200, 1e300 / 1e6):
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    assert test(y * units) == expected, (name, units)
