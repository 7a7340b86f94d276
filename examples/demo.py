"""vornake demo: fit ARMA models to a noisy sensor series.

A temperature sensor logs every ten minutes; the series follows an ARMA(1, 1) process around
its mean level, and a handful of readings are corrupted by transmission glitches. The demo
draws such a series with vornake's own simulator, fits it with the classical and the robust
estimators, and shows what the glitches do to each fit.

A glitch is an additive outlier: one reading is wrong, the process itself is not. The
filtered tau estimator is built for these. S and MM, whose objectives are built from the
residuals, resist gross innovations (shocks that the process carries forward), but each
glitched reading also spoils the residuals that follow it, so here they are dragged too.
"""

import numpy as np

import _vornake as vk

TRUE_PHI, TRUE_THETA, TRUE_MU = 0.7, 0.3, 21.5
ESTIMATORS = [
    ("ols", "conditional least squares"),
    ("mle", "Gaussian maximum likelihood"),
    ("s", "S (robust scale)"),
    ("mm", "MM (S start, bounded loss)"),
    ("ftau", "filtered tau (robust filter)"),
    ("bip_mm", "BIP-MM"),
]


def sensor_series():
    clean = vk.simulate(phi=[TRUE_PHI], theta=[TRUE_THETA], mu=TRUE_MU, n=600, seed=2026) * 1.0
    clean = TRUE_MU + 0.4 * (clean - TRUE_MU)  # innovations with a standard deviation of 0.4 K
    glitched = clean.copy()
    rng = np.random.default_rng(7)
    spots = rng.choice(np.arange(20, 580), size=12, replace=False)
    glitched[spots] += rng.choice([-1.0, 1.0], size=12) * rng.uniform(6.0, 12.0, size=12)
    return clean, glitched


def table(rows):
    print(f"  {'estimator':<30}{'phi':>9}{'theta':>9}{'mu':>10}{'converged':>11}")
    for label, fit in rows:
        params = fit.params
        print(f"  {label:<30}{params.phi[0]:9.4f}{params.theta[0]:9.4f}{params.mu:10.4f}"
              f"{str(fit.result.convergence):>11}")


def main():
    clean, glitched = sensor_series()
    print(f"Sensor series: n = {len(clean)}, true ARMA(1, 1) phi = {TRUE_PHI}, "
          f"theta = {TRUE_THETA}, mu = {TRUE_MU}\n")

    model = vk.arma_model(glitched, 1, 1)
    print(f"With 12 glitched readings: median {model.mu:.4f}, robust scale {model.sigma:.4f} "
          f"(mean {glitched.mean():.4f}, standard deviation {glitched.std(ddof=1):.4f})\n")

    for title, series in [("clean series", clean), ("glitched series", glitched)]:
        print(f"Fits of the {title}:")
        model = vk.arma_model(series, 1, 1)
        table([(label, getattr(vk, name)(model)) for name, label in ESTIMATORS])
        print()
    print("The glitches are additive outliers: the filtered tau fit stays near the fits of the\n"
          "clean series. S and MM resist gross innovations, but a glitched reading also spoils the\n"
          "residuals after it, so they are dragged too, if less far than least squares.\n")

    print("Full summary of the maximum-likelihood fit of the glitched series:\n")
    print(repr(vk.mle(vk.arma_model(glitched, 1, 1))))


if __name__ == "__main__":
    main()
