"""The seasonal-trend decomposition by loess (STL) of Cleveland, Cleveland, McRae and
Terpenning (1990), step for step as the reference Fortran implementation that R's ``stl``
runs, and the seasonal strength that R's ``forecast::nsdiffs`` reads from it.

The series is split as y = S + T + R. Each inner pass

1. smooths every cycle-subseries of the detrended series (the values at one position of the
   season) by loess of degree ``s_degree`` with ``s_window`` points, extended by one value at
   each end;
2. low-pass filters the result (moving averages of lengths s, s and 3, then loess of degree
   ``l_degree`` with ``l_window`` points) and subtracts the low-pass part: the seasonal part S;
3. smooths the deseasonalised series by loess of degree ``t_degree`` with ``t_window``
   points: the trend T.

Loess weights are tricube in the distance from the point, over a window of the given number
of nearest points; a smoother with a jump > 1 is evaluated at every jump-th point and
interpolated linearly between. The non-robust decomposition agrees with R's to rounding.
The robust one (16 rounds of one inner pass, reweighting by the bisquare weights of the
remainder at h = 6 median |R|) follows the same steps, with the exact median: R's Fortran
asks its partial sort for the two middle order statistics in decreasing order, which that
sort does not promise, and on a spiked AirPassengers it took the 72nd and 74th of 144 values
for them, so that its weights differ from these in the third decimal. Here it serves only to
find outliers.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]


def _estimate(y: Array, n: int, length: int, degree: int, xs: float, left: int, right: int,
              rw: Array | None) -> float | None:
    """The local fit at abscissa xs (1-based) from the points left..right (1-based), or None
    when every weight is zero."""
    span = float(n) - 1.0
    h = max(xs - left, right - xs)
    if length > n:
        h += float((length - n) // 2)
    j = np.arange(left, right + 1, dtype=np.float64)
    r = np.abs(j - xs)
    w = np.zeros(len(j))
    inside = r <= 0.999 * h
    near = r <= 0.001 * h
    if h > 0.0:
        w[inside] = (1.0 - (r[inside] / h) ** 3) ** 3
    w[near & inside] = 1.0
    if rw is not None:
        w[inside] *= rw[left - 1:right][inside]
    total = float(np.sum(w[inside]))
    if not total > 0.0:
        return None
    w = w / total
    if h > 0.0 and degree > 0:
        centre = float(np.sum(w * j))
        b = xs - centre
        c = float(np.sum(w * (j - centre) ** 2))
        if math.sqrt(c) > 0.001 * span:
            b /= c
            w = w * (b * (j - centre) + 1.0)
    return float(np.sum(w * y[left - 1:right]))


def _smooth(y: Array, length: int, degree: int, jump: int, rw: Array | None) -> Array:
    """Loess of y with ``length`` points, evaluated every ``jump`` points and interpolated."""
    n = len(y)
    ys = np.zeros(n)
    if n < 2:
        ys[:] = y
        return ys
    step = min(jump, n - 1)
    left, right = 1, n

    def at(i: int) -> None:
        value = _estimate(y, n, length, degree, float(i), left, right, rw)
        ys[i - 1] = y[i - 1] if value is None else value

    if length >= n:
        left, right = 1, n
        for i in range(1, n + 1, step):
            at(i)
    elif step == 1:
        half = (length + 1) // 2
        left, right = 1, length
        for i in range(1, n + 1):
            if i > half and right != n:
                left += 1
                right += 1
            at(i)
    else:
        half = (length + 1) // 2
        for i in range(1, n + 1, step):
            if i < half:
                left, right = 1, length
            elif i >= n - half + 1:
                left, right = n - length + 1, n
            else:
                left, right = i - half + 1, length + i - half
            at(i)
    if step != 1:
        for i in range(1, n - step + 1, step):
            delta = (ys[i + step - 1] - ys[i - 1]) / step
            for j in range(i + 1, i + step):
                ys[j - 1] = ys[i - 1] + delta * (j - i)
        k = ((n - 1) // step) * step + 1
        if k != n:
            at(n)
            if k != n - 1:
                delta = (ys[n - 1] - ys[k - 1]) / (n - k)
                for j in range(k + 1, n):
                    ys[j - 1] = ys[k - 1] + delta * (j - k)
    return ys


def _moving_average(x: Array, length: int) -> Array:
    """The running means of ``length`` consecutive values, by the running sum."""
    count = len(x) - length + 1
    out = np.empty(count)
    total = float(np.sum(x[:length]))
    out[0] = total / length
    for j in range(1, count):
        total = total - x[j - 1] + x[j + length - 1]
        out[j] = total / length
    return out


def _cycle_subseries(y: Array, period: int, length: int, degree: int, jump: int,
                     rw: Array | None) -> Array:
    """The smoothed cycle-subseries, each extended by one value before and after, laid out as
    a series of n + 2 period values."""
    n = len(y)
    season = np.zeros(n + 2 * period)
    for j in range(period):
        sub = y[j::period]
        weights = None if rw is None else rw[j::period]
        k = len(sub)
        work = np.zeros(k + 2)
        work[1:k + 1] = _smooth(sub, length, degree, jump, weights)
        first = _estimate(sub, k, length, degree, 0.0, 1, min(length, k), weights)
        work[0] = work[1] if first is None else first
        last = _estimate(sub, k, length, degree, float(k + 1), max(1, k - length + 1), k,
                         weights)
        work[k + 1] = work[k] if last is None else last
        season[j::period][:k + 2] = work
    return season


def _next_odd(x: float) -> int:
    value = int(round(x))
    return value + 1 if value % 2 == 0 else value


def stl(y: npt.ArrayLike, period: int, s_window: int = 11, s_degree: int = 0,
        t_window: int | None = None, t_degree: int = 1, l_window: int | None = None,
        l_degree: int | None = None, robust: bool = False) -> tuple[Array, Array, Array, Array]:
    """The seasonal part, the trend, the remainder and the robustness weights of y, with the
    defaults of R's ``stl(x, s.window = 11, robust)``: t_window the odd number next to
    1.5 s / (1 - 1.5 / s_window), l_window the odd number next to s, jumps of a tenth of each
    window; two inner passes, or with ``robust`` one inner pass in each of 16 rounds, the
    rounds after the first weighting each value by the bisquare weight of its remainder,
    (1 - (|R| / h)^2)^2 with h = 6 median |R| (0 beyond h)."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    if period < 2 or n <= 2 * period:
        raise ValueError(f"the decomposition needs a period >= 2 and more than two periods of "
                         f"values, got period {period} and {n} values")
    if t_window is None:
        t_window = _next_odd(math.ceil(1.5 * period / (1.0 - 1.5 / s_window)))
    if l_window is None:
        l_window = _next_odd(period)
    if l_degree is None:
        l_degree = t_degree
    s_jump, t_jump, l_jump = (math.ceil(w / 10) for w in (s_window, t_window, l_window))
    ns, nt, nl = (max(3, w) + (1 - max(3, w) % 2) for w in (s_window, t_window, l_window))
    np_ = max(2, period)
    inner, outer = (1, 15) if robust else (2, 0)
    trend = np.zeros(n)
    season = np.zeros(n)
    rw: Array | None = None
    for round_ in range(outer + 1):
        for _ in range(inner):
            detrended = y - trend
            cycle = _cycle_subseries(detrended, np_, ns, s_degree, s_jump, rw)
            low = _moving_average(_moving_average(_moving_average(cycle, np_), np_), 3)
            low = _smooth(low, nl, l_degree, l_jump, None)
            season = cycle[np_:np_ + n] - low
            trend = _smooth(y - season, nt, t_degree, t_jump, rw)
        if round_ < outer:
            rw = _robustness_weights(y - season - trend)
    weights = np.ones(n) if rw is None else rw
    return season, trend, y - season - trend, weights


def _robustness_weights(remainder: Array) -> Array:
    """The bisquare weights (1 - (|r| / h)^2)^2 of the remainder, h = 6 median |r| (1 within
    h / 1000, 0 beyond 0.999 h)."""
    r = np.abs(remainder)
    h = 6.0 * float(np.median(r))
    w = np.zeros(len(r))
    # h = 0 where the decomposition reproduces most values exactly: those get weight 1, the
    # others 0, and no bisquare is evaluated (it would divide by h).
    near = r <= 0.001 * h
    middle = (r <= 0.999 * h) & ~near
    w[middle] = (1.0 - (r[middle] / h) ** 2) ** 2
    w[near] = 1.0
    return w


def seasonal_strength(y: npt.ArrayLike, period: int) -> float:
    """max(0, min(1, 1 - var(R) / var(S + R))) of the decomposition of y (sample variances),
    as R's ``forecast`` reads it from ``mstl`` (STL with ``s.window = 11``)."""
    season, _, remainder, _ = stl(y, period)
    total = float(np.var(season + remainder, ddof=1))
    if not total > 0.0:
        return 0.0
    return max(0.0, min(1.0, 1.0 - float(np.var(remainder, ddof=1)) / total))
