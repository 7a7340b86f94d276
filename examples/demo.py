"""vornake demo: classical and robust ARMA fits of noisy sensor series.

A temperature sensor logs every ten minutes; its readings follow an ARMA(1, 1) process around
their mean level. Real logs are rarely that clean, and two kinds of outliers are common:

1. gross errors: about 5% of the readings are replaced by garbage (transmission glitches,
   a stuck or saturated sensor), far from the process and unrelated to it;
2. heavy-tailed innovations: the process itself now and then takes a large step (a door
   opened, the heating switched), drawn from a Student t distribution with 3 degrees of
   freedom instead of a normal one; every later reading follows from it.

The demo draws one series of each kind with vornake's simulator, fits every estimator to both,
and prints the true coefficients against each estimator's phi, theta and mu, its convergence
and its time, then one full summary. One series can flatter or wrong an estimator by chance,
so it then fits 20 more series of each kind and prints every estimator's mean absolute errors.
Last, it shows what a robust fit gives beyond its coefficients when the last reading is a
glitch too: the outliers by type, the cleaned series, and the forecast of the next reading,
which the glitch does not move, beside the classical fit's, which it does. With matplotlib
installed (pip install .[plot]) it also draws the series with the outliers marked and those
errors as bars, and the cleaned series with the outliers by type and the forecasts.

    python examples/demo.py [--png FILE | --no-plot] [--replications R]
"""

import argparse
import statistics
import time
from pathlib import Path

import numpy as np

import vornake as vk

TRUE_PHI, TRUE_THETA, TRUE_MU = 0.7, 0.3, 21.5
INNOVATION_SD = 0.4  # kelvin
N = 400
GROSS_FRACTION = 0.05
T_DEGREES = 3
DEFAULT_PNG = Path(__file__).resolve().parent.parent / "build" / "demo" / "vornake-demo.png"
LABELS = {
    "ols": "conditional least squares",
    "mle": "Gaussian maximum likelihood",
    "s": "S, robust scale",
    "mm": "MM, S start, bounded loss",
    "ftau": "filtered tau, robust filter",
    "bip_mm": "BIP-MM, bounded propagation",
}
SUMMARY_OF = "bip_mm"  # whose fit of the gross-error series is printed in full


def sensor_process(seed):
    """The sensor's clean ARMA(1, 1) readings with normal innovations, the innovations, and
    the generator that drew them (to draw the gross errors on)."""
    rng = np.random.default_rng(seed)
    e = INNOVATION_SD * rng.standard_normal(N)
    y = vk.simulate(phi=[TRUE_PHI], theta=[TRUE_THETA], mu=TRUE_MU, n=N, e=e, seed=seed)
    return y, e, rng


def gross_error_series(seed=7):
    """An ARMA(1, 1) series with normal innovations in which 5% of the readings, at random
    places, are replaced by values 3 to 6 kelvin away from the mean level. Returns the series
    and the indices of the replaced readings."""
    y, _, rng = sensor_process(seed)
    y = y.copy()
    count = round(GROSS_FRACTION * N)
    spots = np.sort(rng.choice(N, size=count, replace=False))
    y[spots] = TRUE_MU + rng.choice([-1.0, 1.0], size=count) * rng.uniform(3.0, 6.0, size=count)
    return y, spots


def heavy_tailed_series(seed=11):
    """An ARMA(1, 1) series whose innovations are Student t with 3 degrees of freedom, scaled
    to the same standard deviation; returns the series and the times of the innovations beyond
    4 standard deviations (the large steps)."""
    rng = np.random.default_rng(seed)
    # t with d degrees of freedom has variance d / (d - 2): scale it to INNOVATION_SD.
    scale = INNOVATION_SD / np.sqrt(T_DEGREES / (T_DEGREES - 2))
    e = scale * rng.standard_t(T_DEGREES, size=N)
    y = vk.simulate(phi=[TRUE_PHI], theta=[TRUE_THETA], mu=TRUE_MU, n=N, e=e, seed=seed)
    return y, np.flatnonzero(np.abs(e) > 4.0 * INNOVATION_SD)


# Each kind of series: its title, how to draw one, what its marked points are, and a note that
# says how many there are.
KINDS = [
    (f"{round(GROSS_FRACTION * 100)}% gross errors", gross_error_series, "replaced readings",
     "{count} readings replaced"),
    ("heavy-tailed innovations", heavy_tailed_series, "innovations beyond 4 sd",
     f"Student t, {T_DEGREES} degrees of freedom; {{count}} beyond 4 sd"),
]


def fit_all(y):
    """Every estimator's fit of the ARMA(1, 1) model of y, with its time in seconds."""
    model = vk.arma_model(y, 1, 1)
    fits = {}
    for name in vk.ESTIMATORS:
        start = time.perf_counter()
        fit = getattr(vk, name)(model)
        fits[name] = (fit, time.perf_counter() - start)
    return fits


def errors(fit):
    """Absolute errors of phi, theta and mu against the true values."""
    params = fit.params
    return (abs(params.phi[0] - TRUE_PHI), abs(params.theta[0] - TRUE_THETA),
            abs(params.mu - TRUE_MU))


def print_table(fits):
    print(f"  {'estimator':<36}{'phi':>8}{'theta':>8}{'mu':>9}{'converged':>11}{'time':>10}")
    print(f"  {'true values':<36}{TRUE_PHI:8.4f}{TRUE_THETA:8.4f}{TRUE_MU:9.4f}")
    for name, (fit, seconds) in fits.items():
        params = fit.params
        label = f"{name} ({LABELS.get(name, name)})"
        print(f"  {label:<36}{params.phi[0]:8.4f}{params.theta[0]:8.4f}{params.mu:9.4f}"
              f"{'yes' if fit.result.convergence else 'NO':>11}{seconds * 1e3:8.1f}ms")


def replicate(count):
    """Mean absolute errors of every estimator over `count` series of each kind (seeds 101...
    and 201...), the median time of a fit, and how many fits did not converge."""
    mean_errors, times, failures = [], {name: [] for name in vk.ESTIMATORS}, {}
    for kind, (_, make, _, _) in enumerate(KINDS):
        total = {name: np.zeros(3) for name in vk.ESTIMATORS}
        for k in range(count):
            for name, (fit, seconds) in fit_all(make(100 * (kind + 1) + k + 1)[0]).items():
                total[name] += errors(fit)
                times[name].append(seconds)
                failures[name] = failures.get(name, 0) + (not fit.result.convergence)
        mean_errors.append({name: total[name] / count for name in vk.ESTIMATORS})
    medians = {name: statistics.median(t) for name, t in times.items()}
    return mean_errors, medians, failures


def print_replications(count, mean_errors, medians, failures):
    print(f"Mean absolute errors over {count} more series of each kind, and the median time "
          f"of a fit:")
    print(f"  {'':<10}{'gross errors':^24}{'heavy-tailed innovations':^24}")
    print(f"  {'estimator':<10}" + f"{'phi':>8}{'theta':>8}{'mu':>8}" * 2
          + f"{'time':>10}{'not converged':>15}")
    for name in vk.ESTIMATORS:
        numbers = "".join(f"{x:8.3f}" for table in mean_errors for x in table[name])
        print(f"  {name:<10}{numbers}{medians[name] * 1e3:8.1f}ms{failures[name]:>15}")
    print()


def draw(cases, bar_errors, bar_title, path):
    """The series with their outliers marked (top) and each estimator's errors (bottom)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(2, len(cases), figsize=(6.5 * len(cases), 8.0),
                                gridspec_kw={"height_ratios": [1.0, 1.1]})
    for column, ((title, y, marked, what), table) in enumerate(zip(cases, bar_errors)):
        top, bottom = axes[0, column], axes[1, column]
        top.plot(y, color="0.35", linewidth=0.8)
        top.plot(marked, y[marked], "x", color="tab:red", markersize=6, label=what)
        top.axhline(TRUE_MU, color="tab:blue", linewidth=0.8, linestyle="--", label="true mean")
        top.set_title(title)
        top.set_xlabel("time (readings)")
        top.set_ylabel("temperature (K)")
        top.legend(loc="upper right", fontsize=8)

        names = list(table)
        values = np.array([table[name] for name in names])
        x = np.arange(len(names))
        for k, (label, colour) in enumerate(
                [("phi", "tab:blue"), ("theta", "tab:orange"), ("mu (K)", "tab:green")]):
            bottom.bar(x + (k - 1) * 0.27, values[:, k], width=0.27, label=f"|error in {label}|",
                       color=colour)
        bottom.set_xticks(x, names)
        bottom.set_ylabel("absolute error against the truth")
        bottom.set_title(bar_title)
        bottom.legend(fontsize=8)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)


def robust_results(seed=7):
    """What a robust fit gives beyond its coefficients, on the gross-error series whose last
    reading is a glitch too: the outliers by type, the cleaned series, and the forecast of the
    next reading beside the classical fit's. Returns the bip_mm results (for the picture)."""
    clean, e, _ = sensor_process(seed)
    y, spots = gross_error_series(seed)
    y[-1] = TRUE_MU + 5.0  # the last reading is a glitch: 5 K above the mean level
    spots = np.union1d(spots, [N - 1])
    robust = vk.fit(y, 1, 1, "bip_mm")
    classical = vk.fit(y, 1, 1, "mle")
    table = robust.outliers()
    found = set(table.position.tolist())
    hits = len(found & set(spots.tolist()))
    kinds = ", ".join(f"{count} {kind}" for kind, count in table.type.value_counts().items())
    print(f"What the bip_mm fit makes of the gross-error series, its last reading a glitch too "
          f"({len(spots)} readings replaced):")
    print(f"  outliers() finds {len(table)} outliers ({kinds}): {hits} of the {len(spots)} "
          f"replaced readings and {len(table) - hits} other readings")
    print("  the first rows of the table:")
    for line in table.head(4).to_string(index=False).splitlines():
        print("    " + line)
    rmse_raw = float(np.sqrt(np.mean((y - clean) ** 2)))
    rmse_cleaned = float(np.sqrt(np.mean((np.asarray(robust.cleaned) - clean) ** 2)))
    print(f"  cleaned: root mean square distance from the clean readings {rmse_cleaned:.3f} K "
          f"(the raw series: {rmse_raw:.3f} K)")
    expected = TRUE_MU + TRUE_PHI * (clean[-1] - TRUE_MU) + TRUE_THETA * e[-1]
    print(f"  the next reading's expected value under the true process: {expected:.3f} K")
    for name, res in (("bip_mm", robust), ("mle", classical)):
        low, high = np.asarray(res.forecast_interval(1))[0]
        print(f"  one-step forecast of {name:<7} {res.forecast(1)[0]:8.3f} K, "
              f"95% interval {low:.3f} to {high:.3f} K")
    print()
    return robust


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--png", type=Path, default=DEFAULT_PNG,
                        help="where to write the picture (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="do not draw the picture")
    parser.add_argument("--replications", type=int, default=20, metavar="R",
                        help="more series of each kind for the mean errors (default: 20; "
                             "0 skips them)")
    args = parser.parse_args()

    print(f"ARMA(1, 1) sensor series of {N} readings: y_t - mu = phi (y_(t-1) - mu) + e_t "
          f"+ theta e_(t-1)\nwith phi = {TRUE_PHI}, theta = {TRUE_THETA}, mu = {TRUE_MU} K, "
          f"innovations of standard deviation {INNOVATION_SD} K.\n")

    cases, single = [], []
    for title, make, what, note in KINDS:
        y, marked = make()
        fits = fit_all(y)
        note = note.format(count=len(marked))
        print(f"Series with {title} ({note}):")
        print_table(fits)
        print()
        cases.append((f"{title}\n({note})", y, marked, what))
        single.append({name: errors(fit) for name, (fit, _) in fits.items()})
        if make is gross_error_series:
            summary = fits[SUMMARY_OF][0]

    if args.replications > 0:
        mean_errors, medians, failures = replicate(args.replications)
        print_replications(args.replications, mean_errors, medians, failures)
        bars, bar_title = mean_errors, f"mean absolute errors over {args.replications} series"
    else:
        bars, bar_title = single, "absolute errors of the series above"

    print(f"Full summary of the {SUMMARY_OF} fit of the first series with gross errors:\n")
    print(repr(summary))
    print()
    robust = robust_results()

    if args.no_plot:
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is not installed, so no picture was drawn (pip install .[plot]).")
        return
    second = args.png.with_name(args.png.stem + "-robust" + args.png.suffix)
    args.png.parent.mkdir(parents=True, exist_ok=True)
    robust.plot(steps=24).savefig(second, dpi=100)
    print(f"Picture of the cleaned series, the outliers by type and the forecasts written to "
          f"{shown_path(second)}")
    draw(cases, bars, bar_title, args.png)
    print(f"Picture of the series and the estimation errors written to {shown_path(args.png)}")


def shown_path(path):
    """The path relative to the working directory when it lies under it."""
    shown = path.resolve()
    return shown.relative_to(Path.cwd()) if shown.is_relative_to(Path.cwd()) else shown


if __name__ == "__main__":
    main()
