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
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import _checks

Array = npt.NDArray[np.float64]

# The family-wise level of the default critical value.
FAMILY_LEVEL = 0.05
# 1 / Phi^-1(3/4): the median absolute deviation of a normal sample over this is its sd.
_MAD_TO_SD = 1.482602218505602
TABLE_COLUMNS = ("position", "label", "type", "size", "tstat")
# The decay of a temporary change, xi_j = 0.7^j, as in the tests.
_TC_DECAY = 0.7


def default_critical_value(n: int, level: float = FAMILY_LEVEL) -> float:
    """The critical value of the |t| statistics for a series of n observations: the two-sided
    normal quantile at level / n, a Bonferroni bound over the n positions tested.

    For a clean series the chance of any false alarm is then at most about ``level`` (the four
    types tested at one position share its residuals): 3.48 for n = 100, 3.66 for n = 200,
    4.06 for n = 1,000, 4.21 for n = 2,000 and 4.56 for n = 10,000.
    """
    n = max(int(n), 1)
    tail = level / (2.0 * n)
    # Far out in the tail from the lower side, where 1 - tail loses its digits.
    return -NormalDist().inv_cdf(tail) if tail < 1e-10 else NormalDist().inv_cdf(1.0 - tail)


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


# ------------------------------------------------------------ effects refitted as regressors

#: The types of outliers that ``vornake.fit(outliers="auto")`` can find and refit.
EFFECT_TYPES = ("AO", "LS", "TC", "IO")
#: Those it looks for by default, as R's ``tsoutliers::tso`` does.
DEFAULT_EFFECT_TYPES = ("AO", "LS", "TC")


def search_critical_value(n: int, types: Sequence[str] = DEFAULT_EFFECT_TYPES) -> float:
    """The default critical value of ``vornake.fit(outliers="auto")`` for a series of n values:
    the Bonferroni bound over the tests it runs, one per type and position
    (``default_critical_value(len(types) * n)``): 3.76 for n = 100 and 3.94 for n = 200 with
    AO, LS and TC, so that a clean series gets a false effect in about one case in twenty."""
    return default_critical_value(max(len(types), 1) * max(int(n), 1))


def tsoutliers_critical_value(n: int) -> float:
    """The rule of R's ``tsoutliers::tso`` for its critical value (its ``cval = NULL``): 3 for
    n <= 50, 4 for n >= 450 and 3 + 0.0025 (n - 50) in between (3.125 for n = 100, 3.375 for
    n = 200). Lenient: with it a clean series of 200 values gets a false effect in about a
    third of cases; pass it as ``critical=`` to search as ``tso`` does."""
    if n <= 50:
        return 3.0
    if n >= 450:
        return 4.0
    return 3.0 + 0.0025 * (n - 50)


def effect_label(index: pd.Index | None, position: int) -> str:
    """The time of an effect in its name: the position for a NumPy series; for a pandas one
    its index label, a date shortened to the year of an annual index ("1899"), the month of a
    monthly one ("1948-03") or the quarter of a quarterly one ("1948Q1")."""
    if index is None:
        return str(position)
    label = index[position]
    if isinstance(label, pd.Timestamp):
        freq = getattr(index, "freqstr", None)
        if freq is None and isinstance(index, pd.DatetimeIndex) and len(index) >= 3:
            freq = pd.infer_freq(index)
        code = (freq or "").split("-")[0].upper()
        if code in ("A", "AS", "Y", "YS", "YE", "BA", "BAS", "BY", "BYS", "BYE"):
            return f"{label.year}"
        if code in ("M", "MS", "ME", "BM", "BMS", "BME", "SM", "SMS"):
            return f"{label.year}-{label.month:02d}"
        if code in ("Q", "QS", "QE", "BQ", "BQS", "BQE"):
            return f"{label.year}Q{label.quarter}"
        return label.strftime("%Y-%m-%d") if label == label.normalize() else str(label)
    return str(label)


def psi_weights(ar: Array, ma: Array, count: int) -> Array:
    """The first ``count`` weights psi_j of psi(B) = ma(B) / ar(B), the polynomials given by
    their coefficients from the constant term on (ar[0] = ma[0] = 1)."""
    psi = np.zeros(count)
    for j in range(count):
        value = ma[j] if j < len(ma) else 0.0
        for k in range(1, min(j, len(ar) - 1) + 1):
            value -= ar[k] * psi[j - k]
        psi[j] = value
    return psi


@dataclass(frozen=True)
class outlier_effect:
    """An outlier refitted as a regressor w xi_{t-s} of the series from its time s on: a pulse
    (AO), a step (LS), a decaying change 0.7^j (TC) or, for an IO, the weights psi_j of the
    model at the fit that found it (``ar`` and ``ma``: the model's AR side, differencing
    included, and its MA side, from the constant term on). ``size`` is w and ``tstat`` its
    t statistic in the joint fit with every other effect."""

    type: str
    position: int
    label: object
    name: str
    size: float = math.nan
    tstat: float = math.nan
    ar: tuple[float, ...] = (1.0,)
    ma: tuple[float, ...] = (1.0,)

    def values(self, length: int) -> Array:
        """xi_{t-s} for t = 0 .. length - 1 (past the end of the series: its future values)."""
        out = np.zeros(length)
        if self.position >= length:
            return out
        j = np.arange(length - self.position, dtype=np.float64)
        if self.type == "AO":
            tail = (j == 0).astype(np.float64)
        elif self.type == "LS":
            tail = np.ones_like(j)
        elif self.type == "TC":
            tail = _TC_DECAY ** j
        else:
            tail = psi_weights(np.asarray(self.ar), np.asarray(self.ma), len(j))
        out[self.position:] = tail
        return out


def future_effects(effects: Sequence[outlier_effect], n: int, steps: int) -> Array:
    """The values of the effects' regressors over the ``steps`` values after a series of n, one
    column each: 0 for an AO, 1 for an LS, the decayed 0.7^(t-s) of a TC, psi_{t-s} of an IO."""
    if not effects:
        return np.empty((steps, 0))
    return np.column_stack([e.values(n + steps)[n:] for e in effects])


def effects_table(effects: Sequence[outlier_effect]) -> pd.DataFrame:
    """The effects as the outlier table of ``outlier_table``: position, label, type, size and
    the joint t statistic, by position."""
    ordered = sorted(effects, key=lambda e: (e.position, EFFECT_TYPES.index(e.type)))
    return pd.DataFrame({
        "position": np.array([e.position for e in ordered], dtype=np.int64),
        "label": pd.Series([e.label for e in ordered], dtype=object),
        "type": pd.Series([e.type for e in ordered], dtype=object),
        "size": np.array([e.size for e in ordered], dtype=np.float64),
        "tstat": np.array([e.tstat for e in ordered], dtype=np.float64),
    }, columns=list(TABLE_COLUMNS))


# The M-scale of 50% breakdown: Tukey's bisquare rho_c1, c1 = 1.5476, with b = 1/2.
_C1, _B = 1.547645, 0.5


def _bisquare(x: Array, c: float) -> Array:
    """Tukey's bisquare rho, scaled to a maximum of 1."""
    u = np.minimum((x / c) ** 2, 1.0)
    return np.asarray(1.0 - (1.0 - u) ** 3, dtype=np.float64)


def m_scale(r: npt.ArrayLike, c: float = _C1, b: float = _B) -> float:
    """The M-scale s of r: mean rho_c(r / s) = b, bisquare rho (NaN values left out); 0 when
    more than half the values are zero."""
    r = np.asarray(r, dtype=np.float64)
    r = np.abs(r[np.isfinite(r)])
    if r.size == 0:
        return math.nan
    s = float(np.median(r)) / 0.6744897501960817
    if not s > 0.0:
        return 0.0
    for _ in range(200):
        new = s * math.sqrt(float(np.mean(_bisquare(r / s, c))) / b)
        if abs(new - s) <= 1e-12 * s:
            return new
        s = new
    return s


# Residuals that are exactly zero. A series whose values often repeat (a price or a count that
# stays put, a sensor that holds its last reading) has differences that are exactly zero, and
# a fit reproduces them as residuals that are zero up to the rounding of its estimates. Those
# are not draws of a continuous innovation distribution but an atom at zero, and the robust
# scales (median, M-scales of 50% breakdown) count them as perfectly fitted values: with a
# share p0 of them the bisquare M-scale falls short of the innovations' standard deviation by
# 9% at p0 = 0.1, 37% at p0 = 0.3, and it collapses to zero as p0 reaches one half.
#
# A residual within ZERO_RESIDUAL of the 95% quantile of their absolute values counts as
# zero: a continuous residual lands there with a probability of about 1e-7, while a reproduced
# tie lies 1e-9 or less from zero.
ZERO_RESIDUAL = 1e-7
# From this share of zero residuals on, the scales treat them as the atom they are.
ZERO_SHARE = 0.05


@dataclass(frozen=True)
class zero_ties:
    """The residuals that are data split into those exactly zero and the others."""

    zeros: int
    total: int
    nonzero: Array

    @property
    def share(self) -> float:
        return self.zeros / self.total


def zero_residuals(r: npt.ArrayLike) -> zero_ties | None:
    """The zero residuals of r (NaN left out) when they are ZERO_SHARE or more of them and
    some are not zero; None otherwise."""
    e = np.asarray(r, dtype=np.float64)
    e = e[np.isfinite(e)]
    if e.size == 0:
        return None
    size = np.abs(e)
    # Relative to the 95% quantile of their sizes, which the largest 5% (spikes) leave alone,
    # or to the largest where more than 95% are zero.
    top = float(np.quantile(size, 0.95))
    if not top > 0.0:
        top = float(np.max(size))
    zero = size <= ZERO_RESIDUAL * top
    count = int(np.count_nonzero(zero))
    if top == 0.0 or count < ZERO_SHARE * e.size:
        return None
    return zero_ties(count, int(e.size), e[~zero])


def zero_inflated_variance(ties: zero_ties, k: int) -> float:
    """The innovation variance of residuals with an atom at zero: (1 - p0) s^2, s the M-scale
    (bisquare, 50% breakdown) of the m nonzero residuals with its b reduced to b (m - k) / m for
    the k estimated parameters, p0 the share of zeros. An innovation that is zero with
    probability p0 and otherwise has the variance s^2 has that variance; the M-scale of the
    others keeps their outliers from inflating it. NaN when m <= k."""
    m = ties.nonzero.size
    if m <= k:
        return math.nan
    s = m_scale(ties.nonzero, b=_B * (m - k) / m)
    return (1.0 - ties.share) * s * s


def zero_ties_text(ties: zero_ties) -> str:
    """What the results' warning says of the zero residuals."""
    return (f"{ties.zeros} of the {ties.total} residuals are exactly zero (values of the series "
            f"that repeat), and a robust scale collapses towards zero with them; sigma2 and "
            f"the intervals use the robust scale of the {ties.total - ties.zeros} others times "
            f"their share {1.0 - ties.share:.3g} (the variance of innovations that are zero "
            f"that often)")


def zero_scale_fallback(method: str, sigma2: float, covariance: npt.NDArray[np.float64],
                        regular: bool, irregularity: str, resid: npt.ArrayLike, k: int
                        ) -> tuple[float, npt.NDArray[np.float64], bool, str, Any]:
    """sigma2, the covariance, whether it is regular and why not, for a robust fit whose
    residuals are many times exactly zero (``outliers.zero_residuals``), and those zeros (None
    when there are not so many, or for a classical fit, whose variance counts them as it
    should; then the arguments come back as they are).

    sigma2 is then the zero-inflated variance (``outliers.zero_inflated_variance``) rather than
    the robust scale of all residuals, which the zeros pull towards zero (and to zero beyond
    half of them). The covariance is proportional to the scale it was computed at: it is
    scaled to the new sigma2 while the fit's own scale was at least half the new one, NaN when
    it had collapsed further (the estimates then fit the zeros exactly and their spread is not
    known)."""
    ties = None if method in ("ols", "mle") else zero_residuals(resid)
    if ties is None:
        return sigma2, covariance, regular, irregularity, None
    variance = zero_inflated_variance(ties, k)
    if not (math.isfinite(variance) and variance > 0.0):
        return sigma2, covariance, regular, irregularity, None
    if regular and math.isfinite(sigma2) and sigma2 >= 0.25 * variance:
        return variance, covariance * (variance / sigma2), True, "", ties
    if not regular and math.isfinite(sigma2) and sigma2 > 0.0:
        return variance, covariance, False, irregularity, ties  # NaN for another reason
    return variance, np.full_like(covariance, np.nan), False, _checks.COLLAPSED, ties


def zero_scale_warning(results: Any, ties: Any) -> str:
    """The warning of a fit with the zero residuals ``ties`` (``zero_scale_fallback``): that
    the fit is degenerate when its own scale is zero, else that its scale is unreliable; what
    sigma2 and the intervals are instead; that the standard errors are NaN when they are."""
    reason = _checks.degenerate_scale(results)
    text = f"The fit is degenerate: {reason}. " if reason is not None else \
        "The fit's scale is unreliable: "
    text += zero_ties_text(ties)
    if results._regular:
        return text + "."
    return f"{text}; the standard errors are NaN: {results._irregularity}."
