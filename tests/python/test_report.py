"""vornake report and vornake.report.html_report: the page's structure read back by an HTML
parser (its sections, pictures inside it as data URIs, its tables and their numbers against
the results they come from, nothing from a network), the errors of the command, and one
rendering by a headless Chromium where the machine has one."""

import base64
import html.parser
import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from r_datasets import series
from test_cli import run  # noqa: F401  (the fixture that runs the command line)
from vornake import report

PNG = b"\x89PNG\r\n\x1a\n"
# Where the spikes of the test file stand, and how much they multiply the value.
SPIKES = {"1955-03": 2.0, "1958-08": 0.5}


class Page(html.parser.HTMLParser):
    """The parts of a page the tests read: the ids of its sections with their headings, every
    tag's attributes, its images, and each table as its caption, headings and rows of cell
    texts, with the section it stands in."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.sections, self.tags, self.images, self.tables = {}, [], [], []
        self._section, self._cell, self._table, self._caption, self._heading = \
            None, None, None, None, False
        self.text_outside_uris = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if tag == "section":
            self._section = attrs.get("id")
            self.sections[self._section] = None
        elif tag == "h2":
            self._heading = True
        elif tag == "img":
            self.images.append((self._section, attrs))
        elif tag == "table":
            self._table = {"section": self._section, "class": attrs.get("class"),
                           "caption": "", "head": [], "rows": []}
        elif tag == "caption":
            self._caption = []
        elif tag == "tr" and self._table is not None:
            self._table["rows"].append([])
        elif tag in ("td", "th"):
            self._cell = []

    def handle_endtag(self, tag):
        if tag == "h2":
            self._heading = False
        elif tag == "caption":
            self._table["caption"] = "".join(self._caption)
            self._caption = None
        elif tag in ("td", "th") and self._cell is not None:
            self._table["rows"][-1].append("".join(self._cell).strip())
            self._cell = None
        elif tag == "table":
            table = self._table
            table["head"], table["rows"] = table["rows"][0], table["rows"][1:]
            self.tables.append(table)
            self._table = None
        elif tag == "section":
            self._section = None

    def handle_data(self, data):
        self.text_outside_uris.append(data)
        if self._heading:
            self.sections[self._section] = (self.sections[self._section] or "") + data
        if self._cell is not None:
            self._cell.append(data)
        elif self._caption is not None:
            self._caption.append(data)

    def table(self, css_class):
        found = [t for t in self.tables if t["class"] == css_class]
        assert len(found) == 1, (css_class, [t["class"] for t in self.tables])
        return found[0]


@pytest.fixture(scope="module")
def passengers_file(tmp_path_factory):
    """AirPassengers as 'month,passengers' with two spikes, a gap and a column of noise."""
    values = series("AirPassengers")
    path = tmp_path_factory.mktemp("report") / "air.csv"
    lines = ["month,noise,passengers"]
    for k, (period, value) in enumerate(values.items()):
        month = period.strftime("%Y-%m")
        value = value * SPIKES.get(month, 1.0)
        text = "NA" if month == "1952-06" else repr(float(value))
        lines.append(f"{month},{(-1) ** k * 0.5},{text}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def passengers_page(passengers_file, tmp_path_factory):
    out = tmp_path_factory.mktemp("page") / "air.html"
    done = subprocess.run([sys.executable, "-m", "vornake", "report", str(passengers_file),
                           "--column", "passengers", "--boxcox", "0", "--horizon", "18",
                           "-o", str(out)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and done.stdout == "" and done.stderr == "", done.stderr
    return out


def number(text):
    return float(text)


def test_the_page_holds_its_sections_pictures_and_tables(passengers_page, passengers_file):
    text = passengers_page.read_text(encoding="utf-8")
    page = Page(text)
    assert list(page.sections) == [key for key, _ in report.SECTIONS]
    assert all(heading for heading in page.sections.values())
    # The pictures are inside the page: PNG data, one of the series, the forecasts and the
    # diagnostics.
    assert [section for section, _ in page.images] == ["series", "forecast", "diagnostics"]
    for _, attrs in page.images:
        prefix = "data:image/png;base64,"
        assert attrs["src"].startswith(prefix) and attrs.get("alt")
        assert base64.b64decode(attrs["src"][len(prefix):], validate=True).startswith(PNG)
    # Nothing comes from elsewhere: no scripts, style sheets or frames, no link out of the
    # page, no address of a network in its text.
    assert not [tag for tag, _ in page.tags if tag in ("script", "link", "iframe", "object")]
    for tag, attrs in page.tags:
        for name in ("src", "href"):
            if name in attrs:
                assert attrs[name].startswith(("data:", "#")), (tag, attrs)
    outside = "".join(page.text_outside_uris)
    assert "http:" not in outside and "https:" not in outside and "//" not in outside

    # The results the page reports: the command's model, refitted here.
    y = pd.read_csv(passengers_file, parse_dates=["month"]).set_index("month")["passengers"]
    y.index = pd.DatetimeIndex(y.index, freq="MS")
    chosen = vk.select_order(y, method="bip_mm", boxcox=0.0)
    results = chosen.results

    coefficients = page.table("coefficients")
    assert coefficients["section"] == "model"
    assert coefficients["head"][:3] == ["parameter", "coef", "std err"]
    assert [row[0] for row in coefficients["rows"]] == results.param_names
    np.testing.assert_allclose([number(row[1]) for row in coefficients["rows"]],
                               results.params, atol=6e-5)
    candidates = page.table("candidates")
    assert len(candidates["rows"]) == min(len(chosen.table), report.CANDIDATES_SHOWN)
    assert [row[-1] for row in candidates["rows"]].count("yes") == 1

    forecasts = page.table("forecasts")
    assert forecasts["section"] == "forecast"
    frame = results.forecast_frame(18)
    assert [row[0] for row in forecasts["rows"]] == \
        [f"{d:%Y-%m-%d}" for d in frame.index]
    assert forecasts["rows"][0][0] == "1961-01-01"
    table = np.array([[number(x) for x in row[1:]] for row in forecasts["rows"]])
    np.testing.assert_allclose(table, frame[["mean", "lower", "upper"]], rtol=1e-6, atol=6e-5)

    outliers = page.table("outliers")
    assert outliers["section"] == "series"
    at = {row[0][:7]: row for row in outliers["rows"]}
    assert set(SPIKES) <= set(at)
    cleaned = results.cleaned
    for month, factor in SPIKES.items():
        row = at[month]
        assert row[1] == "AO"
        when = pd.Timestamp(month + "-01")
        assert number(row[2]) == pytest.approx(y[when], abs=1e-4)
        assert number(row[3]) == pytest.approx(cleaned[when], abs=1e-4)
        # The cleaned value is the series' own level: the spike is gone from it.
        assert abs(np.log(number(row[3]) / number(row[2]))) > 0.5 * abs(np.log(factor))

    box = page.table("ljung-box")
    assert box["section"] == "diagnostics"
    expected = results.ljung_box()
    assert [int(row[0]) for row in box["rows"]] == list(expected.index)
    np.testing.assert_allclose([number(row[2]) for row in box["rows"]], expected.lb_pvalue,
                               atol=6e-5)


def test_a_series_without_dates_and_given_options(run, tmp_path):  # noqa: F811
    y = vk.simulate(phi=[0.6], mu=10.0, n=160, seed=6)
    y[[40, 41]] += [9.0, -9.0]
    path = tmp_path / "series.txt"
    path.write_text("".join(f"{v!r}\n" for v in y.tolist()), encoding="utf-8")
    result = run("report", path, "--method", "mle", "--alpha", "0.2", "--d", "0",
                 "--max-q", "0")
    assert result.status == 0 and result.err == "", result.err
    page = Page(result.out)
    forecasts = page.table("forecasts")
    # No dates: the forecasts stand at the positions after the series, 12 of them.
    assert [row[0] for row in forecasts["rows"]] == [str(k) for k in range(160, 172)]
    assert "80%" in forecasts["caption"]
    chosen = vk.select_order(y, method="mle", d=0, max_q=0)
    assert [row[0] for row in page.table("coefficients")["rows"]] == chosen.results.param_names
    assert {row[0] for row in page.table("outliers")["rows"]} >= {"40"}


REPORT_ERRORS = {
    "missing file": ("absent.csv", [], r"absent\.csv"),
    "column name": (None, ["--column", "sales"], r"sales"),
    "column index": (None, ["--column", "7"], r"7"),
    "several columns": (None, [], r"--column"),
    "horizon": (None, ["--column", "passengers", "--horizon", "0"], r"--horizon"),
    "alpha": (None, ["--column", "passengers", "--alpha", "1"], r"--alpha"),
    "seasonal part": (None, ["--column", "passengers", "--seasonal", "0,1,1,12"],
                      r"--seasonal"),
}


@pytest.mark.parametrize("name, options, message", REPORT_ERRORS.values(),
                         ids=REPORT_ERRORS.keys())
def test_errors_are_one_line_and_write_no_page(run, passengers_file, tmp_path,  # noqa: F811
                                               name, options, message):
    import re

    path = passengers_file if name is None else tmp_path / name
    out = tmp_path / "page.html"
    line = run("report", path, *options, "-o", out).error_line()
    assert line.startswith("vornake report: error: ")
    assert re.search(message, line), line
    assert not out.exists()


def test_an_unwritable_output_is_an_error(run, passengers_file, tmp_path):  # noqa: F811
    line = run("report", passengers_file, "--column", "passengers", "--max-p", "1",
               "--max-q", "0", "-o", tmp_path / "no" / "page.html").error_line()
    assert "cannot write" in line


def test_a_model_without_coefficients_says_so_in_place_of_an_empty_table():
    y = np.cumsum(vk.simulate(phi=[0.3], n=120, seed=4)) + 50.0
    res = vk.fit(y, 0, 0, "mle", d=1, trend="n")  # nothing to estimate: no warning either
    assert res.warning is None and res.bse.size == 0
    page = report.html_report(res)
    tables = {table["class"] for table in Page(page).tables}
    assert "coefficients" not in tables and "facts" in tables
    assert "no estimated coefficients" in page


def test_html_report_checks_its_arguments():
    res = vk.fit(vk.simulate(phi=[0.5], n=100, seed=2), 1, 0, "mle")
    for arguments, match in [({"steps": 0}, "steps"), ({"steps": 2.5}, "steps"),
                             ({"alpha": 0.0}, "alpha")]:
        with pytest.raises(ValueError, match=match):
            report.html_report(res, **arguments)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs Chromium")
def test_chromium_renders_the_page(passengers_page, tmp_path):
    """A headless browser draws the page: the screenshot is the page's width, and it is no
    blank page (the pictures and tables give it many shades)."""
    shot = tmp_path / "page.png"
    # The browser is no part of the library: it runs without the sanitizers that a sanitized
    # test run preloads into every process (under them it does not finish).
    environment = {name: value for name, value in os.environ.items()
                   if name != "LD_PRELOAD" and not name.startswith(("ASAN_", "UBSAN_", "LSAN_"))}
    done = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                           f"--screenshot={shot}", "--window-size=1200,3000",
                           passengers_page.as_uri()], capture_output=True, text=True,
                          timeout=120, env=environment)
    assert done.returncode == 0, done.stderr
    from matplotlib.image import imread

    pixels = imread(shot)
    assert pixels.shape[:2] == (3000, 1200)
    grey = pixels[..., :3].mean(axis=2)
    assert grey.std() > 0.05
    assert len(np.unique(np.round(grey, 2))) > 20
