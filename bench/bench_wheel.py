"""Size of the binary wheel and the time it takes to install into a fresh environment.

    .venv/bin/python bench/bench_wheel.py [WHEEL] [--repeat N]

(after `./run wheel`, whose wheel in dist/ is the default). Prints the wheel's size packed and
unpacked, the libraries it carries with their sizes, and then, for N fresh virtual
environments that already hold NumPy and pandas, the seconds `pip install WHEEL` takes, the
seconds of the first `import vornake` and of a first fit. The targets (at most 60 MB, an
install under 20 s) are printed beside the figures; nothing is asserted. Installing is mostly
unpacking and writing files, so the machine's other load and its disk show in the times.
"""

import argparse
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MB = 2**20


def newest_wheel():
    wheels = sorted((ROOT / "dist").glob("vornake-*.whl"), key=lambda p: p.stat().st_mtime)
    if not wheels:
        sys.exit("no wheel in dist/: run ./run wheel first, or name one")
    return wheels[-1]


def run(*command, **kwargs):
    return subprocess.run([str(c) for c in command], check=True, capture_output=True,
                          text=True, **kwargs)


def timed(*command):
    start = time.perf_counter()
    run(*command)
    return time.perf_counter() - start


def contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        entries = archive.infolist()
    unpacked = sum(e.file_size for e in entries)
    print(f"wheel       {wheel.name}")
    print(f"packed      {wheel.stat().st_size / MB:6.1f} MB   (target: at most 60 MB)")
    print(f"unpacked    {unpacked / MB:6.1f} MB")
    print("\nlibraries (unpacked sizes):")
    for e in sorted(entries, key=lambda e: -e.file_size):
        if ".so" in e.filename:
            print(f"  {e.file_size / MB:6.2f} MB  {e.filename}")


def install_times(wheel, repeat):
    print(f"\nfresh environments with NumPy and pandas ({repeat}): seconds to")
    print(f"{'pip install':>12} {'import':>8} {'first fit':>10}   (target: install under 20 s)")
    probe_import = "import vornake"
    probe_fit = ("import vornake as vk; y = vk.simulate(phi=[0.6], theta=[0.3], n=500, seed=1);"
                 " vk.bip_mm(vk.arma_model(y, 1, 1))")
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as where:
            venv = Path(where) / "venv"
            run(sys.executable, "-m", "venv", venv)
            python = venv / "bin" / "python"
            pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
            run(*pip, "numpy>=1.26", "pandas>=2.0")
            install = timed(*pip, wheel)
            first_import = timed(python, "-I", "-c", probe_import)
            first_fit = timed(python, "-I", "-c", probe_fit)
            print(f"{install:12.1f} {first_import:8.2f} {first_fit:10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", nargs="?", type=Path, help="the wheel (default: dist/'s newest)")
    parser.add_argument("--repeat", type=int, default=3, help="fresh environments (default 3)")
    args = parser.parse_args()
    wheel = args.wheel or newest_wheel()
    contents(wheel)
    install_times(wheel, args.repeat)


if __name__ == "__main__":
    main()
