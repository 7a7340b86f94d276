"""The command line: python -m vornake fit / simulate."""

import io
import json
import math
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import _vornake as vk
import vornake
from reference import arma_series
from vornake import cli


class Run:
    """What one run of the command line did."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def error_line(self):
        """The run's only line on standard error, which must report an error, nothing else."""
        assert self.status == 2, (self.status, self.out, self.err)
        assert self.out == ""
        assert "Traceback" not in self.err
        assert self.err.count("\n") == 1 and self.err.endswith("\n"), self.err
        assert self.err.startswith("vornake ") and ": error: " in self.err, self.err
        return self.err


@pytest.fixture
def run(capsys, monkeypatch):
    """Runs the command line in this process with the given arguments (and standard input)."""

    def call(*args, stdin=""):
        monkeypatch.setattr(sys, "stdin", io.StringIO(stdin) if isinstance(stdin, str) else stdin)
        try:
            status = cli.main([str(a) for a in args])
        except SystemExit as exit:  # argparse: --help, bad options
            status = exit.code
        out, err = capsys.readouterr()
        return Run(status, out, err)

    return call


@pytest.fixture(scope="module")
def series():
    return arma_series(np.random.default_rng(23), 150, phi=[0.6], theta=[0.3], mu=20.0)


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def lines(values):
    return "".join(f"{float(x)!r}\n" for x in values)


def fit_json(run, *args):
    result = run("fit", *args, "--json")
    assert result.status == 0 and result.err == "", result.err
    return json.loads(result.out)


# ---------------------------------------------------------------- fit


@pytest.mark.parametrize("method", vornake.ESTIMATORS)
def test_fit_prints_the_results_table_of_the_fit(run, tmp_path, series, method):
    path = write(tmp_path / "series.txt", lines(series))
    result = run("fit", path, "-p", 1, "-q", 1, "--method", method)
    assert result.status == 0 and result.err == ""
    expected = vornake.results(getattr(vk, method)(vk.arma_model(series, 1, 1)), method)
    assert result.out == expected.summary().as_text() + "\n"
    assert "phi_1" in result.out and "std err" in result.out


@pytest.mark.parametrize("method", vornake.ESTIMATORS)
def test_fit_json_parses_back_to_the_fit(run, tmp_path, series, method):
    path = write(tmp_path / "series.txt", lines(series))
    data = fit_json(run, path, "-p", 2, "-q", 1, "--method", method)
    fit = getattr(vk, method)(vk.arma_model(series, 2, 1))
    stats = vornake.results(fit)
    # Floats travel through JSON without loss.
    assert data == {
        "estimator": method, "p": 2, "q": 1, "n": 150,
        "phi": fit.params.phi.tolist(), "theta": fit.params.theta.tolist(),
        "mu": fit.params.mu, "method": fit.result.method.name,
        "convergence": fit.result.convergence, "final_cost": fit.result.final_cost,
        "sigma2": stats.sigma2, "llf": stats.llf, "aic": stats.aic, "bic": stats.bic,
        "bse": {"phi": stats.bse[:2].tolist(), "theta": stats.bse[2:3].tolist(),
                "mu": float(stats.bse[3])},
        "outliers": [{"position": row.position, "type": row.type, "size": row.size,
                      "tstat": row.tstat} for row in stats.outliers().itertuples()],
        "initial": {
            "phi": fit.initial_params.phi.tolist(), "theta": fit.initial_params.theta.tolist(),
            "mu": fit.initial_params.mu, "method": fit.initial_result.method.name,
            "convergence": fit.initial_result.convergence,
            "final_cost": fit.initial_result.final_cost,
        },
    }


def test_json_lists_the_outliers_of_a_robust_fit(run, tmp_path, series):
    spiked = np.array(series, dtype=float)
    spiked[[40, 90]] += [12.0, -12.0]
    data = fit_json(run, write(tmp_path / "spiked.txt", lines(spiked)), "-p", 1, "-q", 0)
    assert [(o["position"], o["type"]) for o in data["outliers"]][:2] == [(40, "AO"), (90, "AO")]
    assert data["outliers"][0]["size"] == pytest.approx(12.0, abs=2.5)


def test_default_method_is_documented(run, tmp_path, series):
    path = write(tmp_path / "series.txt", lines(series))
    assert fit_json(run, path, "-p", 1, "-q", 0)["estimator"] == cli.DEFAULT_METHOD
    assert f"default: {cli.DEFAULT_METHOD}," in " ".join(run("fit", "--help").out.split())


def test_json_holds_no_nan(series):
    """JSON has no NaN or infinity: non-finite numbers are written as null."""
    fit = vk.ols(vk.arma_model(series, 1, 0))
    fit.params.mu = math.nan
    fit.params.phi = [math.inf]
    fit.result.final_cost = -math.inf
    data = json.loads(json.dumps(cli.fit_to_json(fit, "ols"), allow_nan=False))
    assert (data["mu"], data["phi"], data["final_cost"]) == (None, [None], None)
    assert (data["llf"], data["bse"]) == (None, {"phi": [None], "theta": [], "mu": None})
    assert data["initial"]["mu"] == fit.initial_params.mu


@pytest.mark.parametrize(
    "text, column",
    [("date,temp,hum\n{rows}", "temp"),
     ("date,temp,hum\n{rows}", "1"),
     ("date;temp;hum\n{rows_semicolon}", "temp"),
     ("date\ttemp\thum\n{rows_tab}", "temp"),
     ('"date","temp","hum"\n{rows_quoted}', "temp"),
     ("{rows}", "1"),
     ("\ufefftemp\n\n# logged every ten minutes\n{values}\n\n", None),
     ("{values}", None),
     ("{values}", "0"),
     ("date,temp,hum\r{rows_cr}\r", "temp"),
     ("temp\r\n{values_crlf}\r\n", None)],
    ids=["name", "index", "semicolons", "tabs", "quoted", "no header", "header, blanks, comment",
         "plain", "plain index", "old Mac line ends", "Windows line ends"],
)
def test_fit_reads_columns_of_csv_and_text_files(run, tmp_path, series, text, column):
    values = [repr(x) for x in series.tolist()]
    rows = [f"2026-01-01 {k:04d},{v},{50 + k % 7}" for k, v in enumerate(values)]
    text = text.format(
        rows="\n".join(rows), rows_semicolon="\n".join(r.replace(",", ";") for r in rows),
        rows_tab="\n".join(r.replace(",", "\t") for r in rows),
        rows_quoted="\n".join('"' + r.replace(",", '","') + '"' for r in rows),
        rows_cr="\r".join(rows), values_crlf="\r\n".join(values), values="\n".join(values))
    path = write(tmp_path / "data.csv", text)
    args = [path, "-p", 1, "-q", 1, "--method", "ols"]
    if column is not None:
        args += ["--column", column]
    data = fit_json(run, *args)
    fit = vk.ols(vk.arma_model(series, 1, 1))
    assert data["n"] == len(series)
    assert data["phi"] == fit.params.phi.tolist() and data["mu"] == fit.params.mu


def test_fit_reads_standard_input(run, series):
    result = run("fit", "-", "-p", 1, "-q", 0, "--method", "ols", stdin=lines(series))
    assert result.status == 0
    table = vornake.results(vk.ols(vk.arma_model(series, 1, 0))).summary()
    assert result.out == str(table) + "\n"
    binary = io.TextIOWrapper(io.BytesIO(b"1.5\n\xff\xfe\n"), encoding="utf-8")
    line = run("fit", "-", "-p", 1, "-q", 0, stdin=binary).error_line()
    assert "cannot read standard input: it is not UTF-8 text" in line


# Each case: file content (None: no file), extra arguments, what the error line must say.
FIT_ERRORS = {
    "missing file": (None, [], r"cannot read .*missing\.txt: no such file"),
    "directory": ("DIR", [], r"cannot read .*: it is a directory"),
    "not text": (b"\xff\xfe\x00\x81", [], r"cannot read .*data\.csv: it is not UTF-8 text"),
    "word in a value": ("1.5\n2.5\n3.5\nabc\n4.5\n", [], r"data\.csv, line 4: 'abc' in column 0 "
                        r"is not a number"),
    "word after blank lines": ("temp\n1\n\n2\n\n\n2.5.1\n", [],
                               r"line 7: '2.5.1' in column 'temp' is not a number"),
    "decimal comma on one line": ("1.5\n2.5\n2,5\n3.5\n", [],
                                  r"line 3: '2,5' has a comma inside the number, .*; it is "
                                  r"written unlike '1.5' on line 1"),
    "empty field refused": ("a,b\n1,2\n3,\n5,6\n", ["--column", "b", "--refuse-missing"],
                            r"line 3: no value in column 'b' \(--refuse-missing\)"),
    "short row": ("a,b\n1,2\n3\n5,6\n", ["--column", "0"], r"line 3: 1 field where line 1 has 2"),
    "nan refused": ("1\n2\nnan\n4\n", ["--refuse-missing"],
                    r"line 3: missing value 'nan' in column 0 \(--refuse-missing\)"),
    "inf": ("x\n1\n-inf\n", [], r"line 3: '-inf' in column 'x' is not a finite number"),
    "empty file": ("", [], r"data\.csv holds no values"),
    "blank file": ("\n\n  \n# nothing yet\n", [], r"data\.csv holds no values"),
    "header only": ("date,temp\n", ["--column", "temp"], r"column 'temp' of .*holds no values"),
    "several columns": ("a,b,c\n1,2,3\n", [], r"3 columns \(a, b, c\): choose one with --column"),
    "unknown name": ("a,b\n1,2\n", ["--column", "temp"], r"no column named 'temp'.* \(a, b\)"),
    "index too large": ("a,b\n1,2\n", ["--column", "2"], r"no column 2; it has 2 columns"),
    "negative index": ("1,2\n3,4\n", ["--column", "-1", "--decimal", "."], r"no column -1"),
    "name without header": ("1,2\n3,4\n", ["--column", "b", "--decimal", "."],
                            r"no header line .* 0 to 1"),
    "too short": ("1\n3\n2\n5\n", [], r"length 4 is too short for an ARMA\(1, 1\) model"),
    "unknown fixed name": (lines(range(40)), ["--fixed", "phi_2=0"],
                           r"fixed names 'phi_2', which the model does not have; its parameters "
                           r"are phi_1, theta_1, mu"),
    "fixed without a value": (lines(range(40)), ["--fixed", "phi_1"],
                              r"--fixed: expected NAME=VALUE pairs"),
    "fixed not finite": (lines(range(40)), ["--fixed", "mu=inf"],
                         r"--fixed: expected a finite number, got 'inf'"),
    "full-width digits": ("y\n1\n\uff11\uff12.\uff15\n3\n", [],
                          r"line 3: '\uff11\uff12.\uff15' in column 'y' is not a number"),
    "Arabic-Indic digits": ("y\n1\n\u0663\n3\n", [], r"line 3: '\u0663' in column 'y' is not a number"),
    "100,000 columns": (",".join(f"c{k}" for k in range(100_000)) + "\n"
                        + ",".join("1" for _ in range(100_000)) + "\n", [],
                        r"100000 columns \(c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, \.\.\., "
                        r"c99999\): choose one"),
    "two columns of one name": ("y,y\n1,2\n3,4\n", ["--column", "y"],
                                r"names 2 columns 'y' \(columns 0, 1\): rename them"),
    "a value beyond 1e150": (lines([1.0, 2.0, 1e308] + list(range(40))), [],
                             r"holds a value of magnitude 1e\+308.*Rescale the series"),
}


def test_fit_holds_fixed_parameters(run, tmp_path, series):
    path = write(tmp_path / "y.txt", lines(series))
    out = fit_json(run, path, "-p", 2, "-q", 1, "--method", "mle", "--fixed", "phi_2=0, mu=20")
    assert out["fixed"] == {"phi_2": 0.0, "mu": 20.0}
    assert out["params"]["phi_2"] == 0.0 and out["params"]["mu"] == 20.0
    assert out["bse"]["phi_2"] is None and out["bse"]["theta_1"] > 0
    expected = vornake.fit(series, 2, 1, "mle", fixed={"phi_2": 0.0, "mu": 20.0})
    assert out["params"]["phi_1"] == expected.params[0]
    table = run("fit", path, "-p", 2, "-q", 1, "--fixed", "phi_2=0").out
    assert "Fixed, not estimated (no standard error): phi_2 = 0." in table


@pytest.mark.parametrize("content, extra, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors_are_one_line_and_status_2(run, tmp_path, content, extra, message):
    path = tmp_path / ("missing.txt" if content is None else "data.csv")
    if content == "DIR":
        path.mkdir()
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        write(path, content)
    line = run("fit", path, "-p", 1, "-q", 1, "--method", "ols", *extra).error_line()
    assert line.startswith("vornake fit: error: ")
    assert __import__("re").search(message, line), line


# ---------------------------------------------------------------- how numbers are written

# Each case: file content, extra arguments, what the error line must say. Commas inside numbers
# are reported at their line with the option that reads them, never read as a separator of
# columns (which would give the integer parts) or as a missing header.
NUMBER_FORMAT_ERRORS = {
    "decimal comma, one column": ("579,96\n580,05\n578,8\n", [],
                                  r"line 1: '579,96' has a comma inside the number, which was "
                                  r"read as a separator of columns: read the file with "
                                  r"--decimal ,; if the commas do separate columns, say so "
                                  r"with --decimal \.$"),
    "decimal comma, header": ("level\n579,96\n580\n", ["--column", "level"],
                              r"line 2: '579,96' has a comma .*--decimal ,$"),
    "decimal comma, column chosen": ("579,96\n580,05\n", ["--column", "0"],
                                     r"line 1: '579,96' .*--decimal ,; if the commas do"),
    "comma, decimal or thousands": ("12,404\n12,398\n13\n", [],
                                    r"line 1: '12,404' .*--decimal , if it is a decimal comma, "
                                    r"or with --thousands , if it is a comma between thousands"),
    "comma, decimal or columns": ("12,404\n12,398\n12,5\n", ["--column", "0"],
                                  r"line 1: '12,404' .*: read the file with --decimal ,; if the "
                                  r"commas do separate columns, say so with --decimal \.$"),
    "thousands commas": ("1,234\n12,345,678\n999\n", [], r"line 1: '1,234' .*--thousands ,$"),
    "semicolons, decimal comma": ("date;level\n2020-01;579,96\n2020-02;580,05\n",
                                  ["--column", "level"],
                                  r"line 2: '579,96' in column 'level' is not a number: read "
                                  r"the file with --decimal ,$"),
    "semicolons, no header": ("2020-01;579,96\n2020-02;580,05\n", ["--column", "1"],
                              r"line 1: '579,96' in column 1 is not a number: .*--decimal ,$"),
    "thousands points": ("date;level\n2020-01;1.234,5\n", ["--column", "level"],
                         r"'1.234,5' in column 'level' .*--decimal , --thousands \.$"),
    "point under --decimal ,": ("level\n579.96\n", ["--decimal", ","],
                                r"'579.96' in column 'level' is not a number: read the file "
                                r"with --decimal \. \(the default\)$"),
    "grouping under --thousands ,": ("x\n1,234\n12,5\n", ["--thousands", ","],
                                     r"line 3: '12,5' in column 'x' is not a number: .*"
                                     r"--decimal ,$"),
}


@pytest.mark.parametrize("content, extra, message", NUMBER_FORMAT_ERRORS.values(),
                         ids=NUMBER_FORMAT_ERRORS.keys())
def test_commas_and_points_inside_numbers_are_reported_with_the_fix(run, tmp_path, content,
                                                                    extra, message):
    path = write(tmp_path / "data.csv", content)
    line = run("fit", path, "-p", 1, "-q", 0, "--method", "ols", *extra).error_line()
    assert __import__("re").search(message, line.rstrip("\n")), line


def european(x):
    """x with a decimal comma and points between thousands: 1.234,5678."""
    return f"{x:,.4f}".replace(",", "_").replace(".", ",").replace("_", ".")


# Each case: how a value is written, how the values are put into a file, the options.
WRITTEN = {
    "decimal comma": (lambda x: f"{x:.4f}".replace(".", ","), "\n".join, ["--decimal", ","]),
    "decimal comma, semicolons": (
        lambda x: f"{x:.4f}".replace(".", ","),
        lambda v: "date;level\n" + "\n".join(f"2026-01-{k % 28 + 1:02d};{x}"
                                             for k, x in enumerate(v)),
        ["--decimal", ",", "--column", "level"]),
    "thousands commas": (lambda x: f"{x:,.4f}", "\n".join, ["--thousands", ","]),
    "thousands commas, quoted": (
        lambda x: f"{x:,.4f}",
        lambda v: "date,level\n" + "\n".join(f'2026-01-{k % 28 + 1:02d},"{x}"'
                                             for k, x in enumerate(v)),
        ["--thousands", ",", "--column", "level"]),
    "thousands points, decimal comma": (
        european, lambda v: "level\n" + "\n".join(v),
        ["--decimal", ",", "--thousands", "."]),
    "thousands spaces": (lambda x: f"{x:,.4f}".replace(",", " "), "\n".join,
                         ["--thousands", "space"]),
}


@pytest.mark.parametrize("write_value, layout, options", WRITTEN.values(), ids=WRITTEN.keys())
def test_decimal_and_thousands_options_read_the_numbers_exactly(run, tmp_path, write_value,
                                                                layout, options):
    y = np.round(arma_series(np.random.default_rng(3), 120, phi=[0.5], mu=1500.0, sd=400.0), 4)
    assert np.any(y >= 1000) and np.any(y < 1000)
    path = write(tmp_path / "data.csv", layout([write_value(x) for x in y.tolist()]))
    data = fit_json(run, path, "-p", 1, "-q", 0, "--method", "ols", *options)
    expected = vk.ols(vk.arma_model(y, 1, 0))
    assert data["n"] == len(y) and data["phi"] == expected.params.phi.tolist()


def test_a_separator_of_thousands_cannot_be_the_decimal_mark(run, tmp_path, series):
    path = write(tmp_path / "series.txt", lines(series))
    line = run("fit", path, "-p", 1, "-q", 0, "--decimal", ",", "--thousands", ",").error_line()
    assert "cannot be the decimal mark" in line


# ---------------------------------------------------------------- unusable fits


def zero_inflated():
    """Counts that are zero more often than not: their robust scale is zero."""
    rng = np.random.default_rng(11)
    return np.where(rng.random(120) < 0.6, 0.0, rng.poisson(3.0, 120)).astype(float)


@pytest.mark.parametrize(
    "values, method, reason",
    [(np.full(60, 579.0), "bip_mm", "its scale is zero: the series is constant"),
     (np.full(60, 579.0), "mle", "its scale is zero: the series is constant"),
     (zero_inflated(), "mm", "more than half of the series' values are equal")],
    ids=["constant, bip_mm", "constant, mle", "mostly zeros, mm"])
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["table", "json"])
def test_an_unusable_fit_exits_with_status_1_and_one_line(run, tmp_path, values, method, reason,
                                                          output):
    path = write(tmp_path / "series.txt", lines(values))
    result = run("fit", path, "-p", 1, "-q", 0, "--method", method, *output)
    assert result.status == 1 and result.out == "", (result.status, result.out)
    assert result.err.count("\n") == 1 and "Traceback" not in result.err
    assert result.err.startswith(f"vornake fit: error: the {method} fit of ARMA(1, 0) is "
                                 f"unusable: ")
    assert reason in result.err


@pytest.mark.parametrize("method", ["bip_mm", "mle"])
@pytest.mark.parametrize("options, model", [
    (["--d", "1"], "ARIMA(1, 1, 0)"),
    (["--seasonal", "0,1,0,4"], "ARIMA(1, 0, 0)(0, 1, 0)_4"),
    (["--d", "1", "--trend", "c"], "ARIMA(1, 1, 0)"),
    (["--trend", "c"], "ARMA(1, 0)"),
], ids=["differenced", "seasonal", "drift", "constant trend"])
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["table", "json"])
def test_an_unusable_fit_of_the_model_options_gets_the_same_verdict(run, tmp_path, method,
                                                                    options, model, output):
    path = write(tmp_path / "series.txt", lines(np.full(60, 579.0)))
    result = run("fit", path, "-p", 1, "-q", 0, "--method", method, *options, *output)
    assert result.status == 1 and result.out == "", (result.status, result.out)
    assert result.err.count("\n") == 1 and "Traceback" not in result.err
    assert result.err.startswith(f"vornake fit: error: the {method} fit of {model} is "
                                 f"unusable: its scale is zero"), result.err


def noise(n=200, seed=3):
    """White noise around 20: differenced once (or seasonally) it is an MA with root -1."""
    return 20.0 + np.random.default_rng(seed).standard_normal(n)


# The model options, with the series they are given: (options, the file of regressors or None,
# the series, whether vornake.fit finds the fit at the boundary).
BOUNDARY_RUNS = {
    "d": (["-p", 0, "-q", 1, "--d", 1, "--trend", "n"], None, noise(), True),
    "seasonal": (["-p", 0, "-q", 0, "--seasonal", "0,1,1,4", "--trend", "n"], None,
                 noise(seed=8), True),
    "fixed": (["-p", 1, "-q", 0, "--fixed", "phi_1=1.05"], None, noise(), True),
    "boxcox": (["-p", 0, "-q", 1, "--d", 1, "--trend", "n", "--boxcox", 0], None,
               np.exp(0.1 * noise(seed=4)), True),
    "exog": (["-p", 0, "-q", 1, "--d", 1, "--trend", "n"], np.arange(200) % 3,
             noise(seed=8) + 2.0 * (np.arange(200) % 3), True),
    "d, regular": (["-p", 1, "-q", 0, "--d", 1], None, 20.0 + np.cumsum(noise() - 20.0),
                   False),
    "fixed, regular": (["-p", 2, "-q", 0, "--fixed", "phi_2=0"], None, noise(), False),
    "exog, regular": (["-p", 1, "-q", 0, "--d", 1], np.arange(200) % 3,
                      20.0 + np.cumsum(noise() - 20.0) + np.arange(200) % 3, False),
}


def cli_keywords(options, exog):
    """The keywords of vornake.fit that the options name."""
    words = [str(o) for o in options]
    values = dict(zip(words[::2], words[1::2]))
    keywords = {"d": int(values.get("--d", 0))}
    if "--trend" in values:
        keywords["trend"] = values["--trend"]
    if "--seasonal" in values:
        keywords["seasonal"] = tuple(int(v) for v in values["--seasonal"].split(","))
    if "--boxcox" in values:
        keywords["boxcox"] = float(values["--boxcox"])
    if "--fixed" in values:
        name, value = values["--fixed"].split("=")
        keywords["fixed"] = {name: float(value)}
    if exog is not None:
        keywords["exog"] = pd.DataFrame({"x": exog})
    return int(values.get("-p", 0)), int(values.get("-q", 0)), keywords


@pytest.mark.parametrize("name", list(BOUNDARY_RUNS), ids=list(BOUNDARY_RUNS))
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["table", "json"])
def test_a_fit_at_the_boundary_gets_the_verdict_of_vornake_fit(run, tmp_path, name, output):
    """A fit whose standard errors vornake.fit gives as NaN, with a warning, ends the command
    with one line and exit status 1; a regular fit prints its table, without NaN."""
    options, exog, values, boundary = BOUNDARY_RUNS[name]
    path = write(tmp_path / "series.txt", lines(values))
    extra = []
    if exog is not None:
        extra = ["--exog", write(tmp_path / "exog.csv", "x\n" + lines(exog))]
    p, q, keywords = cli_keywords(options, exog)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = vornake.fit(values, p, q, "mle", **keywords)
    assert res.boundary == boundary
    result = run("fit", path, "--method", "mle", *options, *extra, *output)
    if boundary:
        assert result.status == 1 and result.out == "", (result.status, result.out)
        assert result.err.count("\n") == 1 and "Traceback" not in result.err
        assert result.err.startswith("vornake fit: error: the mle fit of ARIMA(")
        cause = res.warning.removeprefix("The standard errors are NaN: ").rstrip(".")
        assert result.err.rstrip("\n").endswith(f"is unusable: its standard errors are NaN: "
                                                 f"{cause}"), result.err
        assert [str(w.message) for w in caught
                if issubclass(w.category, RuntimeWarning)] == [res.warning]
        return
    assert result.status == 0, result.err
    if output:
        parsed = json.loads(result.out)
        assert parsed["params"] == pytest.approx(dict(zip(res.param_names,
                                                          res.params.tolist())))
        # Only a fixed parameter has no standard error.
        assert [k for k, v in parsed["bse"].items() if v is None] == list(parsed["fixed"])
    else:
        assert not re.search(r"\b(nan|inf)\b", result.out, re.IGNORECASE), result.out
        assert "Converged:                       yes" in result.out


@pytest.mark.parametrize("options", [["--trend", "c"], ["--seasonal", "0,0,0,12"]],
                         ids=["constant trend", "seasonal part of zero orders"])
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["table", "json"])
def test_model_options_that_ask_for_the_plain_model_give_its_fit(run, tmp_path, series,
                                                                 options, output):
    """A constant trend and a seasonal part of zero orders are the ARMA model with a mean."""
    path = write(tmp_path / "series.txt", lines(series))
    plain = run("fit", path, "-p", 1, "-q", 1, "--method", "mle", *output)
    result = run("fit", path, "-p", 1, "-q", 1, "--method", "mle", *options, *output)
    assert plain.status == result.status == 0, result.err
    assert result.out == plain.out and "Traceback" not in result.err


def test_a_classical_fit_of_the_same_series_is_usable(run, tmp_path):
    path = write(tmp_path / "series.txt", lines(zero_inflated()))
    assert fit_json(run, path, "-p", 1, "-q", 0, "--method", "mle")["sigma2"] > 0.5


def test_a_mean_outside_the_values_is_a_warning_line_of_fit_and_forecast(run, tmp_path):
    """As vornake.fit warns of it: filtered tau's ARMA(1, 1) of a sawtooth from 0 to 9 puts
    its mean near 27."""
    path = write(tmp_path / "sawtooth.txt", lines(np.arange(300) % 10 * 1.0))
    with pytest.warns(RuntimeWarning) as caught:
        vornake.fit(np.arange(300) % 10 * 1.0, 1, 1, "ftau")
    expected = " ".join(str(caught[0].message).split())
    for command in (["fit", path], ["forecast", path, "-h", 3]):
        result = run(*command, "-p", 1, "-q", 1, "--method", "ftau")
        assert result.status == 0 and result.out
        assert result.err.splitlines() == [f"vornake {command[0]}: warning: {expected}"]


def test_too_many_parameters_for_the_series_is_a_warning(run, tmp_path, series):
    path = write(tmp_path / "series.txt", lines(series[:20]))
    result = run("fit", path, "-p", 5, "-q", 0, "--method", "mle")
    assert result.status == 0 and "phi_3" in result.out
    assert result.err.count("\n") == 1
    assert result.err.startswith("vornake fit: warning: ARMA(5, 0) has 6 parameters (phi, "
                                 "theta, mu) for 20 observations")
    # The same series with an ARMA(3, 2) reaches the invertibility boundary: the verdict of
    # the fit is the one line, exit status 1.
    result = run("fit", path, "-p", 3, "-q", 2, "--method", "mle")
    assert result.status == 1 and result.out == ""
    assert result.err.count("\n") == 1
    assert result.err.startswith("vornake fit: error: the mle fit of ARMA(3, 2) is unusable: "
                                 "its standard errors are NaN: the MA part is at or next to "
                                 "the invertibility boundary"), result.err


@pytest.mark.parametrize(
    "orders",
    [["-p", "-1", "-q", "1"], ["-p", "1.5", "-q", "1"], ["-p", "1", "-q", "one"],
     ["-p", "1", "-q", ""], ["-p", "2147483648", "-q", "0"], ["--ar-order", "1e3", "-q", "0"]],
    ids=["negative", "float", "word", "empty", "beyond 32 bits", "exponent"],
)
def test_orders_must_be_non_negative_integers(run, tmp_path, series, orders):
    path = write(tmp_path / "series.txt", lines(series))
    bad = next(v for v in orders[1::2] if v not in ("1", "0"))
    line = run("fit", path, *orders).error_line()
    assert f"expected a non-negative integer, got {bad!r}" in line


@pytest.mark.parametrize(
    "args, message",
    [(["-p", "1"], "the following arguments are required: -q"),
     (["-p", "1", "-q", "1", "--method", "median"], "invalid choice: 'median'"),
     ([], "the following arguments are required")],
)
def test_usage_errors_are_one_line(run, tmp_path, series, args, message):
    path = write(tmp_path / "series.txt", lines(series))
    assert message in run("fit", path, *args).error_line()


def test_no_command_is_a_usage_error(run):
    result = run()
    assert result.status == 2 and result.err.count("\n") == 1
    assert "required: COMMAND" in result.err


# ---------------------------------------------------------------- simulate


@pytest.mark.parametrize(
    "args, call",
    [(["--phi", "0.7", "--theta", "0.3", "--mu", "20", "-n", "250", "--seed", "42"],
      dict(phi=[0.7], theta=[0.3], mu=20.0, n=250, seed=42)),
     (["--phi", "0.5,-0.2", "--seed", "-7", "--burn-in", "0"],
      dict(phi=[0.5, -0.2], seed=-7, burn_in=0)),
     (["--phi", "0.5", "-0.2", "--theta", "-0.4,0.1", "-n", "3", "--seed", "2147483647"],
      dict(phi=[0.5, -0.2], theta=[-0.4, 0.1], n=3, seed=2**31 - 1)),
     (["--mu", "-3.5", "-n", "0", "--seed", "1"], dict(mu=-3.5, n=0, seed=1))],
    ids=["ARMA(1, 1)", "AR(2), no burn-in", "ARMA(2, 2)", "empty"],
)
def test_simulate_writes_the_series_bit_for_bit(run, tmp_path, args, call):
    expected = vk.simulate(**call)
    result = run("simulate", *args)
    assert result.status == 0 and result.err == ""
    assert result.out.count("\n") == len(expected)
    np.testing.assert_array_equal(np.array(result.out.split(), dtype=float), expected)
    path = tmp_path / "series.txt"
    assert run("simulate", *args, "-o", path).out == ""
    assert path.read_text() == result.out


def test_simulate_seed_0_draws_fresh_series(run):
    a, b = run("simulate", "-n", "20").out, run("simulate", "-n", "20", "--seed", "0").out
    assert len(a.split()) == len(b.split()) == 20 and a != b


SIMULATE_ERRORS = {
    "not stationary": (["--phi", "1.2"], "AR parameters must specify a stationary process."),
    "not invertible": (["--theta", "0.5", "-1.5"],
                       "MA parameters must specify an invertible process."),
    "word": (["--phi", "x"], "argument --phi: expected a number, got 'x'"),
    "nan": (["--theta", "nan"], "argument --theta: expected a finite number, got 'nan'"),
    "infinite mu": (["--mu", "inf"], "argument --mu: expected a finite number, got 'inf'"),
    "negative n": (["-n", "-5"], "argument -n: expected a non-negative integer, got '-5'"),
    "huge n": (["-n", "1000000000000"], "argument -n: expected a non-negative integer, got "
               "'1000000000000', which is above the largest that can be taken, 2147483647"),
    "float n": (["-n", "10.0"], "argument -n: expected a non-negative integer"),
    "seed range": (["--seed", "2147483648"], "argument --seed: expected an integer from "
                   "-2147483648 to 2147483647"),
    "burn-in": (["--burn-in", "-1"], "argument --burn-in: expected a non-negative integer"),
    "unwritable": (["-o", "{tmp}/no/such/dir/series.txt"], "cannot write"),
}


@pytest.mark.parametrize("args, message", SIMULATE_ERRORS.values(), ids=SIMULATE_ERRORS.keys())
def test_simulate_errors_are_one_line_and_status_2(run, tmp_path, args, message):
    args = [a.format(tmp=tmp_path) for a in args]
    line = run("simulate", *args).error_line()
    assert line.startswith("vornake simulate: error: ") and message in line, line


# ---------------------------------------------------------------- help and the real program


def help_entries(text):
    """The entries of a help text's argument sections, keyed by each option string (and FILE)
    on their first line. An entry starts two spaces in; its help continues further in."""
    entries, keys = {}, []
    for line in text.split("examples:")[0].splitlines():
        if line.startswith("  ") and not line.startswith("   "):
            head = line.split("  ")[1] if line.count("  ") > 1 else line
            keys = [word.rstrip(",") for word in head.split() if word[0] == "-" or word == "FILE"]
            for key in keys:
                entries[key] = line
        elif line.startswith("   ") and keys:
            for key in keys:
                entries[key] += " " + line.strip()
        else:
            keys = []
    return entries


def test_help_explains_every_option_with_an_example(run):
    commands = {"fit": ["FILE", "-p", "--ar-order", "-q", "--ma-order", "--method", "--column",
                        "--decimal", "--thousands", "--json"],
                "simulate": ["--phi", "--theta", "--mu", "-n", "--seed", "--burn-in", "-o",
                             "--output"]}
    for command, options in commands.items():
        result = run(command, "--help")
        assert result.status == 0 and result.err == ""
        entries = help_entries(result.out)
        for option in options:
            entry = " ".join(entries[option].split())
            assert len(entry) > 40, entry
            if option not in ("FILE", "--json"):
                assert "e.g." in entry, entry
        examples = result.out.split("examples:")[1]
        assert examples.count(f"vornake {command} ") >= 3
    assert "fit" in run("--help").out and "simulate" in run("--help").out


def run_program(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "vornake", *map(str, args)], input=stdin,
                          capture_output=True, text=True, timeout=120)


def test_python_m_vornake_pipeline(tmp_path):
    """simulate | fit through real processes: the fit sees exactly the simulated numbers."""
    simulated = run_program("simulate", "--phi", "0.6", "--theta", "0.3", "--mu", "5", "-n", 300,
                            "--seed", 9)
    assert simulated.returncode == 0 and simulated.stderr == ""
    fitted = run_program("fit", "-", "-p", 1, "-q", 1, "--method", "mle", "--json",
                         stdin=simulated.stdout)
    assert fitted.returncode == 0, fitted.stderr
    y = vk.simulate(phi=[0.6], theta=[0.3], mu=5.0, n=300, seed=9)
    assert json.loads(fitted.stdout)["phi"] == vk.mle(vk.arma_model(y, 1, 1)).params.phi.tolist()
    failed = run_program("fit", tmp_path / "absent.csv", "-p", 1, "-q", 0)
    assert failed.returncode == 2 and failed.stdout == ""
    assert failed.stderr.startswith("python -m vornake fit: error: cannot read")
    assert failed.stderr.count("\n") == 1
    assert run_program("--version").stdout.strip() == f"python -m vornake {vornake.__version__}"


def test_a_closed_standard_output_stops_quietly(tmp_path):
    path = write(tmp_path / "y.txt", lines(vk.simulate(phi=[0.6], n=80, seed=4)))
    done = subprocess.run(f"{sys.executable} -m vornake fit {path} -p 1 -q 0 >&-", shell=True,
                          capture_output=False, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1 and done.stderr == ""


# ---------------------------------------------------------------- regressors


def test_fit_regresses_on_columns_of_the_same_or_another_file(run, tmp_path):
    rng = np.random.default_rng(3)
    n = 120
    step = (np.arange(n) >= 60).astype(float)
    price = rng.normal(size=n)
    y = 4.0 + 1.5 * step - 0.5 * price + rng.normal(size=n)
    rows = "".join(f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(y.tolist(), step.tolist(),
                                                           price.tolist()))
    same = write(tmp_path / "data.csv", "y,law,price\n" + rows)
    out = fit_json(run, same, "-p", 1, "-q", 0, "--method", "mle", "--column", "y",
                   "--exog-columns", "law,price")
    expected = vornake.fit(y, 1, 0, "mle", exog=pd.DataFrame({"law": step, "price": price}))
    assert out["exog"] == ["law", "price"]
    assert out["params"]["law"] == pytest.approx(expected.params[2], rel=1e-12)
    assert out["bse"]["price"] == pytest.approx(expected.bse[3], rel=1e-12)
    # Every other column of the series' file, by default; or the columns of another file.
    assert fit_json(run, same, "-p", 1, "-q", 0, "--method", "mle", "--column", "y",
                    "--exog", same)["params"] == out["params"]
    other = write(tmp_path / "x.csv", "law,price\n" + "".join(
        f"{b!r},{c!r}\n" for b, c in zip(step.tolist(), price.tolist())))
    series = write(tmp_path / "y.txt", lines(y))
    assert fit_json(run, series, "-p", 1, "-q", 0, "--method", "mle",
                    "--exog", other)["params"] == out["params"]
    table = run("fit", series, "-p", 1, "-q", 0, "--exog", other).out
    assert "Regression with ARIMA Errors" in table and "price" in table


@pytest.mark.parametrize("exog, extra, message", [
    ("law\n" + "1\n" * 99, [], r"the regressor 'law' in .* has 99 values but the series has 100"),
    ("law\n" + "1\n" * 50 + "NA\n" + "0\n" * 49, [],
     r"line 52: missing value 'NA' in column 'law' \(a regressor needs every value\)"),
    ("law\n" + "1\n" * 100, [], r"exog column 'law' is constant, which is collinear with the "
                                r"mean"),
    ("a,b\n" + "1,2\n0,0\n" * 50, [], r"exog column 'b' is collinear with 'a'"),
    ("law\n" + "1\n" * 100, ["--exog-columns", "rate"], r"no column named 'rate'"),
])
def test_bad_regressor_files_are_one_line_errors(run, tmp_path, series, exog, extra, message):
    path = write(tmp_path / "y.txt", lines(series[:100]))
    x = write(tmp_path / "x.csv", exog)
    result = run("fit", path, "-p", 1, "-q", 0, "--exog", x, *extra)
    assert result.status == 2 and result.out == ""
    assert re.search(message, result.err) and result.err.count("\n") == 1, result.err


# ---------------------------------------------------------------- forecast


def seasonal_series(n=96, seed=5):
    """Monthly-looking values: a level, a trend, a yearly wave and AR(1) noise, all positive."""
    t = np.arange(n)
    noise = arma_series(np.random.default_rng(seed), n, phi=[0.5])
    return 100.0 + 0.4 * t + 8.0 * np.sin(2 * np.pi * t / 12) + 2.0 * noise


def dated_file(path, dates, values, header="month,sales"):
    """A CSV file of a column of dates (written as given) and a column of values."""
    return write(path, header + "\n" + "".join(f"{d},{float(v)!r}\n"
                                               for d, v in zip(dates, values)))


def csv_rows(text):
    """The rows of the forecast CSV: the header, then (label, mean, lower, upper) as text and
    three floats."""
    head, *rows = text.splitlines()
    out = []
    for row in rows:
        label, mean, lower, upper = row.split(",")
        out.append((label, float(mean), float(lower), float(upper)))
    return head, out


def frame_rows(frame, labels):
    return [(label, row.mean, row.lower, row.upper)
            for label, row in zip(labels, frame.itertuples())]


def month_labels(index):
    return [stamp.date().isoformat() for stamp in index]


@pytest.fixture(scope="module")
def monthly():
    y = seasonal_series()
    return y, pd.date_range("2015-01-01", periods=len(y), freq="MS")


# Each case: the options of a given model, the keywords of vornake.fit, alpha.
GIVEN_MODELS = {
    "ARMA(1, 1), bip_mm": (["-p", 1, "-q", 1], dict(p=1, q=1), 0.05),
    "AR(1), only -p, ols, 80%": (["-p", 1, "--method", "ols", "--alpha", 0.2],
                                 dict(p=1, q=0, method="ols"), 0.2),
    "airline on logs, mle": (["-p", 0, "-q", 1, "--d", 1, "--seasonal", "0,1,1,12",
                              "--boxcox", 0, "--method", "mle"],
                             dict(p=0, q=1, method="mle", d=1, seasonal=(0, 1, 1, 12),
                                  boxcox=0.0), 0.05),
    "drift, Guerrero's lambda, fixed": (["-p", 1, "--d", 1, "--trend", "c", "--boxcox", "auto",
                                         "--fixed", "phi_1=0.3", "--method", "mle"],
                                        dict(p=1, q=0, method="mle", d=1, trend="c",
                                             boxcox="auto", fixed={"phi_1": 0.3}), 0.05),
}


@pytest.mark.parametrize("options, keywords, alpha", GIVEN_MODELS.values(),
                         ids=GIVEN_MODELS.keys())
def test_forecast_of_given_orders_is_the_forecast_frame_of_vornake_fit(run, tmp_path, monthly,
                                                                      options, keywords,
                                                                      alpha):
    y, dates = monthly
    path = dated_file(tmp_path / "sales.csv", [f"{d:%Y-%m}" for d in dates], y)
    result = run("forecast", path, "-h", 18, *options)
    assert result.status == 0 and result.err == "", result.err
    keywords = dict(keywords)
    expected = vornake.fit(pd.Series(y, index=dates), keywords.pop("p"), keywords.pop("q"),
                           **keywords).forecast_frame(18, alpha=alpha)
    head, rows = csv_rows(result.out)
    assert head == "date,mean,lower,upper"
    assert rows == frame_rows(expected, month_labels(expected.index))
    document = json.loads(run("forecast", path, "-h", 18, *options, "--json").out)
    assert document["selected"] is False and document["frequency"] == "MS"
    assert document["alpha"] == alpha
    assert [[f["date"], f["mean"], f["lower"], f["upper"]] for f in document["forecasts"]] == \
        [list(row) for row in rows]


@pytest.mark.parametrize("options, keywords", [
    ([], {}),
    (["--auto"], {}),
    (["--max-p", 2, "--max-q", 1, "--method", "mle", "--criterion", "aicc", "--boxcox", "auto",
      "--alpha", 0.1], dict(max_p=2, max_q=1, method="mle", criterion="aicc", boxcox="auto")),
    (["--d", 1, "--D", 0, "--grid", "--max-p", 2, "--max-q", 2],
     dict(d=1, D=0, stepwise=False, max_p=2, max_q=2)),
], ids=["no orders", "--auto", "bounds, mle, aicc, Guerrero", "differences given, grid"])
def test_automatic_forecast_is_select_order_then_forecast(run, tmp_path, monthly, options,
                                                          keywords):
    y, dates = monthly
    path = dated_file(tmp_path / "sales.csv", [f"{d:%Y-%m}" for d in dates], y)
    result = run("forecast", path, "-h", 12, *options, "--json")
    assert result.status == 0 and result.err == "", result.err
    document = json.loads(result.out)
    chosen = vornake.select_order(pd.Series(y, index=dates), **keywords)
    alpha = 0.1 if "--alpha" in options else 0.05
    expected = chosen.results.forecast_frame(12, alpha=alpha)
    assert document["selected"] is True
    assert (document["order"], document["seasonal_order"]) == \
        (list(chosen.order), list(chosen.seasonal_order))
    assert chosen.seasonal_order[3] == 12  # the season of the monthly dates
    assert (document["trend"], document["boxcox"]) == (chosen.trend, chosen.boxcox)
    assert [(f["date"], f["mean"], f["lower"], f["upper"]) for f in document["forecasts"]] == \
        frame_rows(expected, month_labels(expected.index))


# Each case: how the dates are written, the frequency pandas gives them, the JSON frequency.
FREQUENCIES = {
    "monthly, 2015-01": (lambda d: f"{d:%Y-%m}", "MS", "MS"),
    "monthly, month ends": (lambda d: f"{d:%Y-%m-%d}", "ME", "ME"),
    # From 2015-01-04 the quarters start in April: pandas anchors them there.
    "quarterly, 2015Q2": (lambda d: f"{d.year}Q{d.quarter}", "QS-JAN", "QS-APR"),
    "weekly, Sundays": (lambda d: f"{d:%Y-%m-%d}", "W-SUN", "W-SUN"),
    "daily, day first": (lambda d: f"{d:%d.%m.%Y}", "D", "D"),
    "hourly": (lambda d: f"{d:%Y-%m-%dT%H:%M}", "h", "h"),
}


@pytest.mark.parametrize("written, freq, name", FREQUENCIES.values(), ids=FREQUENCIES.keys())
def test_forecasts_continue_the_dates_of_the_file(run, tmp_path, written, freq, name):
    """The rows are sorted by their dates, a skipped date is a missing value, and the
    forecasts carry the next dates at the file's frequency."""
    y = seasonal_series(60, seed=8)
    dates = pd.date_range("2015-01-04", periods=len(y), freq=freq)
    kept = np.ones(len(y), bool)
    kept[20] = False  # a date that the file skips
    order = np.random.default_rng(1).permutation(np.flatnonzero(kept))
    path = dated_file(tmp_path / "data.csv", [written(dates[k]) for k in order], y[order],
                      header="when,value")
    result = run("forecast", path, "-h", 4, "-p", 1, "--method", "mle", "--json")
    assert result.status == 0 and result.err == "", result.err
    document = json.loads(result.out)
    gapped = pd.Series(np.where(kept, y, np.nan), index=dates)
    expected = vornake.fit(gapped, 1, 0, "mle").forecast_frame(4)
    future = pd.date_range(dates[-1], periods=5, freq=freq)[1:]
    labels = [str(d.isoformat(sep=" ")) if freq == "h" else d.date().isoformat() for d in future]
    assert document["frequency"] == name
    assert [f["date"] for f in document["forecasts"]] == labels
    assert [f["mean"] for f in document["forecasts"]] == expected["mean"].tolist()


def test_a_file_without_dates_gets_step_numbers(run, tmp_path):
    y = seasonal_series(80)
    path = write(tmp_path / "series.txt", lines(y))
    result = run("forecast", path, "-h", 5, "-p", 2, "-q", 0, "--method", "ols")
    assert result.status == 0 and result.err == "", result.err
    head, rows = csv_rows(result.out)
    expected = vornake.fit(y, 2, 0, "ols").forecast_frame(5)
    assert head == "step,mean,lower,upper"
    assert rows == frame_rows(expected, ["1", "2", "3", "4", "5"])
    document = json.loads(run("forecast", path, "-h", 5, "-p", 2, "--method", "ols",
                              "--json").out)
    assert document["frequency"] is None
    assert [f["step"] for f in document["forecasts"]] == [1, 2, 3, 4, 5]
    # A column of numbers is no column of dates: two columns need --column.
    two = write(tmp_path / "two.csv", "year,value\n" + "".join(
        f"{1900 + k},{float(v)!r}\n" for k, v in enumerate(y)))
    assert "choose one with --column" in run("forecast", two, "-h", 2, "-p", 1).error_line()
    # ... and --date names it.
    years = json.loads(run("forecast", two, "-h", 2, "-p", 1, "--date", "year", "--json").out)
    assert [f["date"] for f in years["forecasts"]] == ["1980-01-01", "1981-01-01"]


def one_line_warnings(call):
    """The lines the command line writes for the warnings that `call` raises: each once, in
    one line, after the command's name."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    texts = dict.fromkeys(" ".join(str(w.message).split()) for w in caught)
    assert texts, "the case must warn"
    return list(texts)


def test_warnings_are_one_line_each(run, tmp_path, monthly):
    """Python's warnings come out as the command's own lines, not with Python's file and
    line of code: a model too large for the series, a chosen fit whose scale is zero."""
    short = seasonal_series(20)
    path = write(tmp_path / "short.txt", lines(short))
    expected = one_line_warnings(lambda: vornake.fit(short, 5, 0, "mle"))
    result = run("forecast", path, "-h", 3, "-p", 5, "--method", "mle")
    assert result.status == 0 and len(result.out.splitlines()) == 4
    assert result.err.splitlines() == [f"vornake forecast: warning: {t}" for t in expected]

    # Counts that are zero almost half of the time: the chosen robust fit's scale is zero.
    rng = np.random.default_rng(11)
    counts = np.where(rng.random(120) < 0.45, 0.0, rng.poisson(3.0, 120)).astype(float)
    path = write(tmp_path / "counts.txt", lines(counts))
    expected = one_line_warnings(lambda: vornake.select_order(counts, 1, 1, d=0))
    result = run("select", path, "--max-p", 1, "--max-q", 1, "--d", 0)
    assert result.status == 0 and "Chosen: " in result.out
    assert result.err.splitlines() == [f"vornake select: warning: {t}" for t in expected]


def test_an_unusable_forecast_exits_with_status_1(run, tmp_path):
    """Counts that are zero more often than not: the robust scale is zero."""
    path = write(tmp_path / "counts.txt", lines(zero_inflated()))
    result = run("forecast", path, "-h", 3, "-p", 1, "--method", "mm")
    assert result.status == 1 and result.out == ""
    assert result.err.count("\n") == 1 and "Traceback" not in result.err
    assert result.err.startswith("vornake forecast: error: the mm fit of ARMA(1, 0) is "
                                 "unusable: ")


# Each case: the file's content (None: the monthly file), the options, the error line.
FORECAST_ERRORS = {
    "horizon 0": (None, ["-h", 0], r"argument -h/--horizon: expected a positive integer, "
                                   r"got '0'"),
    "horizon a word": (None, ["-h", "ten"], r"argument -h/--horizon: expected a positive "
                                            r"integer, got 'ten'"),
    "horizon too long": (None, ["-h", 10**7 + 1], r"-h/--horizon: .* above the largest that "
                                                  r"can be taken, 10000000"),
    "no horizon": (None, [], r"the following arguments are required: -h/--horizon"),
    "unknown date column": (None, ["-h", 2, "--date", "day"],
                            r"sales\.csv has no column named 'day'; it has 2 columns "
                            r"\(month, sales\)"),
    "date column is the series": (None, ["-h", 2, "--date", "sales", "--column", "sales"],
                                  r"--column and --date both name column 'sales'"),
    "unparseable dates": ("month,sales\n2020-01,1\n2020-02,2\nFebruar,3\n", ["-h", 2, "--date",
                                                                             "month"],
                          r"line 4: 'Februar' in column 'month' is not a date"),
    "values in the date column": (None, ["-h", 2, "--date", "sales", "--column", "month"],
                                  r"line 2: '[0-9.]+' in column 'sales' is not a date"),
    "a row without a date": ("month,sales\n2020-01,1\n,2\n2020-03,3\n", ["-h", 2, "--date", "0"],
                             r"line 3: no date in column 'month'"),
    "a date twice": ("month,sales\n2020-03,1\n2020-01,2\n2020-02,3\n2020-01,4\n", ["-h", 2],
                     r"lines 3 and 5: the date '2020-01' of column 'month' is given twice"),
    "no regular frequency": ("t,y\n2020-01-01 10:13,1\n2020-01-02 10:00,2\n2020-01-05 11:07,3\n",
                             ["-h", 2], r"the dates in column 't' of .*: at their frequency "
                                        r"\(by the minute, min\) they leave 5812 gaps"),
    "gap refused": ("m,y\n2020-01,1\n2020-02,2\n2020-04,3\n2020-05,4\n",
                    ["-h", 2, "--refuse-missing"], r"skip 2020-03-01 at their frequency "
                                                   r"\(monthly, MS\) \(--refuse-missing\)"),
    "alpha 1": (None, ["-h", 2, "--alpha", 1], r"argument --alpha: expected a number between 0 "
                                              r"and 1"),
    "boxcox word": (None, ["-h", 2, "--boxcox", "log"], r"argument --boxcox: expected a number "
                                                       r"\(e.g. 0 for the log\) or auto"),
    "--auto with orders": (None, ["-h", 2, "--auto", "-p", 1], r"--auto chooses the orders"),
    "search option with orders": (None, ["-h", 2, "-q", 1, "--criterion", "aic"],
                                  r"--criterion is an option of the order search"),
    "--d auto with orders": (None, ["-h", 2, "-p", 1, "--d", "auto"],
                             r"--d auto chooses the differences"),
    "period with orders": (None, ["-h", 2, "-p", 1, "--seasonal", 12],
                           r"with -p and -q give the seasonal part P,D,Q,s"),
    "seasonal part in the search": (None, ["-h", 2, "--seasonal", "0,1,1,12"],
                                    r"takes the period alone \(e.g. --seasonal 12\)"),
    "--fixed in the search": (None, ["-h", 2, "--fixed", "mu=1"],
                              r"--fixed holds parameters of a given model"),
    "negative Box-Cox data": ("month,sales\n" + "".join(
        f"2020-{k + 1:02d},{(-1) ** k * (k + 1)}\n" for k in range(12)),
        ["-h", 2, "-p", 1, "--boxcox", 0], r"boxcox"),
    "bound too large": (None, ["-h", 2, "--max-p", 90], r"max_p"),
}


@pytest.mark.parametrize("content, options, message", FORECAST_ERRORS.values(),
                         ids=FORECAST_ERRORS.keys())
def test_forecast_errors_are_one_line_and_status_2(run, tmp_path, monthly, content, options,
                                                   message):
    y, dates = monthly
    path = tmp_path / "sales.csv"
    if content is None:
        dated_file(path, [f"{d:%Y-%m}" for d in dates], y)
    else:
        write(path, content)
    line = run("forecast", path, *options).error_line()
    assert line.startswith("vornake forecast: error: ")
    assert re.search(message, line), line


def test_forecast_help_takes_h_for_the_horizon(run):
    result = run("forecast", "--help")
    assert result.status == 0 and result.err == ""
    entries = help_entries(result.out)
    for option in ["-h", "--horizon", "-p", "-q", "--auto", "--method", "--alpha", "--d",
                   "--seasonal", "--trend", "--boxcox", "--fixed", "--max-p", "--criterion",
                   "--D", "--column", "--date", "--decimal", "--thousands"]:
        entry = " ".join(entries[option].split())
        assert len(entry) > 40 and "e.g." in entry, entry
    assert result.out.split("examples:")[1].count("vornake forecast ") >= 3
    assert "forecast" in run("--help").out


# ---------------------------------------------------------------- select


# Each case: the options of select, the keywords of select_order.
SELECT_DEFAULTS = {
    "defaults": ([], {}),
    "Guerrero's lambda": (["--boxcox", "auto"], dict(boxcox="auto")),
    "log": (["--boxcox", "0", "--trend", "n"], dict(boxcox=0.0, trend="n")),
    "no season": (["--seasonal", "1"], dict(seasonal=1)),
    "bounds and differences given": (["--max-p", "2", "--max-q", "1", "--d", "1", "--D", "0"],
                                     dict(max_p=2, max_q=1, d=1, D=0)),
}


@pytest.mark.parametrize("options, keywords", SELECT_DEFAULTS.values(),
                         ids=SELECT_DEFAULTS.keys())
def test_select_defaults_are_those_of_select_order(run, tmp_path, monthly, options, keywords):
    """d and D chosen, the bounds fitted, the season read from the file's dates."""
    y, dates = monthly
    path = dated_file(tmp_path / "sales.csv", [f"{d:%Y-%m}" for d in dates], y)
    result = run("select", path, *options, "--json")
    assert result.status == 0, result.err
    # The chosen fit may warn (standard errors at a boundary): each warning is one line.
    assert all(line.startswith("vornake select: warning: ") for line in
               result.err.splitlines()), result.err
    document = json.loads(result.out)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = vornake.select_order(pd.Series(y, index=dates), **keywords)
    assert (document["order"], document["seasonal_order"], document["bounds"]) == \
        (list(expected.order), list(expected.seasonal_order), list(expected.bounds))
    assert (document["trend"], document["boxcox"]) == (expected.trend, expected.boxcox)
    assert [row["criterion"] for row in document["candidates"]] == \
        expected.table["criterion"].tolist()


def test_select_without_dates_searches_no_season(run, tmp_path, monthly):
    y, _ = monthly
    document = json.loads(run("select", write(tmp_path / "y.txt", lines(y)), "--json").out)
    expected = vornake.select_order(y)
    assert document["seasonal_order"] == [0, 0, 0, 0] == list(expected.seasonal_order)
    assert document["order"] == list(expected.order)
