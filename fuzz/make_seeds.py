"""Writes the corpus of the fuzz target in the input layout described at the top of
fuzz/entry_points.cpp: seeds (fuzz/corpus/seeds: a few ordinary fits for every estimator, fits
of awkward series and edited models, simulations with ordinary and refused arguments) and the
inputs of failures found and fixed (fuzz/corpus/regressions).

    python fuzz/make_seeds.py

The seeds are committed; rerun this only when the layout changes.
"""

import pathlib
import random
import struct

# The order of tests/cpp/all_estimators.hpp: byte 0 of an estimator input is the index.
ESTIMATORS = ["ols", "mle", "ftau", "s", "mm", "bip_mm"]
SIMULATE = 0x80
ARIMA = 0x40
OUTLIERS = 0xC0

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "seeds"
REGRESSIONS = OUT.parent / "regressions"


def small(v):
    """A value of kind 0: a small integer."""
    return bytes([0]) + struct.pack("<b", v)


def milli(v):
    """A value of kind 2: an int16 in thousandths."""
    return bytes([2]) + struct.pack("<h", round(v * 1000))


def raw(v):
    """A value of kind 3: any double, bit for bit."""
    return bytes([3]) + struct.pack("<d", v)


def special(k):
    """A value of kind 4: entry k of the table of special values."""
    return bytes([4, k])


def ar1_series(rng, n, phi, mu=0.0, sd=1.0):
    x, out = 0.0, []
    for _ in range(n + 50):
        x = phi * x + rng.gauss(0.0, sd)
        out.append(mu + x)
    return out[50:]


def fit(name, p, q, values, edits=()):
    """An estimator input; edits are (member, value bytes) pairs, at most three."""
    flags = (1 | (len(edits) << 1)) if edits else 0
    edits = b"".join(bytes([member]) + value for member, value in edits)
    return bytes([ESTIMATORS.index(name), p, q, flags]) + edits + b"".join(values)


def coefficient(v):
    return bytes([1]) + struct.pack("<b", round(v * 100))


def size(v):
    """decode_size of kind 2: 0 ... 20000."""
    return bytes([2]) + struct.pack("<H", v)


def simulate(phi, theta, mu, n, burn_in, e_kind, seed, e=()):
    head = bytes([SIMULATE, len(phi), len(theta)])
    coefs = b"".join(coefficient(v) for v in list(phi) + list(theta))
    seed_bytes = bytes([3]) + struct.pack("<i", seed)
    return head + coefs + milli(mu) + n + burn_in + bytes([e_kind]) + seed_bytes + b"".join(e)


def arima(method, p, d, q, trend, values, seasonal=(0, 0, 0, 0), regressors=(),
          fixed=None, statistics=True, forecast=True, batch=False, differenced=False):
    """An ARIMA input: orders (p, d, q), trend 0 (none), 1 (constant) or 2 (linear), a seasonal
    (P, D, Q, period), the columns of the regressors (each a list of values, as long as the
    series), fixed: None or one (fixed, value) pair per coefficient in the order phi, Phi,
    theta, Theta, trend, beta."""
    how = (ESTIMATORS_ARIMA.index(method) | (8 if differenced else 0) | (16 if statistics else 0)
           | (32 if forecast else 0) | (64 if batch else 0))
    orders = p | (d << 2) | (q << 4) | (trend << 6)
    sp, sd, sq, period = seasonal
    season = sp | (sd << 2) | (sq << 3) | (period << 5)
    extras = len(regressors) | (4 if fixed is not None else 0)
    body = b""
    if fixed is not None:
        body += b"".join(bytes([1]) + coefficient(v) if v is not None else bytes([0])
                         for v in fixed)
    body += bytes([len(values)]) + b"".join(values)
    # Regressors are read row by row of a column-major matrix: column after column.
    for column in regressors:
        body += b"".join(column)
    body += b"".join(milli(0.1 * k) for k in range(3 * len(regressors)))
    return bytes([ARIMA, how, orders, season, extras]) + body


ESTIMATORS_ARIMA = ["ols", "mle", "s", "mm", "ftau", "bip_mm"]

# The bits of the types the outlier search tests.
AO, IO, LS, TC = 1, 2, 4, 8


def outliers(phi, theta, mu, scale, critical, values, types=0, d=0, seasonal_d=0, period=0,
             filtered=True, single=True):
    """An outlier-search input: the parameters (phi, theta, mu), the scale (value bytes), the
    critical value (None: kind 0 and a value of kind 4 index 10, NaN; else 2.5 + k / 4 with
    k = round((critical - 2.5) * 4)), the series (value bytes), the types (bits; 0 every one),
    the differences and the period."""
    orders = len(phi) | (len(theta) << 2) | (types << 4)
    how = d | (seasonal_d << 2) | (period << 3) | (64 if filtered else 0) | (128 if single else 0)
    coefs = b"".join(coefficient(v) for v in list(phi) + list(theta))
    crit = (bytes([0]) + special(10)) if critical is None else \
        bytes([1, round((critical - 2.5) * 4)])
    return (bytes([OUTLIERS, orders, how]) + coefs + milli(mu) + scale + crit
            + bytes([len(values)]) + b"".join(values))


def seeds():
    rng = random.Random(12)
    out = {}
    for name in ESTIMATORS:
        y = ar1_series(rng, 120, 0.6, mu=3.0)
        out[f"{name}_arma11"] = fit(name, 1, 1, [milli(v) for v in y])
        out[f"{name}_ar2"] = fit(name, 2, 0, [milli(v) for v in ar1_series(rng, 80, -0.4)])
        out[f"{name}_white_noise"] = fit(name, 0, 0, [milli(rng.gauss(0, 1)) for _ in range(40)])
        # Ties and constant stretches: small integers.
        out[f"{name}_ties"] = fit(name, 1, 1, [small(rng.choice([0, 0, 1, 2])) for _ in range(60)])
        # Gross outliers and huge and tiny magnitudes among ordinary values.
        y = [milli(v) for v in ar1_series(rng, 60, 0.5)]
        y[10], y[30], y[31] = raw(1e300), raw(-1e-300), special(4)
        out[f"{name}_extremes"] = fit(name, 1, 0, y)
        # A model whose sigma and q were changed after construction.
        edits = [(5, special(10)), (1, bytes([0]) + struct.pack("<b", 2))]
        out[f"{name}_edited"] = fit(name, 1, 1, [milli(v) for v in ar1_series(rng, 50, 0.3)],
                                    edits)
    out["simulate_arma21"] = simulate([0.5, -0.2], [0.3], 1.0, size(200), size(100), 0, 7)
    out["simulate_given_e"] = simulate([0.5], [], 0.0, size(5), size(3), 1, -1,
                                       [milli(v) for v in (0.1, -0.2, 0.3, 0.0, 1.0)])
    out["simulate_wrong_e"] = simulate([], [0.4], 0.0, size(5), size(0), 2, 3,
                                       [milli(0.5)] * 4)
    out["simulate_nonstationary"] = simulate([1.2], [], 0.0, size(10), size(10), 0, 1)
    out["simulate_huge"] = (bytes([SIMULATE, 1, 0]) + coefficient(0.5) + milli(0.0)
                            + bytes([0, 0, 0, 0, 0]) + bytes([3]) + struct.pack("<i", 5))
    out["simulate_negative"] = (bytes([SIMULATE, 0, 0]) + milli(0.0)
                                + bytes([3]) + struct.pack("<b", -20) + size(10)
                                + bytes([0, 0]))
    # A simulation whose order is beyond its series, and one of a high order.
    out["simulate_order_beyond_series"] = simulate([0.1] * 7, [], 0.0, size(2), size(3), 0, 4)
    out["simulate_high_order"] = simulate([0.01] * 7, [0.01] * 7, 1.0, size(300), size(50), 0,
                                          9)
    # ARIMA fits: differencing, seasonal parts, trends, regressors, gaps and fixed values.
    walk, level = [], 0.0
    for _ in range(90):
        level += rng.gauss(0.2, 1.0)
        walk.append(level)
    for method in ESTIMATORS_ARIMA:
        out[f"arima_{method}_110"] = arima(method, 1, 1, 0, 0, [milli(v) for v in walk])
        out[f"arima_{method}_011_drift"] = arima(method, 0, 1, 1, 1, [milli(v) for v in walk],
                                                 batch=method in ("mle", "bip_mm"))
    seasonal = [milli(3.0 * ((t % 4) - 1.5) + rng.gauss(0, 0.5)) for t in range(96)]
    out["arima_mle_seasonal"] = arima("mle", 1, 0, 0, 1, seasonal, seasonal=(1, 1, 0, 4))
    out["arima_bip_mm_seasonal_differenced"] = arima("bip_mm", 0, 1, 1, 0, seasonal,
                                                     seasonal=(0, 1, 1, 4), differenced=True)
    x = [milli(rng.gauss(0, 1)) for _ in range(80)]
    y = [milli(0.5 * rng.gauss(0, 1) + 2.0 * (k % 3)) for k in range(80)]
    out["arima_ols_exog"] = arima("ols", 1, 0, 0, 1, y, regressors=[x])
    gaps = [milli(v) for v in ar1_series(rng, 70, 0.5)]
    gaps[5] = gaps[6] = gaps[40] = special(10)  # NaN: missing values
    out["arima_mle_gaps"] = arima("mle", 1, 0, 1, 1, gaps)
    out["arima_mm_fixed"] = arima("mm", 2, 0, 0, 2, [milli(v) for v in ar1_series(rng, 60, 0.4)],
                                  fixed=[0.3, None, None, None])
    # The outlier search of vornake.fit(outliers="auto"): spikes and a level shift in an AR(1),
    # a seasonal walk with a shift, gaps, a zero scale, an MA part that is not invertible and
    # a critical value that is not a number.
    y = [milli(v) for v in ar1_series(rng, 100, 0.6)]
    y[20], y[60] = milli(9.0), milli(-8.0)
    out["outliers_ar1_spikes"] = outliers([0.6], [], 0.0, milli(1.0), 3.5, y)
    shifted = [milli(v + (5.0 if k >= 50 else 0.0)) for k, v in enumerate(ar1_series(rng, 100,
                                                                                       0.3))]
    out["outliers_ar1_level_shift"] = outliers([0.3], [0.2], 0.0, milli(1.0), 3.0, shifted,
                                               types=AO | LS | TC)
    walk = [milli(3.0 * ((t % 4) - 1.5) + 0.2 * t + rng.gauss(0, 0.5)
                  + (4.0 if t >= 60 else 0.0)) for t in range(96)]
    out["outliers_seasonal_walk"] = outliers([], [-0.4], 0.0, milli(0.5), 3.5, walk, d=1,
                                             seasonal_d=1, period=4)
    gappy = [milli(v) for v in ar1_series(rng, 60, 0.5)]
    gappy[0] = gappy[10] = gappy[11] = special(10)
    out["outliers_gaps"] = outliers([0.5], [], 0.0, milli(1.0), 3.0, gappy, types=AO | IO, d=1)
    out["outliers_zero_scale"] = outliers([0.5], [], 0.0, special(0), 3.0, gappy)
    out["outliers_not_invertible"] = outliers([], [1.2], 0.0, milli(1.0), 3.0, y)
    out["outliers_critical_nan"] = outliers([0.6], [], 0.0, milli(1.0), None, y)
    return out


def regressions():
    """Inputs on which the library once failed (found by the property tests), one per
    estimator each: a singular Hannan-Rissanen start (29 equal values and one other: the fits
    were NaN) and a scale far below the largest value (the fit reported mu = infinity)."""
    out = {}
    for name in ESTIMATORS:
        out[f"{name}_singular_start"] = fit(name, 1, 1, [small(1)] * 29 + [small(2)])
        out[f"{name}_overflowing_scale"] = fit(
            name, 0, 0, [raw(9.23623991e302), raw(-1.20831863e-6), raw(-4.45413312e-9)])
    return out


def main():
    for directory, inputs in ((OUT, seeds()), (REGRESSIONS, regressions())):
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in inputs.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
