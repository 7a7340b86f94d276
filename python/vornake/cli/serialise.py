"""The output of the command line: the results of a fit as its table or as JSON, and the JSON of
an order selection.

JSON holds no NaN or infinities: they are written as null.
"""

from __future__ import annotations

import json
import math
import warnings
from typing import Any, TextIO

import numpy as np

import _vornake

from .._arma_results import arma_results
from ..selection import order_selection
from .dates import date_texts


def _number(x: float) -> float | None:
    """A float for JSON: NaN and infinities, which JSON cannot hold, become null."""
    return x if math.isfinite(x) else None


def _params(params: _vornake.arma_params) -> dict[str, object]:
    return {"phi": [_number(x) for x in params.phi.tolist()],
            "theta": [_number(x) for x in params.theta.tolist()],
            "mu": _number(params.mu)}


def _result(result: _vornake.estimation_result) -> dict[str, object]:
    return {"method": result.method.name, "convergence": result.convergence,
            "final_cost": _number(result.final_cost)}


def _statistics(results: arma_results) -> dict[str, object]:
    p, q = results.model.p, results.model.q
    bse = [_number(x) for x in results.bse.tolist()]
    return {"sigma2": _number(results.sigma2), "llf": _number(results.llf),
            "aic": _number(results.aic), "bic": _number(results.bic),
            "bse": {"phi": bse[:p], "theta": bse[p:p + q], "mu": bse[p + q]}}


def fit_to_json(fit: _vornake.arma_fit, estimator: str) -> dict[str, object]:
    """The fit as a JSON-ready dictionary: the estimator function called, the model's orders
    and length, the estimates and the solver's outcome, the statistics of the fit (sigma2,
    llf, aic, bic and the standard errors bse), the outliers found (position, type, size and
    t statistic of each, as ``outliers()`` gives them), and the initial values with their own
    outcome (null for a fit without a start)."""
    model = fit.model
    out: dict[str, object] = {"estimator": estimator, "p": model.p, "q": model.q, "n": model.n}
    if model.missing:
        out["missing"] = model.missing
    out.update(_params(fit.params))
    out.update(_result(fit.result))
    results = _quiet_results(fit, estimator)
    out.update(_statistics(results))
    out["outliers"] = [
        {"position": int(row.position), "type": row.type, "size": _number(row.size),
         "tstat": _number(row.tstat)}
        for row in results.outliers().itertuples(index=False)]
    initial: dict[str, object] | None = None
    if fit.initial_params is not None:
        initial = _params(fit.initial_params)
        if fit.initial_result is not None:
            initial.update(_result(fit.initial_result))
    out["initial"] = initial
    return out


def _quiet_results(fit: _vornake.arma_fit, estimator: str | None = None) -> arma_results:
    """The results of the fit without the warning about NaN standard errors: the summary
    says so itself, and JSON holds them as null."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return arma_results(fit, estimator)


def arima_to_json(results: arma_results, estimator: str) -> dict[str, object]:
    """An ARIMA fit as a JSON-ready dictionary: the estimator, the orders, the trend, the
    Box-Cox lambda, the length of the series, the estimates and standard errors by name, the
    solver's outcome and the statistics of the differenced series."""
    raw = results.arima
    return {
        "estimator": estimator, "order": list(results.order),
        "seasonal_order": list(results.seasonal_order), "trend": results.trend,
        "boxcox": results.boxcox, "n": len(raw.y), "fixed": dict(results.fixed),
        "exog": list(results.exog_names),
        "params": {name: _number(x) for name, x in
                   zip(results.param_names, results.params.tolist())},
        "bse": {name: _number(x) for name, x in
                zip(results.param_names, results.bse.tolist())},
        **_result(raw.result),
        "nobs": results.nobs, "sigma2": _number(results.sigma2), "llf": _number(results.llf),
        "aic": _number(results.aic), "bic": _number(results.bic),
    }


def _plain(value: Any) -> Any:
    """NumPy scalars of the table as JSON numbers."""
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return _number(float(value))
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


def _effects(results: arma_results) -> list[dict[str, object]] | None:
    """The outliers that ``--outliers auto`` refitted (position, label, type, size, joint t),
    or None for a fit without the search."""
    if results._outlier_effects is None:
        return None
    return [{"position": int(row.position), "label": str(row.label), "type": row.type,
             "size": _number(row.size), "tstat": _number(row.tstat)}
            for row in results.outliers().itertuples(index=False)]


def _effects_text(results: arma_results, effects: list[dict[str, object]]) -> str:
    critical = getattr(results, "outlier_critical", math.nan)
    head = f"Outliers found and refitted (|t| >= {critical:.3f}): {len(effects) or 'none'}"
    lines = [head]
    for effect in effects:
        lines.append(f"  {effect['type']:<3} at {effect['label']:<12} size "
                     f"{effect['size']:>12.4f}  t {effect['tstat']:>8.3f}")
    return "\n".join(lines)


def write_results(results: arma_results, estimator: str, as_json: bool, out: TextIO) -> None:
    """The results of a fit as its table, or as JSON: ``arima_to_json`` for the integrated and
    seasonal models and those with regressors or fixed parameters, ``fit_to_json`` for the
    ARMA(p, q) model with a mean. A fit of ``--outliers auto`` adds the outliers it refitted
    (``outliers`` in JSON, a table after the results table)."""
    effects = _effects(results)
    if as_json:
        if results.plain:
            document = fit_to_json(results.raw, estimator)
        else:
            document = arima_to_json(results, estimator)
        if effects is not None:
            document["outliers"] = effects
        json.dump(document, out, indent=2, allow_nan=False)
        out.write("\n")
    else:
        out.write(results.summary().as_text() + "\n")
        if effects is not None:
            out.write(_effects_text(results, effects) + "\n")


def write_selection(chosen: order_selection, method: str, as_json: bool, out: TextIO) -> None:
    """An order selection as the table of its candidates and the results table of the chosen
    model, or as JSON (the orders chosen, the method, the criterion, the search and every
    candidate)."""
    if as_json:
        table = chosen.table.astype(object).where(chosen.table.notna(), None)
        rows = [{key: _number(value) if isinstance(value, float) else value
                 for key, value in row.items()} for row in table.to_dict(orient="records")]
        document = {"order": list(chosen.order), "seasonal_order": list(chosen.seasonal_order),
                    "trend": chosen.trend, "boxcox": chosen.boxcox,
                    "bounds": list(chosen.bounds), "method": method,
                    "criterion": chosen.criterion_label, "search": chosen.search,
                    "candidates": rows}
        json.dump(document, out, indent=2, allow_nan=False, default=_plain)
        out.write("\n")
        return
    out.write(str(chosen) + "\n\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out.write(chosen.results.summary().as_text() + "\n")


def write_forecast(frame: Any, results: arma_results, estimator: str, selected: bool,
                   dated: bool, alpha: float, as_json: bool, out: TextIO) -> None:
    """The forecast frame as CSV, one row per step (date, or step from 1, then mean, lower and
    upper, the numbers in full precision), or as JSON: the model forecast (the estimator,
    the method of its fit, the orders, the trend, the Box-Cox lambda, whether the orders were
    selected), the frequency of the dates (null without them), alpha and the rows."""
    labels: list[str] | list[int]
    if dated:
        key, labels = "date", date_texts(frame.index)
    else:
        key, labels = "step", list(range(1, len(frame) + 1))
    columns = [frame[name].to_numpy(dtype=np.float64).tolist()
               for name in ("mean", "lower", "upper")]
    if as_json:
        freq = getattr(frame.index, "freq", None) if dated else None
        document = {
            "estimator": estimator, "method": results.method, "order": list(results.order),
            "seasonal_order": list(results.seasonal_order), "trend": results.trend,
            "boxcox": results.boxcox, "selected": selected,
            "frequency": None if freq is None else freq.freqstr, "alpha": alpha,
            "forecasts": [{key: label, "mean": _number(mean), "lower": _number(lower),
                           "upper": _number(upper)}
                          for label, mean, lower, upper in zip(labels, *columns)]}
        json.dump(document, out, indent=2, allow_nan=False)
        out.write("\n")
        return
    rows = [f"{key},mean,lower,upper\n"]
    rows += [f"{label},{mean!r},{lower!r},{upper!r}\n"
             for label, mean, lower, upper in zip(labels, *columns)]
    out.write("".join(rows))
