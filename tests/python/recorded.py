"""The public outputs of vornake.fit on a fixed set of series, recorded, so that a change of the
model layer underneath shows every number it moves.

    python tests/python/recorded.py            # compare with the record, print what moved
    python tests/python/recorded.py --write    # record anew (say in the commit why)

Every series is drawn by vornake.simulate (the library's own generator, the same on every
platform) and every estimator fits every model class the record covers: ARMA with spikes, a
clean AR(2), an MA(1) with gaps, ARIMA(1, 1, 0), the airline model and a regression with
AR(1) errors. Of each fit the record keeps the estimates, sigma2, the log-likelihood and
criteria, the standard errors, forecasts with their 95% intervals, every seventh residual and
cleaned value, the outliers found and the Ljung-Box statistics; what raises keeps its error. test_recorded.py compares today's outputs
with the record: the classical estimators to 1e-7 relative, the robust ones within 0.02 (times
the size of the number where it exceeds 1).
"""

from __future__ import annotations

import json
import math
import sys
import warnings
from pathlib import Path
from typing import Any

import numpy as np

import vornake as vk

RECORD = Path(__file__).resolve().parent / "recorded_outputs.json"
METHODS = ("ols", "mle", "s", "mm", "ftau", "bip_mm")
CLASSICAL = ("ols", "mle")
HORIZON = 12
EVERY = 7


def _spiked(y: np.ndarray, at: list[int], size: float) -> np.ndarray:
    out = y.copy()
    out[at] += size
    return out


def _integrate(w: np.ndarray, d: int, seasonal_d: int, period: int, start: float) -> np.ndarray:
    """Undoes (1 - B)^d (1 - B^s)^D on w, starting from zeros plus a level."""
    y = np.asarray(w, dtype=float)
    for _ in range(seasonal_d):
        y = np.concatenate([np.zeros(period), y])
        for t in range(period, len(y)):
            y[t] += y[t - period]
    for _ in range(d):
        y = np.concatenate([[0.0], np.cumsum(y)])
    return y + start


def cases() -> dict[str, tuple[np.ndarray, int, int, dict[str, Any]]]:
    """name: (series, p, q, further arguments of vornake.fit)."""
    arma = vk.simulate(phi=[0.6], theta=[0.3], mu=10.0, n=300, seed=5)
    ar2 = vk.simulate(phi=[1.0, -0.5], mu=-2.0, n=250, seed=7)
    ma1 = vk.simulate(theta=[0.5], mu=1.0, n=240, seed=9)
    ma1[[30, 31, 32, 33, 100, 181]] = np.nan
    walk = _integrate(vk.simulate(phi=[0.5], n=150, seed=11), 1, 0, 0, 100.0)
    airline_ma = np.zeros(13)
    airline_ma[[0, 11, 12]] = [-0.35, -0.55, 0.35 * 0.55]
    airline = _integrate(0.04 * vk.simulate(theta=airline_ma, n=131, seed=13), 1, 1, 12, 5.0)
    step = (np.arange(240) >= 120).astype(float)
    regression = 2.0 + 1.5 * step + vk.simulate(phi=[0.6], n=240, seed=15)
    return {
        "arma11 with spikes": (_spiked(arma, [40, 150, 151, 220], 8.0), 1, 1, {}),
        "clean ar2": (ar2, 2, 0, {}),
        "ma1 with gaps": (ma1, 0, 1, {}),
        "arima110": (walk, 1, 0, {"d": 1}),
        "airline": (airline, 0, 1, {"d": 1, "seasonal": (0, 1, 1, 12)}),
        "step regression": (_spiked(regression, [30, 60, 90], 6.0), 1, 0, {"exog": step}),
    }


def _floats(values: Any) -> list[float | None]:
    """Finite numbers as floats, the rest (NaN, infinities) as None."""
    out: list[float | None] = []
    for v in np.ravel(np.asarray(values, dtype=float)):
        out.append(float(v) if math.isfinite(v) else None)
    return out


def _fit_outputs(y: np.ndarray, p: int, q: int, method: str,
                 options: dict[str, Any]) -> dict[str, Any]:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = vk.fit(y, p, q, method, **options)
            # A regression forecasts at the regressors' future values: the step stays up.
            kwargs = {"exog": np.ones(HORIZON)} if "exog" in options else {}
            forecast = res.forecast(HORIZON, **kwargs)
            interval = res.forecast_interval(HORIZON, 0.05, **kwargs)
            out = {
                "params": _floats(res.params),
                "sigma2": _floats([res.sigma2])[0],
                "llf": _floats([res.llf])[0],
                "aic": _floats([res.aic])[0],
                "bic": _floats([res.bic])[0],
                "bse": _floats(res.bse),
                "forecast": _floats(forecast),
                "interval": _floats(interval),
                "resid": _floats(np.asarray(res.resid, dtype=float)[::EVERY]),
                "cleaned": _floats(np.asarray(res.cleaned, dtype=float)[::EVERY]),
            }
            out.update(_analyses(res))
    except Exception as error:  # the record keeps what a fit raises, as its outcome
        return {"error": f"{type(error).__name__}: {error}"}
    return out


def _analyses(res: Any) -> dict[str, Any]:
    """The outliers found and the Ljung-Box statistics; what raises keeps its error."""
    out: dict[str, Any] = {}
    try:
        found = res.outliers()
        out["outlier_positions"] = _floats(found["position"])
        out["outlier_types"] = " ".join(str(t) for t in found["type"])
        out["outlier_sizes"] = _floats(found["size"])
        out["outlier_tstats"] = _floats(found["tstat"])
    except Exception as error:
        out["outliers_error"] = f"{type(error).__name__}: {error}"
    try:
        out["ljung_box"] = _floats(res.ljung_box()["lb_stat"])
    except Exception as error:
        out["ljung_box_error"] = f"{type(error).__name__}: {error}"
    return out


def outputs() -> dict[str, dict[str, Any]]:
    """Every recorded output of today's code, by "case / method"."""
    out = {}
    for name, (y, p, q, options) in cases().items():
        for method in METHODS:
            out[f"{name} / {method}"] = _fit_outputs(y, p, q, method, options)
    return out


def tolerance(method: str, reference: float) -> float:
    if method in CLASSICAL:
        return 1e-7 * max(abs(reference), 1e-3)
    return 0.02 * max(abs(reference), 1.0)


def _numbers(value: Any) -> list[float | None] | None:
    """A numeric field as a list (a number as one value), None for anything else."""
    if isinstance(value, list):
        return value
    return [value] if isinstance(value, float) else None


def differences(recorded: dict[str, dict[str, Any]],
                today: dict[str, dict[str, Any]]) -> list[str]:
    """One line for each output that moved beyond its tolerance, appeared or went."""
    lines = []
    for key in sorted(set(recorded) | set(today)):
        if key not in today or key not in recorded:
            lines.append(f"{key}: {'new' if key not in recorded else 'gone'}")
            continue
        method = key.rsplit(" / ", 1)[1]
        was, now = recorded[key], today[key]
        for field in sorted(set(was) | set(now)):
            a, b = was.get(field), now.get(field)
            a_list, b_list = _numbers(a), _numbers(b)
            if a_list is None or b_list is None:  # text, NaN, or a field only one side has
                if a != b:
                    lines.append(f"{key}, {field}: {a!r} -> {b!r}")
                continue
            if len(a_list) != len(b_list):
                lines.append(f"{key}, {field}: {len(a_list)} values -> {len(b_list)}")
                continue
            for i, (u, v) in enumerate(zip(a_list, b_list)):
                if u is None or v is None:
                    if u is not v:
                        lines.append(f"{key}, {field}[{i}]: {u!r} -> {v!r}")
                elif abs(u - v) > tolerance(method, u):
                    lines.append(f"{key}, {field}[{i}]: {u!r} -> {v!r}")
    return lines


def dumps(record: dict[str, dict[str, Any]]) -> str:
    """JSON with one line per output, so that a re-recording shows as a readable diff."""
    fits = []
    for key in sorted(record):
        fields = ",\n".join(f"  {json.dumps(field)}: {json.dumps(value)}"
                             for field, value in sorted(record[key].items()))
        fits.append(f" {json.dumps(key)}: {{\n{fields}\n }}")
    return "{\n" + ",\n".join(fits) + "\n}\n"


def main(argv: list[str]) -> int:
    today = outputs()
    if "--write" in argv:
        RECORD.write_text(dumps(today))
        print(f"recorded {len(today)} fits in {RECORD}")
        return 0
    moved = differences(json.loads(RECORD.read_text()), today)
    print("\n".join(moved) if moved else "every recorded output is where it was")
    return 1 if moved else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
