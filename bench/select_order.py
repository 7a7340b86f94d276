"""How often order selection finds the true model, with and without spikes, and what it costs.

    PYTHONPATH=build/dev:python python bench/select_order.py [--series 60] [--skip-r]

Designs: AR(1) 0.6, MA(1) 0.6, ARMA(1, 1) 0.7/0.4 and AR(2) 1.0/-0.5, n = 200, unit normal
innovations; "spikes" adds 5% additive outliers of 5 standard deviations of the series, of
random sign. Orders up to 3 (16 candidates, the full grid), d = 0, BIC. For each design it
prints how many series get their true (p, q):

- vornake: ``select_order(method="mle")`` on clean series, ``method="bip_mm"`` (robust BIC) on
  clean series and under spikes, and, from the same robust fits, the Gaussian BIC (the
  ``bic`` of the results, which the spikes pull), and ``mle`` under spikes;
- R's forecast::auto.arima (full grid, exact likelihood, d = 0, BIC) on clean series, under
  spikes, and after forecast::tsclean under spikes, when Rscript and the forecast package are
  installed.

Then the number of differences chosen by ``ndiffs`` (and R's ndiffs) under spikes for an
integrated AR(1) 0.5 (d = 1 expected) and a stationary AR(1) 0.5 (d = 0), and the time per
series of each selection on one thread, in CPU seconds (R's in the same run: one R process
at a time runs beside the Python selections).

The machine is shared; times vary from run to run, their ratios less.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import math
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import numpy as np

import vornake as vk

HERE = Path(__file__).resolve().parent
N = 200
MAX_ORDER = 3
DESIGNS = {
    "AR(1) 0.6": ([0.6], [], (1, 0)),
    "MA(1) 0.6": ([], [0.6], (0, 1)),
    "ARMA(1,1) 0.7/0.4": ([0.7], [0.4], (1, 1)),
    "AR(2) 1.0/-0.5": ([1.0, -0.5], [], (2, 0)),
}


def spiked(y: np.ndarray, seed: int, scale: float | None = None) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y = np.array(y, dtype=float)
    count = int(round(0.05 * len(y)))
    at = rng.choice(len(y), count, replace=False)
    y[at] += 5.0 * (y.std() if scale is None else scale) * rng.choice([-1.0, 1.0], count)
    return y


def series(design: int, count: int, spikes: bool) -> list[np.ndarray]:
    phi, theta, _ = list(DESIGNS.values())[design]
    out = []
    for k in range(count):
        seed = 1000 * (design + 1) + k + 1
        y = vk.simulate(phi=phi, theta=theta, n=N, seed=seed)
        out.append(spiked(y, seed + 500_000) if spikes else y)
    return out


def r_available() -> str | None:
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    check = subprocess.run([rscript, "-e", "suppressPackageStartupMessages(library(forecast))"],
                           capture_output=True)
    return rscript if check.returncode == 0 else None


# One R process at a time, beside the Python selections: R's jobs queue on this lock.
_R_LOCK = threading.Lock()


def start_r(rscript: str, script: str, data: list[np.ndarray], *extra: str
            ) -> concurrent.futures.Future[np.ndarray]:
    folder = Path(tempfile.mkdtemp(prefix="vornake-select-"))
    path_in, path_out = folder / "in.csv", folder / "out.csv"
    np.savetxt(path_in, np.column_stack(data), delimiter=",", fmt="%.17g")

    def run() -> np.ndarray:
        with _R_LOCK:
            done = subprocess.run([rscript, str(HERE / script), str(path_in), str(path_out),
                                   *extra], capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"Rscript failed: {done.stderr.decode()[-500:]}")
        return np.atleast_2d(np.loadtxt(path_out, delimiter=","))

    return _R_POOL.submit(run)


_R_POOL = concurrent.futures.ThreadPoolExecutor(max_workers=1)


def finish_r(job: concurrent.futures.Future[np.ndarray]) -> np.ndarray:
    return job.result()


def gaussian_choice(table) -> tuple[int, int]:
    """The (p, q) the Gaussian BIC of the same fits chooses: -2 llf + k log n, k = p + q + 2."""
    bic = -2.0 * table["llf"] + (table["p"] + table["q"] + 2) * math.log(N)
    best = table.loc[bic.idxmin()]
    return int(best["p"]), int(best["q"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--series", type=int, default=60, help="series per design (60)")
    parser.add_argument("--skip-r", action="store_true", help="leave out R's auto.arima")
    args = parser.parse_args()
    # A chosen fit at the edge of invertibility says that its standard errors are NaN; the
    # benchmark reads only its order.
    warnings.simplefilter("ignore", RuntimeWarning)
    count = args.series
    rscript = None if args.skip_r else r_available()
    print(f"Order selection, {count} series per design, n = {N}, orders up to {MAX_ORDER} "
          f"(16 candidates, full grid), d = 0, BIC; spikes: 5% of 5 sd")
    if rscript is None:
        print("R's auto.arima: absent (Rscript or the forecast package is not installed, or "
              "--skip-r); its columns are left out")

    jobs: dict[tuple[int, str], concurrent.futures.Future[np.ndarray]] = {}
    if rscript is not None:
        # R runs beside the Python selections; the times are compared within this run.
        for j in range(len(DESIGNS)):
            jobs[(j, "clean")] = start_r(rscript, "select_order.R", series(j, count, False),
                                         str(MAX_ORDER), "0")
            jobs[(j, "spikes")] = start_r(rscript, "select_order.R", series(j, count, True),
                                          str(MAX_ORDER), "0")
            jobs[(j, "tsclean")] = start_r(rscript, "select_order.R", series(j, count, True),
                                           str(MAX_ORDER), "1")

    rows = []
    times: dict[str, list[float]] = {"mle": [], "bip_mm": []}
    for j, (name, (_, _, truth)) in enumerate(DESIGNS.items()):
        hits: dict[str, int] = {}
        for spikes in (False, True):
            for method in ("mle", "bip_mm"):
                robust_hits = gaussian_hits = 0
                for y in series(j, count, spikes):
                    start = time.process_time()
                    chosen = vk.select_order(y, MAX_ORDER, MAX_ORDER, method=method,
                                             d=0, workers=1)
                    times[method].append(time.process_time() - start)
                    robust_hits += (chosen.order[0], chosen.order[2]) == truth
                    gaussian_hits += gaussian_choice(chosen.table) == truth
                key = f"{method} {'spikes' if spikes else 'clean'}"
                hits[key] = robust_hits
                if method == "bip_mm" and spikes:
                    hits["bip_mm Gaussian BIC spikes"] = gaussian_hits
        r_hits: dict[str, int] = {}
        if rscript is not None:
            for kind in ("clean", "spikes", "tsclean"):
                out = finish_r(jobs[(j, kind)])
                r_hits[kind] = int(np.sum((out[:, 0] == truth[0]) & (out[:, 1] == truth[1])))
                times.setdefault(f"R {kind}", []).extend(out[:, 2].tolist())
        rows.append((name, hits, r_hits))

    print()
    header = ["design", "mle clean", "bip_mm clean", "bip_mm spikes", "(Gaussian BIC)",
              "mle spikes"]
    if rscript is not None:
        header += ["auto.arima clean", "auto.arima spikes", "tsclean+auto.arima"]
    print(" | ".join(header))
    for name, hits, r_hits in rows:
        cells = [name] + [f"{hits[k]}/{count}" for k in (
            "mle clean", "bip_mm clean", "bip_mm spikes", "bip_mm Gaussian BIC spikes",
            "mle spikes")]
        if r_hits:
            cells += [f"{r_hits[k]}/{count}" for k in ("clean", "spikes", "tsclean")]
        print(" | ".join(cells))

    if rscript is not None:
        print("\nGoals (robust spikes >= 0.85 x auto.arima clean and >= tsclean+auto.arima; "
              "clean: mle >= 0.95 x, bip_mm >= 0.9 x auto.arima clean):")
        for name, hits, r_hits in rows:
            checks = [
                ("spikes vs 0.85 clean", hits["bip_mm spikes"] >= 0.85 * r_hits["clean"]),
                ("spikes vs tsclean", hits["bip_mm spikes"] >= r_hits["tsclean"]),
                ("mle clean", hits["mle clean"] >= 0.95 * r_hits["clean"]),
                ("bip_mm clean", hits["bip_mm clean"] >= 0.9 * r_hits["clean"]),
            ]
            print(f"  {name}: " + ", ".join(f"{label} {'met' if ok else 'MISSED'}"
                                            for label, ok in checks))

    # The number of differences under spikes.
    print("\nNumber of differences (d=None) under 5% spikes of 5 sd of the differences:")
    integrated, stationary = [], []
    for k in range(count):
        x = vk.simulate(phi=[0.5], n=N, seed=90_000 + k)
        integrated.append(spiked(np.cumsum(x), 91_000 + k, scale=float(np.std(x))))
        stationary.append(spiked(x, 92_000 + k))
    for label, data, expected in (("integrated AR(1) 0.5", integrated, 1),
                                  ("stationary AR(1) 0.5", stationary, 0)):
        ours = [vk.ndiffs(y) for y in data]
        line = f"  {label}: vornake ndiffs gives d = {expected} in " \
               f"{sum(d == expected for d in ours)}/{count}"
        if rscript is not None:
            theirs = finish_r(start_r(rscript, "select_ndiffs.R", data)).ravel()
            line += f"; R's ndiffs (KPSS on the raw series) in " \
                    f"{int(np.sum(theirs == expected))}/{count}"
        print(line)

    print("\nTime per series, one thread, 16 candidates (median CPU seconds, R's beside ours in "
          "the same run; the machine is shared, so the figures are noisy):")
    for key, values in times.items():
        print(f"  {key}: {np.median(values):.3f}")
    if rscript is not None:
        r_time = np.median(times["R clean"] + times["R spikes"])
        print(f"  ratio bip_mm / auto.arima: {np.median(times['bip_mm']) / r_time:.2f} "
              f"(goal <= 1.0); mle / auto.arima: {np.median(times['mle']) / r_time:.2f} "
              f"(goal <= 0.2)")


if __name__ == "__main__":
    sys.exit(main())
