"""The demo (./run demo) runs to the end, with matplotlib and without it."""

import runpy
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vornake as vk

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"

# Runs the demo with `import matplotlib` failing, as on a machine without it.
WITHOUT_MATPLOTLIB = (
    "import runpy, sys; sys.modules['matplotlib'] = None; sys.argv = sys.argv[1:]; "
    "runpy.run_path(sys.argv[0], run_name='__main__')"
)


def run_demo(*args, matplotlib=True):
    command = [sys.executable] + ([] if matplotlib else ["-c", WITHOUT_MATPLOTLIB])
    return subprocess.run([*command, str(DEMO), *map(str, args)], capture_output=True,
                          text=True, timeout=300)


def png_size(path):
    """(width, height) from the header of a PNG file; fails for anything else."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def check_tables(out):
    """Both series get a table with the true values and a row for every estimator; the rows
    show the fits of the series the demo draws."""
    demo = runpy.run_path(str(DEMO), run_name="demo")
    y, spots = demo["gross_error_series"]()
    assert len(y) == 400 and len(spots) == 20 and len(set(spots)) == 20
    blocks = out.split("Series with ")[1:]
    assert len(blocks) == 2
    for block in blocks:
        assert "true values" in block and "0.7000  0.3000  21.5000" in block
    rows = {line.split()[0]: line for line in blocks[0].splitlines() if "ms" in line}
    assert list(rows) == list(vk.ESTIMATORS)
    model = vk.arma_model(y, 1, 1)
    for name, line in rows.items():
        fit = getattr(vk, name)(model)
        numbers = f"{fit.params.phi[0]:8.4f}{fit.params.theta[0]:8.4f}{fit.params.mu:9.4f}"
        assert numbers in line, (name, line)
    assert "Full summary of the" in out and "ARMA estimation summary" in out


def check_mean_errors(out, count):
    """The table of mean absolute errors shows those of `count` series of each kind."""
    demo = runpy.run_path(str(DEMO), run_name="demo")
    table = out.split(f"Mean absolute errors over {count} more series")[1].split("\n\n")[0]
    rows = {line.split()[0]: line.split()[1:] for line in table.splitlines() if "ms" in line}
    assert list(rows) == list(vk.ESTIMATORS)
    errors = {name: np.zeros(6) for name in vk.ESTIMATORS}
    for kind, make in enumerate([demo["gross_error_series"], demo["heavy_tailed_series"]]):
        for k in range(count):
            model = vk.arma_model(make(100 * (kind + 1) + k + 1)[0], 1, 1)
            for name in vk.ESTIMATORS:
                errors[name][3 * kind:3 * kind + 3] += demo["errors"](getattr(vk, name)(model))
    for name, row in rows.items():
        assert row[:6] == [f"{x / count:.3f}" for x in errors[name]], name


def test_demo_with_matplotlib_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "pictures" / "demo.png"
    out = run_demo("--png", png, "--replications", 3)
    assert out.returncode == 0, out.stderr
    check_tables(out.stdout)
    check_mean_errors(out.stdout, 3)
    assert out.stdout.rstrip().endswith(f"written to {png}")
    width, height = png_size(png)
    assert width > 600 and height > 400


def test_demo_without_matplotlib_prints_everything_but_the_picture(tmp_path):
    png = tmp_path / "demo.png"
    out = run_demo("--png", png, "--replications", 0, matplotlib=False)
    assert out.returncode == 0, out.stderr
    check_tables(out.stdout)
    assert "Mean absolute errors" not in out.stdout
    assert "matplotlib is not installed" in out.stdout and "pip install .[plot]" in out.stdout
    assert not png.exists()


def test_demo_series_have_the_outliers_it_announces():
    demo = runpy.run_path(str(DEMO), run_name="demo")
    y, spots = demo["gross_error_series"]()
    deviation = np.abs(y[spots] - 21.5)
    assert np.all((deviation >= 3.0) & (deviation <= 6.0))
    heavy, jumps = demo["heavy_tailed_series"]()
    assert len(heavy) == 400 and 0 < len(jumps) < 40
