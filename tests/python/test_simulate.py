import ast
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import _vornake as vk

MASK64 = (1 << 64) - 1


class MT19937_64:
    """The 64-bit Mersenne Twister of Matsumoto and Nishimura, written out in plain Python."""

    def __init__(self, seed):
        mt = [seed & MASK64]
        for i in range(1, 312):
            prev = mt[-1]
            mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK64)
        self.mt = mt
        self.index = 312

    def _twist(self):
        mt = self.mt
        for i in range(312):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % 312] & 0x7FFFFFFF)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            mt[i] = mt[(i + 156) % 312] ^ xa
        self.index = 0

    def __call__(self):
        if self.index >= 312:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & MASK64


def reference_normals(seed, count):
    """Standard normal draws by the polar method with one cached value, on uniforms
    float(w) * 2**-64 (kept below 1), from the engine seeded with the 64-bit two's complement
    of the seed."""
    engine = MT19937_64(seed)

    def uniform():
        u = float(engine()) * 2.0**-64
        return u if u < 1.0 else math.nextafter(1.0, 0.0)

    out = []
    while len(out) < count:
        while True:
            x = 2.0 * uniform() - 1.0
            y = 2.0 * uniform() - 1.0
            s2 = x * x + y * y
            if 0.0 < s2 <= 1.0:
                break
        f = math.sqrt(-2.0 * math.log(s2) / s2)
        out.extend([y * f, x * f])
    return np.array(out[:count])


def test_reference_engine_is_mt19937_64():
    # The C++ standard fixes the 10000th output of a default-seeded (5489) mt19937_64.
    engine = MT19937_64(5489)
    for _ in range(9999):
        engine()
    assert engine() == 9981545732273789042


@pytest.mark.parametrize("seed", [42, -123, 2**31 - 1, -(2**31)])
def test_default_call_is_draws_101_to_200(seed):
    x = vk.simulate(seed=seed)
    assert isinstance(x, np.ndarray)
    assert x.dtype == np.float64 and x.shape == (100,)
    np.testing.assert_array_equal(x, reference_normals(seed, 200)[100:])


def test_white_noise_about_mu():
    x = vk.simulate(mu=-3.5, n=7, burn_in=0, seed=5)
    expected = -3.5 + reference_normals(5, 7)
    expected[0] = -3.5  # the start-up value x_0 is the mean
    np.testing.assert_array_equal(x, expected)


def test_given_innovations_without_burn_in():
    # c = 2 * (1 - 0.5) = 1; x_0 = x_1 = 2; x_2 = (1 - 1) + 0.5 * 2 + 0.5 * 2 = 2;
    # x_3 = (1 + 0.5) + 0.5 * 2 + 0.5 * (-1) = 2; x_4 = (1 + 3) + 0.5 * 2 + 0.5 * 0.5 = 5.25.
    x = vk.simulate([0.5], [0.5], 2.0, 5, [1.0, 2.0, -1.0, 0.5, 3.0], 0, 9)
    np.testing.assert_array_equal(x, [2.0, 2.0, 2.0, 2.0, 5.25])


def ordered_sum(values):
    """Left-to-right sum from 0.0 (the built-in sum of floats is compensated since Python 3.12)."""
    total = 0.0
    for v in values:
        total += v
    return total


def recursion_twin(phi, theta, mu, eps, burn_in):
    """The recursion in plain Python floats: x_0 ... x_r = mu and, for t > r,
    x_t = ((c + eps_t) + A) + B with A = sum phi_k x_{t-k} and B = sum theta_k eps_{t-k}, each
    summed on its own from k = 1 upwards starting at 0.0 and added only when not empty."""
    p, q = len(phi), len(theta)
    r = max(p, q)
    c = mu * (1.0 - ordered_sum(phi))
    x = [float(mu)] * len(eps)
    for t in range(r + 1, len(eps)):
        value = c + eps[t]
        if p:
            value += ordered_sum(phi[k - 1] * x[t - k] for k in range(1, p + 1))
        if q:
            value += ordered_sum(theta[k - 1] * eps[t - k] for k in range(1, q + 1))
        x[t] = value
    return x[burn_in:]


RECURSION_CASES = [
    # (phi, theta, mu, n, burn_in, seed)
    ((0.6, -0.25), (0.4, 0.3), 0.0, 300, 100, 17),
    ((0.6, -0.25), (0.4, 0.3), 12.5, 300, 0, 17),
    ((1.2, -0.25), (-0.7, 0.2), -40.0, 300, 25, -8),
    ((0.5, 0.3), (), 0.0, 7, 0, 1),
]
RECURSION_IDS = ["about zero", "about 12.5, no burn-in", "about -40", "AR(2), seed 1"]


@pytest.mark.parametrize("phi, theta, mu, n, burn_in, seed", RECURSION_CASES, ids=RECURSION_IDS)
def test_recursion_matches_a_plain_python_twin_with_drawn_innovations(
    phi, theta, mu, n, burn_in, seed
):
    eps = reference_normals(seed, n + burn_in).tolist()
    expected = recursion_twin(list(phi), list(theta), mu, eps, burn_in)
    x = vk.simulate(list(phi), list(theta), mu, n, [], burn_in, seed)
    assert x.tolist() == expected


@pytest.mark.parametrize("phi, theta, mu, n, burn_in, seed", RECURSION_CASES, ids=RECURSION_IDS)
def test_recursion_matches_a_plain_python_twin_with_given_innovations(
    phi, theta, mu, n, burn_in, seed, rng
):
    e = rng.standard_normal(n).tolist()
    # The burn-in is drawn from the next seed, then e follows unchanged.
    eps = reference_normals(seed + 1, burn_in).tolist() + e
    expected = recursion_twin(list(phi), list(theta), mu, eps, burn_in)
    x = vk.simulate(list(phi), list(theta), mu, n, e, burn_in, seed)
    assert x.tolist() == expected


def test_strongly_autoregressive_series_is_at_its_level_from_the_first_value():
    # AR(1) with phi = 0.99 about 100. Started at its level, the series is the series about zero
    # shifted by 100, up to rounding. Started at 0, it would lie 100 * 0.99^t below that: 37 at
    # the first value after the burn-in of 100, still 13 at the last.
    x = vk.simulate(phi=[0.99], mu=100.0, n=100, seed=1)
    np.testing.assert_allclose(x - 100.0, vk.simulate(phi=[0.99], n=100, seed=1), rtol=0, atol=1e-9)
    # Without a burn-in the series begins at its level.
    y = vk.simulate(phi=[0.99], mu=100.0, n=100, burn_in=0, seed=1)
    assert y[0] == y[1] == 100.0
    np.testing.assert_allclose(
        y - 100.0, vk.simulate(phi=[0.99], n=100, burn_in=0, seed=1), rtol=0, atol=1e-9
    )


def test_positional_and_keyword_arguments_agree():
    args = ([0.6, -0.2], [0.3], 1.0, 50, [], 20, 11)
    by_position = vk.simulate(*args)
    by_keyword = vk.simulate(
        phi=[0.6, -0.2], theta=[0.3], mu=1.0, n=50, e=[], burn_in=20, seed=11
    )
    mixed = vk.simulate([0.6, -0.2], [0.3], seed=11, burn_in=20, n=50, mu=1.0)
    np.testing.assert_array_equal(by_position, by_keyword)
    np.testing.assert_array_equal(by_position, mixed)
    assert by_position.shape == (50,)


@pytest.mark.parametrize(
    "phi",
    [[0.6, -0.2], (0.6, -0.2), np.array([0.6, -0.2]), np.array([[0.6], [-0.2]])],
    ids=["list", "tuple", "1-d array", "column"],
)
def test_vector_arguments_accept_array_likes(phi):
    expected = vk.simulate(np.array([0.6, -0.2]), n=30, seed=4)
    np.testing.assert_array_equal(vk.simulate(phi, n=30, seed=4), expected)


def test_seeds_decide_the_series():
    a = vk.simulate([0.5], [0.2], n=40, seed=1)
    np.testing.assert_array_equal(a, vk.simulate([0.5], [0.2], n=40, seed=1))
    b = vk.simulate([0.5], [0.2], n=40, seed=2)
    assert np.all(a != b)


@pytest.mark.parametrize(
    "kwargs",
    [dict(), dict(phi=[0.9], e=[0.0] * 5), dict(phi=[0.9], e=[0.0] * 5, seed=-1)],
    ids=["drawn", "given innovations after a fresh burn-in", "seed -1 with given innovations"],
)
def test_seed_zero_gives_a_fresh_series_for_every_call(kwargs):
    # The calls fall within one second; each must still draw from a seed of its own. Seed -1 with
    # given innovations draws its burn-in from seed -1 + 1 = 0, which is fresh as well.
    kwargs.setdefault("seed", 0)
    series = {tuple(vk.simulate(n=5, **kwargs)) for _ in range(100)}
    assert len(series) == 100


CHILD = """
import sys
import _vornake as vk
print("ready", flush=True)
sys.stdin.readline()
print(vk.simulate(n=5).tolist(), flush=True)
"""


def test_seed_zero_differs_between_processes_started_together(child_processes):
    children = [
        child_processes(
            [sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        for _ in range(2)
    ]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    # Both draw at once, well within the same second.
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    outputs = [child.communicate(timeout=60)[0] for child in children]
    assert all(child.returncode == 0 for child in children)
    first, second = (ast.literal_eval(out.strip()) for out in outputs)
    assert len(first) == len(second) == 5
    assert first != second


def test_returned_array_is_writable_and_independent():
    a = vk.simulate(n=20, seed=3)
    assert a.flags.writeable and a.flags.c_contiguous
    a[:] = 0.0
    assert np.all(vk.simulate(n=20, seed=3) != 0.0)
    assert vk.simulate(n=0, seed=3).shape == (0,)


AR = "AR parameters must specify a stationary process."
MA = "MA parameters must specify an invertible process."
SIZE = "Provided error vector has incorrect size."


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(phi=[1.0], n=0), AR),
        (dict(phi=[-1.2], theta=[2.0]), AR),
        (dict(phi=[0.0, -1.21]), AR),
        (dict(phi=[float("nan")]), AR),
        (dict(phi=[0.5], theta=[2.0]), MA),
        (dict(theta=[-1.0], n=3, e=[1.0]), MA),
        (dict(n=5, e=[1.0, 2.0, 3.0, 4.0]), SIZE),
        (dict(phi=[0.5], theta=[0.4], n=3, e=[1.0, 2.0, 3.0, 4.0]), SIZE),
        (dict(n=-1), "The sample size n must be non-negative."),
        (dict(phi=[1.0], n=-1), "The sample size n must be non-negative."),
        (dict(burn_in=-1), "The burn-in period burn_in must be non-negative."),
        (dict(n=2, e=[1.0, 2.0], burn_in=-3), "The burn-in period burn_in must be non-negative."),
    ],
)
def test_invalid_arguments_raise_value_error(kwargs, message):
    with pytest.raises(ValueError) as info:
        vk.simulate(seed=1, **kwargs)
    assert str(info.value) == message


def _beyond_memory_order():
    """The smallest order whose order x order matrix of doubles exceeds physical memory."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return math.isqrt(memory // 8) + 1


# Orders no simulation can carry: lags reaching before the first value of the series, or a
# companion matrix for the stationarity check beyond the machine's memory.
@pytest.mark.parametrize(
    "kwargs, beginning",
    [
        (dict(phi=[0.1] * 5, n=2, burn_in=2),
         "The order max(p, q) = 5 (the length of phi) exceeds the n + burn_in = 4 values"),
        (dict(phi=[0.1], theta=[0.1] * 3, n=0, burn_in=0),
         "The order max(p, q) = 3 (the length of theta) exceeds the n + burn_in = 0 values"),
        (dict(phi=[2.0] * 8, n=7, burn_in=0),
         "The order max(p, q) = 8 (the length of phi) exceeds the n + burn_in = 7 values"),
        ("memory", "The order max(p, q) = {r} (the length of phi) is beyond what the "
                   "stationarity and invertibility checks can hold: its {r} x {r} companion"),
    ],
)
def test_orders_beyond_the_series_or_the_memory_raise_value_error(kwargs, beginning):
    if kwargs == "memory":
        r = _beyond_memory_order()
        kwargs = dict(phi=np.zeros(r), n=r, burn_in=0)
        beginning = beginning.format(r=r)
    with pytest.raises(ValueError) as info:
        vk.simulate(seed=1, **kwargs)
    assert str(info.value).startswith(beginning), str(info.value)


def test_orders_up_to_the_series_length_are_simulated():
    # r = n + burn_in: every lag of x_t, t > r, lies in the series; the series is then the
    # start-up level alone, as for any r >= N - 1.
    x = vk.simulate([0.1] * 4, [0.1] * 2, 2.0, 3, (), 1, 5)
    np.testing.assert_array_equal(x, [2.0, 2.0, 2.0])
    # A high order well inside the series, away from the unit circle.
    x = vk.simulate(np.full(2000, 0.4 / 2000), np.full(1500, 0.3 / 1500), 1.0, 50, (), 2000, 3)
    assert x.shape == (50,) and np.isfinite(x).all()


def test_trailing_zero_coefficients_are_accepted():
    # phi = (0.5, 0) is the stationary AR(1) written with a second lag, theta = (0.3, 0, 0) an
    # invertible MA(1) with two more. r = 3, so x_0 ... x_3 are mu = 1; c = 1 * (1 - 0.5) = 0.5;
    # x_4 = (0.5 + 0) + 0.5 * 1 + 0.3 * 3 = 1.9; x_5 = (0.5 + 1) + 0.5 * 1.9 + 0.3 * 0 = 2.45.
    e = [1.0, -2.0, 0.5, 3.0, 0.0, 1.0]
    x = vk.simulate([0.5, 0.0], [0.3, 0.0, 0.0], 1.0, 6, e, 0, 1)
    np.testing.assert_allclose(x, [1.0, 1.0, 1.0, 1.0, 1.9, 2.45], rtol=1e-15)
    assert vk.simulate([0.0, 0.0], [0.0], n=5, seed=2).shape == (5,)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(n=10.0),
        dict(burn_in=1.5),
        dict(seed=3.0),
        dict(seed=2**31),
        dict(n=-(2**31) - 1),
        dict(phi=np.zeros((2, 2))),
        dict(phi="ab"),
        dict(mu="x"),
    ],
    ids=[
        "float n",
        "float burn_in",
        "float seed",
        "seed too large",
        "n too small",
        "matrix phi",
        "string phi",
        "string mu",
    ],
)
def test_unconvertible_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        vk.simulate(**kwargs)


def test_docstring():
    lines = [
        "Simulate an ARMA(p, q) process with normal errors.",
        "",
        "Parameters",
        "----------",
        "phi : numpy.ndarray, optional",
        ">AR parameters (default: empty)",
        "theta : numpy.ndarray, optional",
        ">MA parameters (default: empty)",
        "mu : float, optional",
        ">Location parameter (default: 0.0)",
        "n : int, optional",
        ">Sample size (default: 100)",
        "e : numpy.ndarray, optional",
        ">Innovations (must be of length n) (default: empty)",
        "burn_in : int, optional",
        ">Burn-in period (default: 100)",
        "seed : int, optional",
        ">Random seed (default: 0, uses current time)",
        "",
        "Returns",
        "-------",
        "numpy.ndarray",
        ">Simulated time series.",
    ]
    text = "\n" + "\n".join(
        " " * 12 + line[1:] if line.startswith(">") else " " * 8 + line for line in lines
    ) + "\n    "
    # pybind11 puts the signature line and an empty line in front and a newline after.
    signature, rest = vk.simulate.__doc__.split("\n", 1)
    assert signature.startswith("simulate(phi")
    assert rest == "\n" + text + "\n"


@pytest.mark.parametrize("phi, theta, mu", [(0.7, -0.4, -3.0), (-0.5, -0.3, 10.0)])
def test_least_squares_recovers_the_simulated_coefficients(phi, theta, mu):
    """The asymptotic variance of phi-hat in an ARMA(1, 1) is
    (1 - phi^2)(1 + phi theta)^2 / ((phi + theta)^2 n): a standard error of about 0.02 for these
    coefficients at n = 5000 (theta alike), so 0.1 is far outside what chance allows. (Nearly
    cancelling roots, phi close to -theta, would make the coefficients weakly identified.)"""
    y = vk.simulate(phi=[phi], theta=[theta], mu=mu, n=5000, seed=314)
    fit = vk.ols(vk.arma_model(y, 1, 1))
    assert fit.result.convergence
    assert fit.params.phi[0] == pytest.approx(phi, abs=0.1)
    assert fit.params.theta[0] == pytest.approx(theta, abs=0.1)
    assert fit.params.mu == pytest.approx(mu, abs=0.25)
