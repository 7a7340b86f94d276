"""Wall-clock cost of the estimators and of the simulation, next to statsmodels' exact-likelihood
ARIMA fit for scale.

    .venv/bin/python bench/bench_estimators.py [--repeat N]

Prints the median time of N calls per case. Speed is measured here, never in the test suite.
"""

import argparse
import statistics
import time
import warnings

import numpy as np

import _vornake as vk

CASES = [(500, 1, 1), (5000, 1, 1), (5000, 2, 1), (5000, 3, 2), (50000, 1, 1)]
ESTIMATORS = ["ols", "mle", "s", "mm", "ftau"]


def median_time(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    try:
        from statsmodels.tsa.arima.model import ARIMA
    except ImportError:
        ARIMA = None

    print(f"{'n':>7} {'p':>2} {'q':>2}  " + "".join(f"{name:>12}" for name in ESTIMATORS)
          + f"{'simulate':>12}{'statsmodels':>14}")
    for n, p, q in CASES:
        phi = [0.5, -0.2, 0.1][:p]
        theta = [0.4, 0.2][:q]
        y = vk.simulate(phi=phi, theta=theta, mu=3.0, n=n, seed=1)
        model = vk.arma_model(y, p, q)
        row = [median_time(lambda f=getattr(vk, name): f(model), args.repeat)
               for name in ESTIMATORS]
        row.append(median_time(lambda: vk.simulate(phi=phi, theta=theta, n=n, seed=1),
                               args.repeat))
        line = f"{n:>7} {p:>2} {q:>2}  " + "".join(f"{t * 1e3:10.2f}ms" for t in row)
        if ARIMA is not None and n <= 5000:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                reference = median_time(
                    lambda: ARIMA(y, order=(p, 0, q), trend="c").fit(), max(1, args.repeat // 2))
            line += f"{reference * 1e3:12.2f}ms"
        print(line)


if __name__ == "__main__":
    main()
