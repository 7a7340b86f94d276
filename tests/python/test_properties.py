"""Property-based tests of the Python interface: whatever a user passes, every call returns a
well-formed result or raises ValueError, TypeError or MemoryError with a message to act on;
and where the outcome is known in advance (which inputs are refused, with which message) it is
the one that happens. The examples are bounded by the profiles in conftest.py."""

import os

import numpy as np
import pytest
from hypothesis import assume, event, given, strategies as st

import _vornake as vk
from reference import arma_series

# Every estimator and the methods its result may carry. A new estimator is one line here.
ESTIMATORS = {
    "ols": (vk.ols, {vk.estimation_method.ols}),
    "mle": (vk.mle, {vk.estimation_method.mle}),
    "ftau": (vk.ftau, {vk.estimation_method.ftau}),
    "s": (vk.s, {vk.estimation_method.s}),
    "mm": (vk.mm, {vk.estimation_method.mm}),
    "bip_mm": (vk.bip_mm, {vk.estimation_method.mm, vk.estimation_method.bmm}),
}

INT32 = (-(2**31), 2**31 - 1)
SIMULATE_MESSAGES = {
    "ar": "AR parameters must specify a stationary process.",
    "ma": "MA parameters must specify an invertible process.",
    "e": "Provided error vector has incorrect size.",
    "n": "The sample size n must be non-negative.",
    "burn_in": "The burn-in period burn_in must be non-negative.",
}

# simulate refuses sizes that cannot fit into memory before allocating anything; the
# properties try sizes near 2^31 only where the refusal is certain (the vectors then need at
# least 32 GiB), never sizes the machine might try to fill.
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
HUGE_SIZES_REFUSED = PHYSICAL_MEMORY < 30 * 2**30


def called(function, *args, **kwargs):
    """(result, None) for a call that returned, (None, error) for one that raised an error a
    user can act on; any other exception fails the test."""
    try:
        return function(*args, **kwargs), None
    except (ValueError, TypeError, MemoryError) as error:
        message = str(error)
        # A sentence, not a bare type name or a code ("std::bad_alloc", "Unknown error").
        assert len(message) >= 30, f"{type(error).__name__}: {message!r}"
        assert "std::" not in message and "nknown" not in message, message
        return None, error


# --- strategies -------------------------------------------------------------------------------

special_values = st.sampled_from(
    [0.0, -0.0, 1.0, -1.0, 1e308, -1e308, 5e-324, -1e-300, 1e-12, np.inf, -np.inf, np.nan])
values = st.one_of(
    st.integers(-3, 3).map(float),  # ties
    st.floats(-1e3, 1e3),
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    special_values,
)
finite_values = st.one_of(
    st.integers(-3, 3).map(float),
    st.floats(-1e3, 1e3),
    st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=True),
)


@st.composite
def series(draw, elements=values, max_size=300):
    """A series of 0 to max_size values: an ARMA path in any units or arbitrary values, with
    constant stretches and single values (outliers, NaN, infinities) written over it."""
    n = draw(st.integers(0, max_size))
    if draw(st.booleans()):
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        phi = draw(st.lists(st.floats(-0.6, 0.6), max_size=2))
        theta = draw(st.lists(st.floats(-0.6, 0.6), max_size=2))
        scale = draw(st.sampled_from([1e-250, 1e-6, 1.0, 1e6, 1e250]))
        level = draw(st.sampled_from([0.0, 1.0, -1e6, 1e12]))
        y = level + scale * arma_series(rng, n, phi, theta, burn=50)
    else:
        y = np.array(draw(st.lists(elements, min_size=n, max_size=n)), dtype=float)
    for start, length, value in draw(st.lists(
            st.tuples(st.integers(0, max_size), st.integers(1, 100), elements), max_size=3)):
        y[start:start + length] = value
    for index, value in draw(st.lists(st.tuples(st.integers(0, max_size), elements),
                                      max_size=4)):
        if index < n:
            y[index] = value
    return y


orders = st.one_of(st.integers(0, 6), st.just(-1))
estimator_names = st.sampled_from(sorted(ESTIMATORS))


# --- what a fit and a refusal must look like --------------------------------------------------

def needed_length(p, q):
    return max(2 * p + 1, 2 * q + 1) + max(p, q) + 1


def check_fit(fit, model, name):
    p, q = model.p, model.q
    # The fit's own read-only copy of the model, member for member.
    assert fit.model is not model and fit.model.read_only and not model.read_only
    np.testing.assert_array_equal(fit.model.y, model.y)
    for member in ("p", "q", "n", "r", "num_params", "sigma", "mu", "missing"):
        mine, given = getattr(fit.model, member), getattr(model, member)
        assert mine == given or (mine != mine and given != given), member
    for params in (fit.params, fit.initial_params):
        assert params.phi.dtype == np.float64 and params.phi.shape == (p,)
        assert params.theta.dtype == np.float64 and params.theta.shape == (q,)
        assert isinstance(params.mu, float)
    assert fit.result.method in ESTIMATORS[name][1]
    assert isinstance(fit.result.convergence, bool)
    assert isinstance(fit.result.final_cost, float)  # may be infinite or NaN
    assert isinstance(fit.result.report, str)
    assert isinstance(fit.initial_result, vk.estimation_result)
    assert repr(fit).startswith("ARMA estimation summary")


def expected_refusal(y, p, q, n, r):
    """The message fragment of the ValueError an estimator must raise for a model with these
    members, or None when it must return a fit."""
    if p < 0 or q < 0:
        return "must be non-negative"
    if n != len(y):
        return "differs from the length of y"
    if r != max(p, q):
        return "differs from max(p, q)"
    bad = np.flatnonzero(np.isinf(y))
    if bad.size:
        return f"at position {bad[0]}: "
    # NaN marks a value that was not observed: the orders need enough observed values.
    if np.count_nonzero(~np.isnan(y)) < needed_length(p, q):
        return "is too short for an ARMA"
    return None


def standardisation_overflows(model):
    """Whether (y - location) / scale, the series in the units the estimators solve in, has a
    value that is not finite: location the model's median and scale its sigma, or the mean
    and the standard deviation (then 1) where those are not finite or not positive."""
    y = np.asarray(model.y)
    y = y[~np.isnan(y)]  # the observed values
    with np.errstate(all="ignore"):
        location = model.mu if np.isfinite(model.mu) else np.sum(y) / len(y)
        scale = model.sigma
        if not (np.isfinite(scale) and scale > 0):
            scale = np.std(y, ddof=1) if len(y) > 1 else 1.0
            if not (np.isfinite(scale) and scale > 0):
                scale = 1.0
        return not np.all(np.isfinite((y - location) / scale))


def magnitude_out_of_range(model):
    """Whether an observed value exceeds 1e150 in absolute value, or the values differ from
    their median (the model's mu) somewhere but by less than 1e-150 everywhere: squares of
    such values are not finite normal doubles."""
    y = np.asarray(model.y)
    y = y[~np.isnan(y)]
    largest = np.max(np.abs(y)) if len(y) else 0.0
    with np.errstate(all="ignore"):
        spread = np.max(np.abs(y - model.mu)) if len(y) and np.isfinite(model.mu) else 0.0
    return bool(largest > 1e150 or 0.0 < spread < 1e-150)


def fit_or_refusal(name, model, y):
    """Runs the estimator on the model and checks the outcome against expected_refusal."""
    estimator = ESTIMATORS[name][0]
    expected = expected_refusal(y, model.p, model.q, model.n, model.r)
    fit, error = called(estimator, model)
    if expected is None and error is not None and "too many orders of magnitude" in str(error):
        # A finite series whose standardised values overflow, such as (1e303, 1e-6, 1e-9).
        assert isinstance(error, ValueError) and standardisation_overflows(model), str(error)
        return None
    if expected is None and error is not None and "Rescale the series first" in str(error):
        # Values whose squares overflow or underflow in their own units.
        assert isinstance(error, ValueError) and magnitude_out_of_range(model), str(error)
        return None
    if expected is None:
        assert error is None, f"{name} refused a valid model: {error!r}"
        check_fit(fit, model, name)
    else:
        assert isinstance(error, ValueError), f"{name} did not refuse ({expected}): {fit!r}"
        assert expected in str(error), str(error)
    return fit


# --- estimators -------------------------------------------------------------------------------

@given(y=series(), p=orders, q=orders, name=estimator_names)
def test_estimators_give_a_fit_or_a_clear_error(y, p, q, name):
    model, error = called(vk.arma_model, y, p, q)
    if len(y) == 0:
        assert isinstance(error, ValueError) and "empty" in str(error)
        return
    if np.isnan(y).all():
        assert isinstance(error, ValueError) and "no observed value" in str(error)
        return
    assert error is None, repr(error)
    assert model.n == len(y) and model.r == max(p, q) and model.num_params == p + q + 1
    assert model.missing == np.count_nonzero(np.isnan(y))
    np.testing.assert_array_equal(model.y, y)
    fit = fit_or_refusal(name, model, y)
    if fit is not None:
        # Whatever the solver met on the way, it reports the finite point it started from or
        # reached (a singular Hannan-Rissanen start is replaced by white noise).
        for params in (fit.params, fit.initial_params):
            assert np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
            assert np.isfinite(params.mu)


@given(y=series(finite_values), p=orders, q=orders, name=estimator_names, data=st.data())
def test_models_changed_after_construction(y, p, q, name, data):
    assume(len(y) > 0)
    model = vk.arma_model(y, p, q)
    ints = st.one_of(st.integers(-3, 8), st.integers(*INT32), st.sampled_from(INT32))
    changes = data.draw(st.lists(st.sampled_from(
        ["p", "q", "n", "r", "num_params", "sigma", "mu", "y"]), max_size=4), label="changes")
    for member in changes:
        if member == "y":
            value = data.draw(series(finite_values, max_size=60), label="y")
        elif member in ("sigma", "mu"):
            value = data.draw(values, label=member)
        else:
            value = data.draw(ints, label=member)
        setattr(model, member, value)
    # The members are stored as given; nothing else is recomputed.
    fit_or_refusal(name, model, np.asarray(model.y))


@given(y=series(finite_values, max_size=120), p=st.integers(0, 2), q=st.integers(0, 2),
       name=estimator_names, layout=st.sampled_from(
           ["strided", "reversed", "float32", "int64", "int8", "column", "read-only", "list",
            "fortran-2d"]))
def test_arrays_of_any_layout_give_the_model_of_their_float64_values(y, p, q, name, layout):
    assume(len(y) >= 2)
    plain = np.array(y, dtype=np.float64)
    if layout == "strided":
        wide = np.zeros(2 * len(y))
        wide[::2] = plain
        given_y = wide[::2]
    elif layout == "reversed":
        plain = plain[::-1].copy()
        given_y = np.array(y)[::-1]
    elif layout == "float32":
        with np.errstate(over="ignore"):  # beyond float32's range: infinite, then refused
            plain = plain.astype(np.float32).astype(np.float64)
        given_y = plain.astype(np.float32)
    elif layout in ("int64", "int8"):
        kind = np.dtype(layout)
        bound = min(np.iinfo(kind).max, 2**53)  # exact in both types
        plain = np.clip(np.round(plain), -bound, bound)
        given_y = plain.astype(kind)
    elif layout == "column":
        given_y = plain.reshape(-1, 1)
    elif layout == "fortran-2d":
        given_y = np.asfortranarray(plain.reshape(-1, 1))
    elif layout == "read-only":
        given_y = plain.copy()
        given_y.flags.writeable = False
    else:
        given_y = plain.tolist()
    model = vk.arma_model(given_y, p, q)
    reference = vk.arma_model(plain, p, q)
    np.testing.assert_array_equal(model.y, reference.y)
    assert (model.mu, model.sigma) == (reference.mu, reference.sigma) or np.isnan(model.sigma)
    fit = fit_or_refusal(name, model, plain)
    if fit is not None:
        again = ESTIMATORS[name][0](reference)
        np.testing.assert_array_equal(fit.params.phi, again.params.phi)
        np.testing.assert_array_equal(fit.params.theta, again.params.theta)
        assert fit.params.mu == again.params.mu or np.isnan(fit.params.mu)


@pytest.mark.parametrize("name", sorted(ESTIMATORS))
@pytest.mark.parametrize("y", [
    np.ones((5, 2)),  # a matrix, not a vector
    np.ones((2, 5)),
    np.ones((2, 2, 2)),
    np.array([1.0 + 2.0j, 3.0, 4.0, 5.0, 6.0]),
    "12345",
    None,
    [1.0, [2.0], 3.0],
], ids=["5x2", "2x5", "3-d", "complex", "str", "None", "ragged list"])
def test_arguments_that_are_no_series_raise_type_error(name, y):
    _, error = called(vk.arma_model, y, 1, 0)
    assert isinstance(error, TypeError), repr(error)
    model = vk.arma_model(np.arange(40.0) % 7, 1, 0)
    _, error = called(setattr, model, "y", y)
    assert isinstance(error, TypeError), repr(error)
    _, error = called(ESTIMATORS[name][0], y)
    assert isinstance(error, TypeError), repr(error)


# --- simulate ---------------------------------------------------------------------------------

coefficients = st.lists(st.one_of(st.floats(-1.5, 1.5), values), max_size=6)


def polynomial_roots(coefficients, sign):
    """Roots of 1 + sign (c_1 z + ... + c_k z^k), with trailing zeros dropped."""
    c = np.concatenate([[1.0], sign * np.asarray(coefficients, dtype=float)])
    while len(c) > 1 and c[-1] == 0.0:
        c = c[:-1]
    return np.roots(c[::-1]) if len(c) > 1 else np.array([])


def clearly(coefficients, sign, outside):
    """Whether numpy finds every root clearly outside the unit circle (outside=True), or some
    root clearly inside it or on it (outside=False); None for a borderline or overflowing
    case that the two root finders may decide differently."""
    c = np.asarray(coefficients, dtype=float)
    if not np.all(np.isfinite(c)):
        return not outside
    if np.any(np.abs(c) > 1e6) or np.any((c != 0.0) & (np.abs(c) < 1e-12)):
        # Roots beyond 1e12 in modulus: the companion matrix made monic by dividing by a tiny
        # highest coefficient loses the small roots (theta = (0.5, 1e-50) is refused).
        return None
    try:
        with np.errstate(all="ignore"):
            roots = polynomial_roots(c, sign)
    except np.linalg.LinAlgError:  # tiny leading coefficients: roots beyond the doubles
        return None
    if roots.size == 0:
        return outside
    smallest = np.min(np.abs(roots))
    if abs(smallest - 1.0) < 1e-6 or not np.isfinite(smallest):
        return None
    return (smallest > 1.0) == outside


sizes = st.one_of(st.integers(-5, 1500), st.sampled_from([0, 1, INT32[0], INT32[1]]))


@given(phi=coefficients, theta=coefficients, mu=values, n=sizes, burn_in=sizes,
       seed=st.one_of(st.integers(*INT32), st.sampled_from([0, 1, -1, *INT32])),
       e_kind=st.sampled_from(["none", "n", "n-1", "n+1", "any"]), data=st.data())
def test_simulate_gives_n_values_or_a_clear_error(phi, theta, mu, n, burn_in, seed, e_kind,
                                                  data):
    huge = max(n, burn_in) >= 2**30
    if huge:
        assume(HUGE_SIZES_REFUSED)
    if e_kind == "none" or (e_kind != "any" and not 0 <= n <= 1500):
        kwargs = {}
    elif e_kind == "any":
        kwargs = {"e": data.draw(st.lists(values, max_size=40), label="e")}
    else:
        length = n + {"n": 0, "n-1": -1, "n+1": 1}[e_kind]
        kwargs = {"e": data.draw(st.lists(values, min_size=max(length, 0),
                                          max_size=max(length, 0)), label="e")}
    x, error = called(vk.simulate, phi, theta, mu, n, burn_in=burn_in, seed=seed, **kwargs)
    e = kwargs.get("e", [])

    # The refusals in their documented order.
    if n < 0:
        expected = SIMULATE_MESSAGES["n"]
    elif burn_in < 0:
        expected = SIMULATE_MESSAGES["burn_in"]
    elif max(len(phi), len(theta)) > n + burn_in:
        # An order beyond the series: its lags would reach before the first value.
        name = "phi" if len(phi) >= len(theta) else "theta"
        expected = (f"The order max(p, q) = {max(len(phi), len(theta))} (the length of {name}) "
                    f"exceeds the n + burn_in = {n + burn_in} values of the series: its lags "
                    "would reach before the first value.")
    else:
        expected = None
    if expected is None and phi:
        verdict = clearly(phi, -1.0, outside=False)
        if verdict is None:
            return  # borderline: either answer is right
        if verdict:
            expected = SIMULATE_MESSAGES["ar"]
    if expected is None and theta:
        verdict = clearly(theta, 1.0, outside=False)
        if verdict is None:
            return
        if verdict:
            expected = SIMULATE_MESSAGES["ma"]
    if expected is None and len(e) not in (0, n):
        expected = SIMULATE_MESSAGES["e"]

    if expected is not None:
        assert isinstance(error, ValueError) and str(error) == expected, (error, expected)
    elif huge:
        assert isinstance(error, MemoryError), repr(error)
        assert "choose a smaller n or burn_in" in str(error)
    else:
        assert error is None, repr(error)
        assert x.dtype == np.float64 and x.shape == (n,)
        if len(e) == n and n > 0 and burn_in == 0 and not phi and not theta:
            # White noise about mu: the given innovations themselves, shifted.
            with np.errstate(all="ignore"):
                np.testing.assert_array_equal(x[1:], mu + np.asarray(e[1:]))
        # Seed 0 draws from a fresh engine seed; so does the burn-in ahead of given
        # innovations, drawn with seed + 1, when that wraps to 0 (seed -1).
        fresh = seed == 0 or (len(e) == n and n > 0 and burn_in > 0 and seed == -1)
        if not fresh:
            again = vk.simulate(phi, theta, mu, n, burn_in=burn_in, seed=seed, **kwargs)
            np.testing.assert_array_equal(x, again)


@pytest.mark.parametrize("argument, value", [
    ("n", 2**31), ("n", -(2**31) - 1), ("burn_in", 2**40), ("seed", 2**31), ("seed", 2**64),
    ("n", 10.0), ("burn_in", "5"), ("seed", 1.5), ("mu", "zero"), ("mu", None),
    ("phi", [[0.1, 0.2], [0.3, 0.4]]), ("theta", ["a"]), ("e", {1: 2}),
])
def test_simulate_arguments_of_the_wrong_type_raise_type_error(argument, value):
    _, error = called(vk.simulate, **{argument: value})
    assert isinstance(error, TypeError), repr(error)


@given(layout=st.sampled_from(["strided", "float32", "int64", "column", "read-only", "list"]),
       seed=st.integers(1, 1000))
def test_simulate_takes_arrays_of_any_layout(layout, seed):
    phi = np.array([0.5, -0.25])
    theta = np.array([0.25])
    e = np.arange(-10.0, 10.0)
    if layout == "strided":
        args = [np.repeat(a, 2)[::2] for a in (phi, theta, e)]
    elif layout == "float32":
        args = [a.astype(np.float32) for a in (phi, theta, e)]
    elif layout == "int64":
        args = [phi, theta, e.astype(np.int64)]
    elif layout == "column":
        args = [a.reshape(-1, 1) for a in (phi, theta, e)]
    elif layout == "read-only":
        args = [np.frombuffer(a.tobytes()) for a in (phi, theta, e)]
    else:
        args = [a.tolist() for a in (phi, theta, e)]
    x = vk.simulate(args[0], args[1], 1.0, 20, args[2], 5, seed)
    np.testing.assert_array_equal(x, vk.simulate(phi, theta, 1.0, 20, e, 5, seed))


# --- ARIMA fits -------------------------------------------------------------------------------

TREND_COUNTS = {"n": 0, "c": 1, "t": 2}


@given(y=series(max_size=80), p=st.integers(0, 2), d=st.integers(0, 2), q=st.integers(0, 2),
       seasonal=st.one_of(st.just((0, 0, 0, 0)),
                          st.tuples(st.integers(0, 1), st.integers(0, 1), st.integers(0, 1),
                                    st.sampled_from([2, 4]))),
       trend=st.sampled_from(["n", "c", "t"]), name=estimator_names,
       design=st.sampled_from(["levels", "differenced"]), regressors=st.integers(0, 2),
       data=st.data())
def test_arima_fits_give_a_fit_of_the_orders_or_a_clear_error(y, p, d, q, seasonal, trend, name,
                                                              design, regressors, data):
    # Differencing, seasonal parts, trends, regressors and gaps (NaN in y) through the ARIMA
    # entry point: a fit whose blocks have the sizes of the orders, its statistics and a
    # forecast, or a refusal with a message.
    xreg = None
    if regressors:
        xreg = np.array(data.draw(st.lists(st.lists(values, min_size=regressors,
                                                    max_size=regressors),
                                           min_size=len(y), max_size=len(y)), label="xreg"),
                        dtype=np.float64).reshape(len(y), regressors)
    kwargs = {} if xreg is None else {"xreg": xreg}
    fit, error = called(vk.fit_arima, y, (p, d, q), seasonal, trend, name, design, **kwargs)
    event("refused" if fit is None else "fitted")
    if fit is None:
        assert isinstance(error, ValueError), repr(error)
        return
    big_p, _, big_q, _ = seasonal
    sizes = (len(fit.params.phi), len(fit.params.seasonal_phi), len(fit.params.theta),
             len(fit.params.seasonal_theta), len(fit.params.beta))
    assert sizes == (p, big_p, q, big_q, regressors)
    assert len(fit.params.trend) <= TREND_COUNTS[trend]
    _, error = called(vk.arima_statistics, fit)
    assert error is None or isinstance(error, ValueError), repr(error)
    future = None if xreg is None else np.zeros((3, regressors))
    forecast, error = called(vk.arima_forecast, fit, 3, future)
    assert error is None or isinstance(error, ValueError), repr(error)
    if forecast is not None:
        assert forecast[0].shape == (3,) and forecast[1].shape == (3,)
