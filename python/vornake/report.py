"""A fit as one self-contained HTML page: the series with its outliers and cleaned values, the
model and its coefficients, the forecasts with their interval band, and the residual
diagnostics.

    page = vornake.report.html_report(vornake.fit(y, 1, 1))
    open("report.html", "w", encoding="utf-8").write(page)

The page needs nothing beyond itself: the pictures are PNG images drawn by matplotlib's Agg
renderer and written into the page as base64 ``data:`` URIs, the style sheet is inline, and
there is no script and no reference to anything on a network. ``vornake report FILE`` makes it
from a file, with the model that ``vornake select`` would choose.
"""

from __future__ import annotations

import base64
import html
import io
import math
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

from ._constants import __version__

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from ._arma_results import arma_results
    from .selection import order_selection

# The sections of the page, by their id and heading, in their order.
SECTIONS: tuple[tuple[str, str], ...] = (
    ("series", "The series, its outliers and its cleaned values"),
    ("model", "The model"),
    ("forecast", "The forecasts"),
    ("diagnostics", "Residual diagnostics"),
)

# The candidates of an order search listed on the page, best first.
CANDIDATES_SHOWN = 10

_STYLE = """
body { font-family: sans-serif; color: #222; margin: 2em auto; max-width: 1150px;
       line-height: 1.4; padding: 0 1em; }
h1 { font-size: 1.6em; border-bottom: 2px solid #444; padding-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #bbb; }
nav a { margin-right: 1.2em; color: #1f4e8c; }
figure { margin: 1em 0; }
figure img { max-width: 100%; height: auto; border: 1px solid #ddd; }
figcaption { font-size: 0.9em; color: #555; }
table { border-collapse: collapse; margin: 0.8em 0; font-size: 0.92em; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.3em; white-space: nowrap; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }
th { background: #f2f2f2; }
td.text, th.text { text-align: left; }
p.note { font-size: 0.9em; color: #555; }
footer { margin-top: 3em; font-size: 0.85em; color: #777; }
"""


def figure_uri(figure: Figure) -> str:
    """The figure as a ``data:image/png;base64,...`` URI, drawn by matplotlib's Agg renderer
    (whatever backend pyplot is set to), without the PNG's text chunk naming the software."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(figure)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=96, metadata={"Software": None})
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def label_text(label: Any) -> str:
    """An index label as the page writes it: a date at midnight as its day (2020-01-31),
    other times in ISO 8601, periods as pandas writes them, anything else by ``str``."""
    if isinstance(label, pd.Timestamp):
        return str(label.strftime("%Y-%m-%d") if label == label.normalize()
                   else label.isoformat())
    return str(label)


def _number(value: Any, digits: int = 4) -> str:
    """A number with `digits` significant digits past the point, 'nan' for NaN."""
    if isinstance(value, (bool, np.bool_)):
        return str(value)
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    x = float(value)
    if math.isnan(x):
        return "nan"
    if x != 0 and (abs(x) >= 1e7 or abs(x) < 1e-4):
        return f"{x:.{digits}e}"
    return f"{x:.{digits}f}"


def html_table(headings: Sequence[str], rows: Sequence[Sequence[Any]], caption: str = "",
               css_class: str = "", text_columns: int = 1) -> str:
    """An HTML table: the headings, then one row per entry, numbers formatted by ``_number``
    and every text escaped; the first ``text_columns`` columns are left-aligned labels."""
    e = html.escape
    out = [f'<table class="{e(css_class)}">' if css_class else "<table>"]
    if caption:
        out.append(f"<caption>{e(caption)}</caption>")
    out.append("<thead><tr>" + "".join(
        f'<th class="text">{e(h)}</th>' if k < text_columns else f"<th>{e(h)}</th>"
        for k, h in enumerate(headings)) + "</tr></thead>")
    out.append("<tbody>")
    for row in rows:
        cells = []
        for k, value in enumerate(row):
            text = value if isinstance(value, str) else _number(value)
            cells.append(f'<td class="text">{e(text)}</td>' if k < text_columns
                         else f"<td>{e(text)}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def _figure_block(figure: Figure, alt: str, caption: str) -> str:
    e = html.escape
    return (f'<figure><img src="{figure_uri(figure)}" alt="{e(alt)}"/>'
            f"<figcaption>{e(caption)}</figcaption></figure>")


def _series_section(results: arma_results) -> list[str]:
    """The picture of the series with its outliers and cleaned values, and the table of the
    outliers: where, of which type, the value read, the cleaned value, the size and |t|."""
    figure = results.plot(steps=0)
    table = results.outliers()
    y = np.asarray(results._series_values(), dtype=np.float64)
    cleaned = np.asarray(results.cleaned, dtype=np.float64)
    out = [_figure_block(figure, "the series with its outliers marked and its cleaned values",
                         "The series (grey), its cleaned values (blue, where they differ) and "
                         "the outliers by type.")]
    count = len(table)
    kinds = ", ".join(f"{int((table.type == kind).sum())} {kind}"
                      for kind in ("AO", "IO", "LS", "TC") if (table.type == kind).any())
    out.append(f"<p>{len(y) - results.missing} observed values"
               + (f", {results.missing} missing" if results.missing else "")
               + f"; {count} outlier{'' if count == 1 else 's'} at |t| &gt; "
               + f"{results.critical_value:.2f}" + (f" ({html.escape(kinds)})" if kinds else "")
               + ". Additive outliers, level shifts and temporary changes are removed from the "
               + "cleaned series; innovation outliers belong to the process and stay."
               + (f" The sizes are on the scale of the Box-Cox transform (lambda "
                  f"{results.boxcox:g})." if results.boxcox is not None else "") + "</p>")
    if count:
        rows = [(label_text(label), kind, y[position], cleaned[position], size, tstat)
                for position, label, kind, size, tstat in zip(
                    table.position, table.label, table.type, table["size"], table.tstat)]
        out.append(html_table(("at", "type", "value", "cleaned", "size", "t"), rows,
                              "Outliers and cleaned values", "outliers", text_columns=2))
    return out


def _model_section(results: arma_results, selection: order_selection | None) -> list[str]:
    """The model chosen (with the best candidates of the search that chose it), the facts of
    the fit and the coefficient table of its summary."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        summary = results.summary()
    e = html.escape
    out = [f"<p>{e(results._model_text())} by {e(results.estimator or results.method)}"
           + (f", Box-Cox lambda {results.boxcox:g}" if results.boxcox is not None else "")
           + (f", chosen by {e(selection.criterion_label)} from {len(selection.table)} "
              f"candidates ({e(selection.search)} search)" if selection is not None else "")
           + ".</p>"]
    out.append(html_table(("", "value"), summary.info, "The fit", "facts"))
    headings = [heading for heading, _ in summary.columns]
    if summary.rows:
        out.append(html_table(["parameter", *headings], [(name, *values)
                                                         for name, values in summary.rows],
                              "Coefficients", "coefficients"))
    else:
        out.append('<p class="note">The model has no estimated coefficients: its forecasts '
                   "are those of the differencing alone.</p>")
    if summary.notes:
        out.append('<p class="note">' + "<br/>".join(e(note) for note in summary.notes)
                   + "</p>")
    if selection is not None:
        table = selection.table.head(CANDIDATES_SHOWN)
        seasonal = "P" in table.columns
        rows = []
        for _, row in table.iterrows():
            model = f"({row['p']}, {row['d']}, {row['q']})"
            if seasonal:
                model += f"({row['P']}, {row['D']}, {row['Q']})_{row['s']}"
            rows.append((model, row["criterion"], row["sigma2"],
                         "yes" if row["chosen"] else ""))
        out.append(html_table(("candidate", selection.criterion_label, "sigma2", "chosen"),
                              rows, f"The best candidates of the search (of "
                                    f"{len(selection.table)})", "candidates"))
    return out


def _forecast_section(results: arma_results, steps: int, alpha: float) -> list[str]:
    """The picture of the series with the forecasts and their interval band, and their
    table."""
    frame = results.forecast_frame(steps, alpha=alpha)
    level = f"{100 * (1 - alpha):g}%"
    out = [_figure_block(results.plot(steps, alpha), f"the forecasts with their {level} band",
                         f"The forecasts of the next {steps} values (red) with their {level} "
                         f"prediction interval (band).")]
    rows = [(label_text(label), mean, lower, upper) for label, mean, lower, upper in zip(
        frame.index, frame["mean"], frame["lower"], frame["upper"])]
    out.append(html_table(("at", "forecast", "lower", "upper"), rows,
                          f"Forecasts with {level} intervals", "forecasts"))
    if results.boxcox is not None:
        out.append('<p class="note">Under the Box-Cox transform the forecasts are medians and '
                   'the intervals the back-transformed ones.</p>')
    return out


def _diagnostics_section(results: arma_results) -> list[str]:
    """The four pictures of the standardised residuals and the Ljung-Box table."""
    out = [_figure_block(results.plot_diagnostics(),
                         "the standardised residuals, their histogram, Q-Q plot and "
                         "autocorrelations",
                         f"The {'robust' if results.robust else 'classical'} standardised "
                         f"residuals against time, their histogram, a normal Q-Q plot and their "
                         f"autocorrelations.")]
    box = results.ljung_box()
    rows = [(str(lag), stat, p) for lag, stat, p in zip(box.index, box.lb_stat, box.lb_pvalue)]
    out.append(html_table(("lag", "Q", "p-value"), rows, "Ljung-Box test of the residuals",
                          "ljung-box"))
    return out


def html_report(results: arma_results, title: str = "vornake report", source: str = "",
                selection: order_selection | None = None, steps: int | None = None,
                alpha: float = 0.05) -> str:
    """The page of a fit as one HTML document (a str), self-contained: sections ``series``
    (the series with its outliers marked, its cleaned values and the table of outliers),
    ``model`` (the model, the facts and the coefficients of ``summary()``, and with
    ``selection``, the ``order_selection`` that chose it, its best candidates), ``forecast``
    (``plot(steps, alpha)`` and the table of ``forecast_frame``) and ``diagnostics``
    (``plot_diagnostics()`` and ``ljung_box()``).

    ``title`` heads the page and ``source`` says under it where the series came from.
    ``steps`` is the horizon of the forecasts: by default two seasons of a seasonal model, 12
    steps otherwise. A model with regressors has no future values to forecast from: its
    forecast section says so. Needs matplotlib (``pip install vornake[plot]``)."""
    e = html.escape
    if steps is None:
        period = results.seasonal_order[3]
        steps = 2 * period if period >= 2 else 12
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 1:
        raise ValueError(f"steps must be a positive integer, got {steps!r}")
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    bodies = {
        "series": _series_section(results),
        "model": _model_section(results, selection),
        "forecast": (_forecast_section(results, int(steps), alpha) if not results.exog_names
                     else ["<p>The model has regressors: its forecasts need their future "
                           "values, which the page does not have.</p>"]),
        "diagnostics": _diagnostics_section(results),
    }
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8"/>',
           f"<title>{e(title)}</title>", f"<style>{_STYLE}</style>", "</head>", "<body>",
           f"<header><h1>{e(title)}</h1>"
           + (f"<p>{e(source)}</p>" if source else "") + "</header>",
           "<nav>" + "".join(f'<a href="#{key}">{e(heading)}</a>'
                             for key, heading in SECTIONS) + "</nav>"]
    for key, heading in SECTIONS:
        out.append(f'<section id="{key}"><h2>{e(heading)}</h2>')
        out.extend(bodies[key])
        out.append("</section>")
    out.append(f"<footer>Made by vornake {e(__version__)}.</footer>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"
