"""Outliers of a fit: the critical value of the tests, the scale they run at, and the table.

The tests themselves (``_vornake.detect_outliers``) and the robust filter that the results of
a robust fit read (``_vornake.analyse``) are compiled; this module chooses their arguments and
arranges what they return.

Four types of outliers, each a change of the series by w xi_{t-s} from its time s on:

- ``AO`` additive: one wrong reading, xi = 1 at s only (a glitch, a typing error);
- ``IO`` innovation: a large shock of the process itself, which the dynamics carry forward
  (it is part of the series, so it is reported but not removed from ``cleaned``);
- ``LS`` level shift: xi = 1 from s on (a recalibrated sensor, a change of regime);
- ``TC`` temporary change: xi = 0.7^j, j = t - s >= 0 (a shift that dies away).
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from statistics import NormalDist

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

Array = npt.NDArray[np.float64]

# The family-wise level of the default critical value.
FAMILY_LEVEL = 0.05
# 1 / Phi^-1(3/4): the median absolute deviation of a normal sample over this is its sd.
_MAD_TO_SD = 1.482602218505602
TABLE_COLUMNS = ("position", "label", "type", "size", "tstat")


def default_critical_value(n: int, level: float = FAMILY_LEVEL) -> float:
    """The critical value of the |t| statistics for a series of n observations: the two-sided
    normal quantile at level / n, a Bonferroni bound over the n positions tested.

    For a clean series the chance of any false alarm is then at most about ``level`` (the four
    types tested at one position share its residuals): 3.48 for n = 100, 3.66 for n = 200,
    4.06 for n = 1,000, 4.21 for n = 2,000 and 4.56 for n = 10,000.
    """
    n = max(int(n), 1)
    return NormalDist().inv_cdf(1.0 - level / (2.0 * n))


def check_critical_value(k: object) -> float:
    """k as a float when it is a positive finite number, else ValueError naming k."""
    if isinstance(k, bool) or not isinstance(k, numbers.Real) or not math.isfinite(k) or k <= 0:
        raise ValueError(f"k, the critical value of the outlier tests, must be a positive "
                         f"finite number, got {k!r}")
    return float(k)


def residual_scale(resid: Array) -> float:
    """A robust scale of residuals: the median absolute deviation about their median, made an
    estimate of the standard deviation at the normal model (NaN values are left out); 0 when
    there are none."""
    finite = resid[np.isfinite(resid)]
    if finite.size == 0:
        return 0.0
    return float(_MAD_TO_SD * np.median(np.abs(finite - np.median(finite))))


def outlier_table(outliers: Sequence[_vornake.outlier],
                  index: pd.Index | None = None) -> pd.DataFrame:
    """The outliers as a DataFrame with the columns position (from 0), label (the label of
    the input's index at that position, or the position), type (AO, IO, LS, TC), size (in
    the units of the series) and tstat, one row per outlier by position."""
    positions = np.array([o.position for o in outliers], dtype=np.int64)
    if index is None:
        labels: Sequence[object] = positions.tolist()
    else:
        labels = [index[int(s)] for s in positions]
    return pd.DataFrame({
        "position": positions,
        "label": pd.Series(labels, dtype=object),
        "type": pd.Series([o.type for o in outliers], dtype=object),
        "size": np.array([o.size for o in outliers], dtype=np.float64),
        "tstat": np.array([o.tstat for o in outliers], dtype=np.float64),
    }, columns=list(TABLE_COLUMNS))
