"""The command line's memory on a long file: the peak resident memory of reading a file of
ten million values (one per line), and of `vornake fit` on it.

    .venv/bin/python bench/cli_memory.py [--values N]

Each measurement runs in a fresh process (the peak of a process never goes down). Nothing is
asserted; the goal is printed beside the figures: reading 10^7 values within 1 GB.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

READ = """
import resource, sys, time
import vornake.cli.files as files
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
values = files.read_series(sys.argv[1])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(len(values), before, peak, seconds)
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--values", type=int, default=10_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "long.csv"
        values = np.random.default_rng(1).normal(size=args.values)
        np.savetxt(path, values, fmt="%.6f")
        size = path.stat().st_size
        out = subprocess.run([sys.executable, "-c", READ, str(path)], check=True,
                             capture_output=True, text=True).stdout.split()
        count, before, peak, seconds = int(out[0]), int(out[1]), int(out[2]), float(out[3])
        print(f"file of {count:,} values, {size / 2**20:.0f} MiB")
        print(f"  reading: peak {peak / 1024:.0f} MiB ({before / 1024:.0f} MiB before it: the "
              f"interpreter and the package), {(peak - before) * 1024 / count:.0f} bytes a "
              f"value, {seconds:.1f} s   goal: within 1 GB")
        if shutil.which("time") is None and not Path("/usr/bin/time").exists():
            print("  vornake fit: skipped (needs /usr/bin/time)")
            return
        timed = subprocess.run(["/usr/bin/time", "-f", "%M %e", sys.executable, "-m", "vornake",
                                "fit", str(path), "-p", "1", "-q", "0", "--method", "mle"],
                               capture_output=True, text=True)
        if timed.returncode == 0:
            kib, wall = timed.stderr.split()[-2:]
            print(f"  vornake fit -p 1 -q 0 --method mle: peak {int(kib) / 1024:.0f} MiB, "
                  f"{float(wall):.1f} s (the fit's own arrays included)")
        else:
            print("  vornake fit: skipped (needs /usr/bin/time)")


if __name__ == "__main__":
    main()
