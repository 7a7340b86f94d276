"""Estimators in scikit-learn's conventions: ``ARIMA`` around ``vornake.fit`` and ``AutoARIMA``
around ``vornake.select_order``.

    model = vornake.ARIMA(order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), method="mle",
                          boxcox=0).fit(air_passengers)
    model.predict(12)                  # the next 12 months' forecasts
    model.predict_interval(12)         # their 95% intervals: lower, upper
    auto = vornake.AutoARIMA(method="mle").fit(air_passengers)
    auto.order_, auto.seasonal_order_  # the orders chosen

The constructor only stores its arguments, as given: nothing is checked or derived before
``fit``, so that ``get_params``, ``set_params`` and ``sklearn.base.clone`` see exactly what was
set. ``fit`` hands them to ``vornake.fit`` (``select_order``), which checks them and names the
argument in its ValueError, and keeps what it returns in attributes with a trailing underscore
(``results_``). The forecasts are those of the results: a pandas series gives pandas forecasts
on the dates after its index, a NumPy series gives arrays. scikit-learn is not needed; where it
is installed, the estimators clone with ``sklearn.base.clone`` and an unfitted one raises
``sklearn.exceptions.NotFittedError``.
"""

from __future__ import annotations

import importlib
import inspect
from typing import Any

from . import _checks
from ._model import _order
from .inference import arma_results, fit
from .selection import order_selection, select_order


class NotFittedError(ValueError, AttributeError):
    """An estimator asked for forecasts before ``fit``.

    Where scikit-learn is installed, the error raised is also an instance of
    ``sklearn.exceptions.NotFittedError``, so that either class catches it."""

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return _not_fitted_error, tuple(self.args)


# The class raised, made on the first use: NotFittedError, joined with scikit-learn's where that
# imports (scikit-learn takes about half a second to import, so it is not imported before).
_RAISED: list[type[NotFittedError]] = []


def _not_fitted_class() -> type[NotFittedError]:
    if not _RAISED:
        try:
            theirs = importlib.import_module("sklearn.exceptions").NotFittedError
        except ImportError:
            _RAISED.append(NotFittedError)
        else:
            _RAISED.append(type("NotFittedError", (NotFittedError, theirs),
                                {"__module__": __name__, "__doc__": NotFittedError.__doc__}))
    return _RAISED[0]


def _not_fitted_error(*args: Any) -> NotFittedError:
    """The error of an unfitted estimator (also what an unpickled one is rebuilt by)."""
    return _not_fitted_class()(*args)


def _steps(h: Any) -> int:
    """The forecast horizon: a non-negative integer."""
    return _checks.integer("h", h, 0)


class _Estimator:
    """What the two estimators share: the parameters of ``__init__`` read and set by name, the
    fitted results and the forecasts from them."""

    results_: arma_results

    @classmethod
    def _param_names(cls) -> list[str]:
        """The parameters of the constructor, in its order."""
        signature = inspect.signature(cls.__init__)
        return [name for name, parameter in signature.parameters.items()
                if name != "self" and parameter.kind not in (parameter.VAR_POSITIONAL,
                                                             parameter.VAR_KEYWORD)]

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The parameters of the estimator by name, as they were set. With ``deep``, those of a
        parameter that is itself an estimator (has ``get_params``) follow as ``name__key``."""
        params: dict[str, Any] = {}
        for name in self._param_names():
            value = getattr(self, name)
            if deep and hasattr(value, "get_params") and not isinstance(value, type):
                params.update((f"{name}__{key}", inner)
                              for key, inner in value.get_params().items())
            params[name] = value
        return params

    def set_params(self, **params: Any) -> Any:
        """Set parameters by name (``name__key`` sets one of a parameter that is an estimator);
        nothing is checked before ``fit``. Returns the estimator. ValueError for a name that is
        no parameter (then none is set)."""
        valid = self._param_names()
        own: dict[str, Any] = {}
        nested: dict[str, dict[str, Any]] = {}
        for key, value in params.items():
            name, _, inner = key.partition("__")
            if name not in valid:
                raise ValueError(f"{key!r} is not a parameter of {type(self).__name__}: its "
                                 f"parameters are {', '.join(valid)}")
            if inner:
                nested.setdefault(name, {})[inner] = value
            else:
                own[name] = value
        for name, inner_params in nested.items():
            target = own.get(name, getattr(self, name))
            if not hasattr(target, "set_params"):
                raise ValueError(f"{name} of {type(self).__name__} is {target!r}, which has no "
                                 f"parameters to set ({', '.join(inner_params)})")
        for name, value in own.items():
            setattr(self, name, value)
        for name, inner_params in nested.items():
            getattr(self, name).set_params(**inner_params)
        return self

    def __repr__(self) -> str:
        defaults = {name: parameter.default for name, parameter in
                    inspect.signature(type(self).__init__).parameters.items()}
        changed = [f"{name}={value!r}" for name, value in self.get_params(deep=False).items()
                   if repr(value) != repr(defaults.get(name))]
        return f"{type(self).__name__}({', '.join(changed)})"

    def __sklearn_is_fitted__(self) -> bool:
        return "results_" in self.__dict__

    def __sklearn_tags__(self) -> Any:
        # What scikit-learn's utilities (check_is_fitted, get_tags) ask for; called by them
        # only, so scikit-learn is there. The series is the target y, required, and its checks
        # are vornake.fit's own.
        utils = importlib.import_module("sklearn.utils")
        return utils.Tags(estimator_type=None, target_tags=utils.TargetTags(required=True),
                          no_validation=True, requires_fit=True)

    def _forget(self) -> None:
        """Drop what an earlier fit left, so that a fit that fails leaves no stale results."""
        for name in [name for name in self.__dict__ if name.endswith("_")
                     and not name.startswith("_")]:
            del self.__dict__[name]

    def _results(self, what: str) -> arma_results:
        if not self.__sklearn_is_fitted__():
            raise _not_fitted_error(f"This {type(self).__name__} is not fitted yet: call fit(y) "
                                    f"before {what}")
        return self.results_

    def predict(self, h: int, exog: Any = None, biasadj: bool = False) -> Any:
        """The point forecasts of the next ``h`` values after the series fitted: a pandas
        Series on the dates (labels) after its index for a pandas series, an array for a NumPy
        one (the results' ``forecast``). ``exog``: the future regressors, one row per step, for
        a model fitted with regressors. ``biasadj=True``: the mean instead of the median under
        a Box-Cox transform."""
        return self._results("predict").forecast(_steps(h), exog=exog, biasadj=biasadj)

    def predict_interval(self, h: int, alpha: float = 0.05, exog: Any = None,
                         interval: str | None = None) -> Any:
        """The (1 - alpha) prediction intervals of the next ``h`` values: a DataFrame with the
        columns ``lower`` and ``upper`` on the dates after the index for a pandas series, an
        array of shape (h, 2) for a NumPy one (the results' ``forecast_interval``, whose
        ``interval`` chooses normal, empirical or bootstrap quantiles; by default normal for
        ``ols`` and ``mle``, empirical for the robust fits). ``exog``: the future
        regressors."""
        return self._results("predict_interval").forecast_interval(
            _steps(h), alpha=alpha, interval=interval, exog=exog)


def _triple(order: Any) -> tuple[int, int, int]:
    """``order`` as (p, d, q), or an error naming it."""
    if isinstance(order, (str, bytes)) or not hasattr(order, "__len__") or len(order) != 3:
        raise ValueError(f"order must be (p, d, q), three non-negative integers: the AR order, "
                         f"the number of differences and the MA order, got {order!r}")
    p, d, q = (_order(value, f"order {name}") for value, name in zip(order, "pdq"))
    return p, d, q


def _seasonal_order(seasonal_order: Any) -> tuple[int, int, int, int] | None:
    """``seasonal_order`` as (P, D, Q, s), None for no seasonal part, or an error naming it."""
    if seasonal_order is None:
        return None
    if isinstance(seasonal_order, (str, bytes)) or not hasattr(seasonal_order, "__len__") \
            or len(seasonal_order) != 4:
        raise ValueError(f"seasonal_order must be None or (P, D, Q, s), four non-negative "
                         f"integers: the seasonal AR, difference and MA orders and the period "
                         f"s >= 2, got {seasonal_order!r}")
    big_p, big_d, big_q, s = (_order(value, f"seasonal_order {name}")
                              for value, name in zip(seasonal_order, "PDQs"))
    if s == 1 or (s == 0 and (big_p, big_d, big_q) != (0, 0, 0)):
        raise ValueError(f"seasonal_order s must be the period, an integer >= 2 (the number of "
                         f"values per season; (0, 0, 0, 0) for no seasonal part), got s = {s}")
    return big_p, big_d, big_q, s


class ARIMA(_Estimator):
    """An ARIMA(p, d, q)(P, D, Q)_s model in scikit-learn's conventions, fitted by
    ``vornake.fit``.

    Every parameter is the argument of ``vornake.fit`` of the same name, with its default:
    ``order`` = (p, d, q) gives its ``p``, ``d`` and ``q``, ``seasonal_order`` = (P, D, Q, s)
    its ``seasonal`` (None, or (0, 0, 0, 0), for no seasonal part), and ``method``
    (``"bip_mm"``, ``"mle"``, ``"ols"``, ``"s"``, ``"mm"``, ``"ftau"``), ``trend``,
    ``boxcox``, ``outliers`` (``"auto"`` with ``types`` and ``critical``), ``cov_type``,
    ``robust``, ``include_mean``, ``fixed`` and ``hold_location`` are passed on as they are.
    The default order is statsmodels' SARIMAX's, an AR(1) with a mean.

    The parameters are stored as given and checked by ``fit``, which raises ValueError
    naming the argument. After ``fit``: ``results_``, the ``arma_results`` of the fit
    (``summary()``, ``params``, ``aic``, ``resid`` ...).

    Examples
    --------
    >>> model = ARIMA(order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), method="mle", boxcox=0)
    >>> model.fit(air_passengers).predict(12)            # doctest: +SKIP
    """

    def __init__(self, order: Any = (1, 0, 0), seasonal_order: Any = None,
                 method: str = "bip_mm", trend: str | None = None, boxcox: Any = None,
                 outliers: str | None = None, types: Any = None, critical: Any = None,
                 cov_type: str | None = None, robust: bool | None = None,
                 include_mean: bool | None = None, fixed: Any = None,
                 hold_location: bool = False) -> None:
        self.order = order
        self.seasonal_order = seasonal_order
        self.method = method
        self.trend = trend
        self.boxcox = boxcox
        self.outliers = outliers
        self.types = types
        self.critical = critical
        self.cov_type = cov_type
        self.robust = robust
        self.include_mean = include_mean
        self.fixed = fixed
        self.hold_location = hold_location

    def fit(self, y: Any, exog: Any = None) -> ARIMA:
        """Fit the model to the series ``y`` (a 1-D array, a list, a pandas Series or a
        one-column DataFrame; NaN marks a gap), with the regressors ``exog`` (one row per
        value of ``y``) if given, by ``vornake.fit``; returns the estimator, whose
        ``results_`` hold the fit. ValueError, naming the argument, for a parameter or a
        series that makes no model."""
        self._forget()
        p, d, q = _triple(self.order)
        seasonal = _seasonal_order(self.seasonal_order)
        self.results_ = fit(y, p, q, self.method, self.cov_type, d=d, seasonal=seasonal,
                            trend=self.trend, boxcox=self.boxcox, robust=self.robust,
                            include_mean=self.include_mean, fixed=self.fixed, exog=exog,
                            outliers=self.outliers, types=self.types, critical=self.critical,
                            hold_location=self.hold_location)
        return self


class AutoARIMA(_Estimator):
    """The ARIMA model that ``vornake.select_order`` chooses, in scikit-learn's conventions.

    Every parameter is the argument of ``select_order`` of the same name, with its default:
    the bounds ``max_p``, ``max_q``, ``max_P`` and ``max_Q``, the differences ``d`` and ``D``
    (None: chosen by unit-root tests), the period ``seasonal`` (None: from the frequency of a
    pandas index), ``method``, ``criterion`` (``"bic"``, ``"aic"``, ``"aicc"``), ``trend``,
    ``boxcox`` (a lambda or ``"auto"``), ``robust_criterion``, ``stepwise`` and ``workers``.
    With the defaults the search runs as R's ``forecast::auto.arima``.

    After ``fit``: ``order_`` (p, d, q) and ``seasonal_order_`` (P, D, Q, s) chosen, (0, 0, 0,
    0) without a seasonal part; ``trend_`` and ``boxcox_`` of the chosen model; ``results_``,
    the results of its fit; ``selection_``, the ``order_selection`` with the table of every
    candidate; and ``model_``, the chosen model as a fitted ``ARIMA`` (the same results: its
    ``get_params()`` make an ARIMA that fits the series to the same forecasts).

    Examples
    --------
    >>> auto = AutoARIMA(method="mle", criterion="aicc").fit(air_passengers)  # doctest: +SKIP
    >>> auto.order_, auto.seasonal_order_                                     # doctest: +SKIP
    """

    order_: tuple[int, int, int]
    seasonal_order_: tuple[int, int, int, int]
    trend_: str
    boxcox_: float | None
    selection_: order_selection
    model_: ARIMA

    def __init__(self, max_p: int | None = None, max_q: int | None = None,
                 max_P: int | None = None, max_Q: int | None = None, d: Any = None,
                 D: Any = None, seasonal: int | None = None, method: str = "bip_mm",
                 criterion: str = "bic", trend: str | None = None, boxcox: Any = None,
                 robust_criterion: bool | None = None, stepwise: bool | None = None,
                 workers: int | None = None) -> None:
        self.max_p = max_p
        self.max_q = max_q
        self.max_P = max_P
        self.max_Q = max_Q
        self.d = d
        self.D = D
        self.seasonal = seasonal
        self.method = method
        self.criterion = criterion
        self.trend = trend
        self.boxcox = boxcox
        self.robust_criterion = robust_criterion
        self.stepwise = stepwise
        self.workers = workers

    def fit(self, y: Any, exog: Any = None) -> AutoARIMA:
        """Choose the orders for the series ``y`` (with the regressors ``exog``, one row per
        value of ``y``, if given) by ``vornake.select_order`` and keep the chosen fit; returns
        the estimator. ValueError, naming the argument, for a parameter or a series that makes
        no search."""
        self._forget()
        selection = select_order(
            y, self.max_p, self.max_q, method=self.method, criterion=self.criterion, d=self.d,
            seasonal=self.seasonal, max_P=self.max_P, max_Q=self.max_Q, D=self.D,
            trend=self.trend, boxcox=self.boxcox, robust_criterion=self.robust_criterion,
            stepwise=self.stepwise, exog=exog, workers=self.workers)
        model = ARIMA(order=selection.order,
                      seasonal_order=selection.seasonal_order if selection.seasonal_order[3]
                      else None,
                      method=self.method, trend=selection.trend, boxcox=selection.boxcox)
        model.results_ = selection.results
        self.selection_ = selection
        self.order_ = selection.order
        self.seasonal_order_ = selection.seasonal_order
        self.trend_ = selection.trend
        self.boxcox_ = selection.boxcox
        self.model_ = model
        self.results_ = selection.results
        return self
