"""The exact filter with the differencing inside the state: gaps in every model class,
classical forecasts, robust filters that keep the level, and what it costs.

    .venv/bin/python bench/state_space.py [--reps 100]

Real series are R's datasets, read through Rscript (Debian: r-base-core); without it those
parts print "skipped". The peer is statsmodels' SARIMAX (its default initialisation: the
differencing states approximately diffuse, their observations burnt), and R's arima where
noted. Each part prints its figures beside the goal.

1. Log AirPassengers with 14 gaps (positions drawn with seed 1 after the first 13 values, so
   that SARIMAX's burnt observations are the ones that fix the diffuse start), airline model:
   mle against SARIMAX (coefficients, log-likelihood, 12 forecasts), every other estimator
   against mle's coefficients, and interpolating first (the usual workaround) against the
   exact treatment.
2. Seatbelts (log drivers) with 6 gaps, (1,0,1)(1,0,0)_12 plus the law: mle's coefficient of
   the law against SARIMAX's. ARMA(1,1) plus a regressor (beta 2) with 10% gaps, 20 series:
   every estimator's largest error in beta.
3. mle forecasts against SARIMAX's exact filter at the same parameters: nottem (airline
   model) and USAccDeaths' first 60 months (airline model), largest difference in innovation
   standard deviations over 24 steps.
4. Robust fits of ARIMA(1,1,0) (phi 0.5, n = 100, level uniform on 50..500) that lose the
   level (forecast more than 10 innovation sd from the last value): count of `reps` series
   per robust estimator; and WWWusage, ARIMA(1,1,0) by every estimator.
5. Time: mle of ARMA(1,1) at n = 1,000 (the complete-data path, unchanged); the airline model
   at n = 144, complete and with the 14 gaps (mle; median of 5 runs each).
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import time
import warnings

import numpy as np
from statsmodels.tsa.statespace.initialization import Initialization
from statsmodels.tsa.statespace.sarimax import SARIMAX

import vornake as vk

AIRLINE = dict(d=1, seasonal=(0, 1, 1, 12), trend="n")
ESTIMATORS = ["ols", "mle", "s", "mm", "ftau", "bip_mm"]
ROBUST = ["s", "mm", "ftau", "bip_mm"]


def r_values(expression: str) -> np.ndarray | None:
    if shutil.which("Rscript") is None:
        return None
    out = subprocess.run(["Rscript", "-e", f'cat(as.numeric({expression}), sep="\\n")'],
                         check=True, capture_output=True, text=True)
    return np.array([float(v) for v in out.stdout.split()])


def quiet_fit(y, p, q, method, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vk.fit(y, p, q, method, **kwargs)


def sarimax_fit(y, order, seasonal_order, exog=None, trend="n"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return SARIMAX(y, exog=exog, order=order, seasonal_order=seasonal_order,
                       trend=trend).fit(disp=0)


def mark(ok: bool) -> str:
    return "met" if ok else "NOT met"


def part1() -> None:
    print("1. Log AirPassengers with 14 gaps, airline model")
    air = r_values("AirPassengers")
    if air is None:
        print("   skipped: Rscript not found")
        return
    y = np.log(air)
    rng = np.random.default_rng(1)
    gaps = np.sort(rng.choice(np.arange(13, len(y)), 14, replace=False))
    g = y.copy()
    g[gaps] = np.nan
    print(f"   gaps at {gaps.tolist()}")
    ours = quiet_fit(g, 0, 1, "mle", **AIRLINE)
    peer = sarimax_fit(g, (0, 1, 1), (0, 1, 1, 12))
    coef = np.max(np.abs(ours.params - peer.params[:2]))
    llf = abs(ours.llf - peer.llf)
    f_ours = np.exp(ours.forecast(12))
    f_peer = np.exp(peer.forecast(12))
    rel = np.max(np.abs(f_ours / f_peer - 1))
    print(f"   mle (theta, Theta) {np.round(ours.params, 4).tolist()}, "
          f"SARIMAX {np.round(peer.params[:2], 4).tolist()}")
    print(f"   coefficients: largest difference {coef:.2e}   goal 2e-3: {mark(coef <= 2e-3)}")
    print(f"   log-likelihood: ours {ours.llf:.4f}, SARIMAX {peer.llf:.4f}, "
          f"difference {llf:.4f}   goal 0.05: {mark(llf <= 0.05)}")
    print(f"   forecasts: largest relative difference {rel:.2e}   goal 0.5%: {mark(rel <= 5e-3)}")
    worst = 0.0
    for method in ESTIMATORS:
        if method == "mle":
            continue
        res = quiet_fit(g, 0, 1, method, **AIRLINE)
        gap = np.max(np.abs(res.params - ours.params))
        worst = max(worst, gap)
        print(f"   {method:7s} {np.round(res.params, 3).tolist()}  from mle {gap:.3f}")
    print(f"   every estimator within {worst:.3f} of mle   goal 0.2: {mark(worst <= 0.2)}")
    complete = quiet_fit(y, 0, 1, "mle", **AIRLINE)
    filled = g.copy()
    idx = np.arange(len(g))
    seen = ~np.isnan(g)
    filled[~seen] = np.interp(idx[~seen], idx[seen], g[seen])
    interpolated = quiet_fit(filled, 0, 1, "mle", **AIRLINE)
    exact_move = abs(ours.params[0] - complete.params[0])
    interp_move = abs(interpolated.params[0] - complete.params[0])
    print(f"   theta, complete data {complete.params[0]:.4f}: with gaps (exact) "
          f"{ours.params[0]:.4f} ({exact_move:.4f} away), interpolated first "
          f"{interpolated.params[0]:.4f} ({interp_move:.4f} away)")


def part2(reps: int) -> None:
    print("2. Regressors with gaps")
    drivers = r_values('Seatbelts[, "drivers"]')
    if drivers is None:
        print("   Seatbelts: skipped: Rscript not found")
    else:
        law = r_values('Seatbelts[, "law"]')
        y = np.log(drivers)
        rng = np.random.default_rng(2)
        gaps = np.sort(rng.choice(len(y), 6, replace=False))
        y[gaps] = np.nan
        ours = quiet_fit(y, 1, 1, "mle", seasonal=(1, 0, 0, 12), exog=law)
        peer = sarimax_fit(y, (1, 0, 1), (1, 0, 0, 12), exog=law, trend="c")
        names = peer.model.param_names
        beta_peer = peer.params[names.index("x1")]
        diff = abs(ours.beta[0] - beta_peer)
        print(f"   Seatbelts gaps at {gaps.tolist()}: law {ours.beta[0]:.5f} (llf {ours.llf:.3f}); "
              f"SARIMAX from its own start {beta_peer:.5f} (llf {peer.llf:.3f}), difference "
              f"{diff:.2e}   goal 3e-3: {mark(diff <= 3e-3)}")
        # SARIMAX from its own estimate, with the optimiser run on: where its maximum is.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            better = SARIMAX(y, exog=law, order=(1, 0, 1), seasonal_order=(1, 0, 0, 12),
                             trend="c").fit(disp=0, start_params=peer.params, method="bfgs",
                                            maxiter=2000)
        beta_better = better.params[names.index("x1")]
        diff = abs(ours.beta[0] - beta_better)
        print(f"   SARIMAX refined from its estimate (BFGS): law {beta_better:.5f} (llf "
              f"{better.llf:.3f}), difference {diff:.2e}   goal 3e-3: {mark(diff <= 3e-3)}")
        r_law = r_values(
            'local({y <- log(Seatbelts[, "drivers"]); y[c(' +
            ",".join(str(g + 1) for g in gaps) + ')] <- NA; '
            'coef(arima(y, c(1, 0, 1), seasonal = c(1, 0, 0), xreg = Seatbelts[, "law"]))'
            '["Seatbelts[, \\"law\\"]"]})')
        if r_law is not None and r_law.size:
            diff = abs(ours.beta[0] - r_law[0])
            print(f"   R's arima: law {r_law[0]:.5f}, difference {diff:.2e}   goal 3e-3: "
                  f"{mark(diff <= 3e-3)}")
    rng = np.random.default_rng(3)
    worst = {method: 0.0 for method in ESTIMATORS}
    errors: dict[str, list[float]] = {method: [] for method in ESTIMATORS}
    moved = {method: 0.0 for method in ESTIMATORS}
    for _ in range(reps):
        n = 200
        e = rng.normal(size=n + 100)
        z = np.zeros(n + 100)
        for t in range(1, n + 100):
            z[t] = 0.6 * z[t - 1] + e[t] + 0.3 * e[t - 1]
        x = rng.normal(size=n).cumsum() * 0.1 + rng.normal(size=n)
        y = 5.0 + 2.0 * x + z[100:]
        g = y.copy()
        g[rng.choice(n, n // 10, replace=False)] = np.nan
        for method in ESTIMATORS:
            res = quiet_fit(g, 1, 1, method, exog=x)
            worst[method] = max(worst[method], abs(res.beta[0] - 2.0))
            errors[method].append(abs(res.beta[0] - 2.0))
            complete = quiet_fit(y, 1, 1, method, exog=x)
            moved[method] = max(moved[method], abs(res.beta[0] - complete.beta[0]))
    text = ", ".join(f"{m} {v:.3f}" for m, v in worst.items())
    print(f"   ARMA(1,1) + regressor, 10% gaps, {reps} series: largest |beta - 2|: {text}   "
          f"goal 0.1: {mark(max(worst.values()) <= 0.1)}")
    text = ", ".join(f"{m} {np.median(v):.3f}" for m, v in errors.items())
    print(f"   median |beta - 2|: {text}")
    text = ", ".join(f"{m} {v:.3f}" for m, v in moved.items())
    print(f"   largest move of beta from the same estimator's complete-data fit: {text}")


def part3() -> None:
    print("3. mle forecasts against SARIMAX's exact filter at the same parameters")
    for name, expression in (("nottem", "nottem"), ("USAccDeaths[1:60]", "USAccDeaths[1:60]")):
        y = r_values(expression)
        if y is None:
            print(f"   {name}: skipped: Rscript not found")
            continue
        res = quiet_fit(y, 0, 1, "mle", **AIRLINE)
        vector = np.r_[res.params, res.sigma2]
        sd = np.sqrt(res.sigma2)
        model = SARIMAX(y, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12))
        default = model.filter(vector).forecast(24)
        init = Initialization(model.k_states)
        init.set((0, model._k_states_diff), "diffuse")
        init.set((model._k_states_diff, model.k_states), "stationary")
        model.ssm.initialization = init
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # statsmodels on the burn with a diffuse start
            exact = model.filter(vector).forecast(24)
        diff = np.max(np.abs(res.forecast(24) - exact)) / sd
        print(f"   {name}: against SARIMAX's exact diffuse filter {diff:.2e} sd   goal 1e-3: "
              f"{mark(diff <= 1e-3)}; against its default (differencing states of variance "
              f"1e6, not diffuse for data of this size) "
              f"{np.max(np.abs(res.forecast(24) - default)) / sd:.2e} sd")
        r_forecast = r_values(
            f"local({{y <- ts({expression}, frequency = 12); f <- arima(y, c(0, 1, 1), "
            f"seasonal = c(0, 1, 1), fixed = c({float(res.params[0])!r}, {float(res.params[1])!r}), "
            f"transform.pars = FALSE); predict(f, 24)$pred}})")
        if r_forecast is not None:
            diff = np.max(np.abs(res.forecast(24) - r_forecast)) / sd
            print(f"   {name}: against R's predict.Arima at the same parameters {diff:.2e} sd")


def part4(reps: int) -> None:
    print(f"4. Robust ARIMA(1,1,0) fits that lose the level, {reps} series")
    rng = np.random.default_rng(4)
    lost = {method: 0 for method in ROBUST}
    for _ in range(reps):
        e = rng.normal(size=200)
        w = np.zeros(200)
        for t in range(1, 200):
            w[t] = 0.5 * w[t - 1] + e[t]
        y = rng.uniform(50, 500) + np.cumsum(w[100:])
        for method in ROBUST:
            res = quiet_fit(y, 1, 0, method, d=1)
            f = res.forecast(1)[0]
            if not np.isfinite(f) or abs(f - y[-1]) > 10 * np.sqrt(res.sigma2):
                lost[method] += 1
    text = ", ".join(f"{m} {v}" for m, v in lost.items())
    print(f"   lost: {text}   goal 0 each: {mark(max(lost.values()) == 0)}")
    www = r_values("WWWusage")
    if www is None:
        print("   WWWusage: skipped: Rscript not found")
        return
    for method in ESTIMATORS:
        res = quiet_fit(www, 1, 0, method, d=1)
        f = res.forecast(3)
        print(f"   WWWusage {method:7s} phi {res.params[0]:.3f}, forecasts "
              f"{np.round(f, 1).tolist()} (last value {www[-1]:.0f})")


def median_time(call, runs=5) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def part5() -> None:
    print("5. Time (median of 5 runs)")
    rng = np.random.default_rng(5)
    e = rng.normal(size=1100)
    z = np.zeros(1100)
    for t in range(1, 1100):
        z[t] = 0.6 * z[t - 1] + e[t] + 0.3 * e[t - 1]
    arma = z[100:]
    t_fit = median_time(lambda: vk.mle(vk.arma_model(arma, 1, 1)), runs=21)
    t_arma = median_time(lambda: quiet_fit(arma, 1, 1, "mle"), runs=21)
    print(f"   mle ARMA(1,1), n = 1000: the fit {1e3 * t_fit:.2f} ms (the complete-data path, "
          f"unchanged); vk.fit with its statistics {1e3 * t_arma:.2f} ms")
    air = r_values("AirPassengers")
    if air is None:
        e = rng.normal(scale=0.04, size=157)
        w = e[13:] - 0.4 * e[12:-1] - 0.6 * e[1:-12] + 0.24 * e[:-13]
        y = np.cumsum(w)
        for t in range(12, 144):
            y[t] += y[t - 12]
    else:
        y = np.log(air)
    g = y.copy()
    g[np.sort(np.random.default_rng(1).choice(np.arange(13, len(y)), 14, replace=False))] = \
        np.nan
    t_complete = median_time(lambda: quiet_fit(y, 0, 1, "mle", **AIRLINE))
    t_gaps = median_time(lambda: quiet_fit(g, 0, 1, "mle", **AIRLINE))
    ratio = t_gaps / t_complete
    print(f"   airline mle, n = 144: complete {1e3 * t_complete:.1f} ms, 14 gaps "
          f"{1e3 * t_gaps:.1f} ms, ratio {ratio:.2f}   goal 3: {mark(ratio <= 3)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=100)
    args = parser.parse_args()
    part1()
    part2(max(1, args.reps // 5))
    part3()
    part4(args.reps)
    part5()


if __name__ == "__main__":
    main()
