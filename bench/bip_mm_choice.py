"""Which M-step fit bip_mm returns, and what that does to its accuracy under additive outliers.

    .venv/bin/python bench/bip_mm_choice.py [--series 30] [--n 200]

bip_mm refines the S fit (MM: ordinary residuals) and the BIP-S fit (BMM: bounded-innovation-
propagation residuals) at a common scale s and returns one of the two. The BMM objective is a
sum over the n residuals, sum_t rho_opt(u_t / s); the MM objective is the same kind of sum
divided by n - p. bip_mm compares like with like: it returns the BMM fit unless its sum divided
by n - p exceeds the MM objective. Comparing the undivided BMM sum with the MM mean instead would
return the MM fit whenever the BMM sum exceeds the MM mean, and the MM mean is at most
3.25 n / (n - p): the last column counts the series on which the BMM sum is at or below that
bound, the only ones where that other rule could have returned the BMM fit.

For each design the script draws series with NumPy (seeded), fits them clean and with 10%
additive outliers of size 4 (random signs, the innovations having unit standard deviation),
and prints how often each branch is returned and the mean over series of the squared error of
the coefficients, sum_k (phi_k - true)^2 + sum_k (theta_k - true)^2, for bip_mm, for its MM
branch alone (the MM objective at the same scale s, minimised from the S estimates), for mm
(MM at the S scale), s, ols and mle.
"""

import argparse

import numpy as np
from scipy.optimize import minimize

import _vornake as vk

DESIGNS = [("AR(1), phi = 0.5", [0.5], []), ("ARMA(1,1), 0.6 / 0.3", [0.6], [0.3])]


def arma_series(rng, n, phi, theta, burn=300):
    e = rng.normal(size=n + burn)
    x = np.zeros(n + burn)
    for t in range(n + burn):
        x[t] = e[t]
        x[t] += sum(phi[k - 1] * x[t - k] for k in range(1, len(phi) + 1) if t >= k)
        x[t] += sum(theta[k - 1] * e[t - k] for k in range(1, len(theta) + 1) if t >= k)
    return x[burn:]


def with_outliers(rng, y, fraction=0.1, size=4.0):
    z = y.copy()
    spots = rng.choice(len(y), size=int(round(fraction * len(y))), replace=False)
    z[spots] += size * rng.choice([-1.0, 1.0], size=len(spots))
    return z


def rho_opt(x):
    ax = np.abs(x)
    poly = 1.792 - 0.972 * x**2 + 0.432 * x**4 - 0.052 * x**6 + 0.002 * x**8
    return np.where(ax <= 2.0, x**2 / 2.0, np.where(ax <= 3.0, poly, 3.25))


def mm_objective(y, phi, theta, mu, s):
    p, q, n = len(phi), len(theta), len(y)
    r = max(p, q)
    e = np.zeros(n)
    for t in range(r, n):
        e[t] = (y[t] - mu) - sum(phi[k - 1] * (y[t - k] - mu) for k in range(1, p + 1)) \
            - sum(theta[k - 1] * e[t - k] for k in range(1, q + 1))
    return np.sum(rho_opt(e / s)) / (n - p)


def mm_branch(y, s_fit, p, scale):
    """The MM objective at the scale of bip_mm, minimised from the S estimates."""
    start = np.concatenate([s_fit.params.phi, s_fit.params.theta, [s_fit.params.mu]])
    found = minimize(lambda x: mm_objective(y, x[:p], x[p:-1], x[-1], scale), start,
                     method="Nelder-Mead", options={"xatol": 1e-7, "fatol": 1e-10,
                                                    "maxiter": 4000})
    return found.x[:-1]


def squared_error(coefficients, truth):
    return float(np.sum((np.asarray(coefficients) - truth) ** 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=30)
    parser.add_argument("--n", type=int, default=200)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    columns = ["bip_mm", "MM branch", "mm", "s", "ols", "mle"]
    print(f"{args.series} series of n = {args.n} per design; mean squared error of the "
          "coefficients\n")
    print(f"{'design':<22}{'series':<10}{'MM/BMM':>8}" + "".join(f"{c:>11}" for c in columns)
          + f"{'BMM sum <= bound':>18}")
    for label, phi, theta in DESIGNS:
        p, q = len(phi), len(theta)
        truth = np.array(phi + theta)
        draws = [arma_series(rng, args.n, phi, theta) for _ in range(args.series)]
        for contamination in ["clean", "outliers"]:
            errors = {c: [] for c in columns}
            branches = {"mm": 0, "bmm": 0}
            below_bound = 0
            for y in draws:
                if contamination == "outliers":
                    y = with_outliers(rng, y)
                model = vk.arma_model(y, p, q)
                fit = vk.bip_mm(model)
                s_fit = vk.s(model)
                branch = fit.result.method.name
                branches[branch] += 1
                if branch == "bmm":
                    scale = min(fit.initial_result.final_cost, s_fit.result.final_cost)
                    below_bound += fit.result.final_cost <= 3.25 * args.n / (args.n - p)
                    mm_coefficients = mm_branch(y, s_fit, p, scale)
                else:
                    mm_coefficients = np.concatenate([fit.params.phi, fit.params.theta])
                fits = {"bip_mm": fit, "mm": vk.mm(model), "s": s_fit, "ols": vk.ols(model),
                        "mle": vk.mle(model)}
                for name, other in fits.items():
                    errors[name].append(squared_error(
                        np.concatenate([other.params.phi, other.params.theta]), truth))
                errors["MM branch"].append(squared_error(mm_coefficients, truth))
            print(f"{label:<22}{contamination:<10}{branches['mm']:>4}/{branches['bmm']:<3}"
                  + "".join(f"{np.mean(errors[c]):11.4f}" for c in columns)
                  + f"{below_bound:>18}")


if __name__ == "__main__":
    main()
