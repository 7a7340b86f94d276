"""The intervention dummies (pulse, step, ramp, temporary change) on lengths, dated and
integer indices, and the regressors of a fit's outliers."""

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from reference import arma_series


@pytest.mark.parametrize("build, expected", [
    (vk.pulse, [0, 0, 1, 0, 0]),
    (vk.step, [0, 0, 1, 1, 1]),
    (vk.ramp, [0, 0, 1, 2, 3]),
    (vk.temporary_change, [0, 0, 1, 0.7, 0.49]),
], ids=["pulse", "step", "ramp", "tc"])
def test_dummies_on_a_length_and_on_indices(build, expected):
    out = build(5, 2)
    assert isinstance(out, np.ndarray)
    np.testing.assert_allclose(out, expected, rtol=1e-15)
    monthly = pd.date_range("2001-01-01", periods=5, freq="MS")
    years = pd.Index(np.arange(1901, 1906))
    for index, at, label in [(monthly, "2001-03-01", "2001-03-01"),
                             (monthly, pd.Timestamp("2001-03-01"), "2001-03-01"),
                             (monthly, 2, "2001-03-01"),  # a position of a dated index
                             (years, 1903, "1903"),       # a label of an integer index
                             (pd.RangeIndex(5), 2, "2")]:
        series = build(index, at)
        assert isinstance(series, pd.Series)
        pd.testing.assert_index_equal(series.index, index)
        np.testing.assert_allclose(series.to_numpy(), expected, rtol=1e-15)
        assert series.name.endswith("_" + label)
    # The index of a series or frame is taken.
    y = pd.Series(np.arange(5.0), index=monthly)
    pd.testing.assert_series_equal(build(y, "2001-03-01"), build(monthly, "2001-03-01"))


@pytest.mark.parametrize("n, at, error, match", [
    (5, 5, ValueError, r"at = 5 is outside the series: positions run from 0 to 4"),
    (5, -1, ValueError, "outside the series"),
    (5, "2", ValueError, "at must be a position"),
    (0, 0, ValueError, "positive integer"),
    (5.0, 1, TypeError, "n must be the length"),
    (pd.Index(np.arange(1901, 1906)), 1, ValueError,
     r"at = 1 is not a label of the index, which runs from 1901 to 1905"),
    (pd.date_range("2001-01-01", periods=5, freq="MS"), "1999-01-01", ValueError,
     "not a label"),
    (pd.date_range("2001-01-01", periods=5, freq="D"), "2001-01", ValueError,
     "several positions"),
])
def test_bad_times_and_lengths_are_named(n, at, error, match):
    with pytest.raises(error, match=match):
        vk.step(n, at)


def test_outlier_regressors_of_a_fit_and_of_a_table():
    y = arma_series(np.random.default_rng(8), 160, phi=[0.5], mu=10.0)
    y[60] += 9.0
    index = pd.date_range("2010-01-01", periods=160, freq="MS")
    res = vk.fit(pd.Series(y, index=index), 1, 0, "bip_mm")
    table = res.outliers()
    assert 60 in set(table.position[table.type == "AO"])
    exog = res.outlier_exog()
    pd.testing.assert_index_equal(exog.index, index)
    assert list(exog.columns) == [f"{kind}_{label:%Y-%m-%d}" for kind, label
                                  in zip(table.type, table.label) if kind != "IO"]
    pd.testing.assert_series_equal(exog["AO_2015-01-01"],
                                   vk.pulse(index, 60).rename("AO_2015-01-01"))
    # Integrated fits and plain arrays: positions label the columns.
    levels = np.cumsum(arma_series(np.random.default_rng(9), 200, phi=[0.4]))
    levels[120] += 12.0
    exog = vk.fit(levels, 1, 0, "bip_mm", d=1).outlier_exog(types=["AO"])
    assert "AO_120" in exog.columns and exog.shape[0] == 200
    pd.testing.assert_index_equal(exog.index, pd.RangeIndex(200))
    # A table with every type: IO rows have no regressor; LS is a step, TC a decaying change.
    made = pd.DataFrame({"position": [3, 5, 7, 8], "label": [3, 5, 7, 8],
                         "type": ["AO", "IO", "LS", "TC"], "size": [1.0] * 4,
                         "tstat": [5.0] * 4})
    exog = vk.outlier_exog(made, 10)
    assert list(exog.columns) == ["AO_3", "LS_7", "TC_8"]
    np.testing.assert_allclose(exog["LS_7"], vk.step(10, 7))
    np.testing.assert_allclose(exog["TC_8"], vk.temporary_change(10, 8))
    assert vk.outlier_exog(made.iloc[:0], 10).shape == (10, 0)
    with pytest.raises(ValueError, match="an IO has no regressor"):
        vk.outlier_exog(made, 10, types=["AO", "IO"])
    with pytest.raises(ValueError, match="outside a series of length 6"):
        vk.outlier_exog(made, 6)
