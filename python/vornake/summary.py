"""The results table of a fit as an object: it prints as text and shows as HTML in notebooks.

    table = vornake.fit(y, 1, 1).summary()
    print(table)             # the text table
    table.as_text()          # the same text
    table.as_html()          # HTML tables, as a notebook shows them (_repr_html_)
"""

from __future__ import annotations

import html
import textwrap
from collections.abc import Sequence

# The text table is this many characters wide.
WIDTH = 78


# The estimation methods as the tables name them.
_METHOD_NAMES = {"hannan_rissanen": "Hannan-Rissanen", "ols": "OLS", "mle": "MLE", "ftau": "FTAU",
                 "s": "S", "bs": "BS", "mm": "MM", "bmm": "BMM",
                 "fmm": "FMM"}


def method_label(estimator: str | None, method: str) -> str:
    """How a table names the fit: the method of its result, and for a fit of ``bip_mm`` the
    estimator with the branch it returned, "BIP-MM (MM branch)" or "BIP-MM (BMM branch)", or
    "BIP-MM (FMM step)" for the last step of a seasonal model."""
    name = _METHOD_NAMES.get(method, method.upper())
    if estimator == "bip_mm":
        return f"BIP-MM ({name} {'step' if method == 'fmm' else 'branch'})"
    return name


class arma_summary:
    """The results table of an ARMA fit, in the layout of statsmodels' summaries: a title,
    facts about the fit two to a line, one row per coefficient, and notes.

    ``print(summary)`` and ``str(summary)`` give the text, as does ``repr`` (so the table
    shows at the interactive prompt); ``as_text()`` returns it and ``as_html()`` gives it as
    HTML tables, which notebooks show through ``_repr_html_``.

    Parameters
    ----------
    title : str
        The heading, centred above the table.
    info : sequence of (str, str)
        Labels with their values, laid out two to a line (left, right).
    columns : sequence of (str, int)
        The heading and the text width of each column of the coefficient rows after the
        first, which holds the names.
    rows : sequence of (str, sequence of str)
        The name and the formatted values of each coefficient.
    notes : sequence of str
        Sentences printed under the table.
    """

    def __init__(
        self,
        title: str,
        info: Sequence[tuple[str, str]],
        columns: Sequence[tuple[str, int]],
        rows: Sequence[tuple[str, Sequence[str]]],
        notes: Sequence[str] = (),
    ) -> None:
        self.title = title
        self.info = [(str(label), str(value)) for label, value in info]
        self.columns = [(str(heading), int(width)) for heading, width in columns]
        self.rows = [(str(name), [str(v) for v in values]) for name, values in rows]
        self.notes = [str(note) for note in notes]

    # ------------------------------------------------------------ text

    def as_text(self) -> str:
        """The table as text, lines of 78 characters (longer only where a value needs it),
        without a newline at the end."""
        half = (WIDTH - 4) // 2  # 37: two columns of facts with four spaces between them
        name_width = WIDTH - sum(width for _, width in self.columns)

        def fact(label: str, value: str, width: int) -> str:
            # The label left, the value right-aligned in what is left of the half.
            return f"{label}{value:>{max(width - len(label), 0)}}" if label else " " * width

        lines = [self.title.center(WIDTH).rstrip(), "=" * WIDTH]
        for k in range(0, len(self.info), 2):
            left = fact(*self.info[k], half + 1)
            right = fact(*self.info[k + 1], half - 1) if k + 1 < len(self.info) else ""
            lines.append(f"{left}    {right}".rstrip())
        lines.append("=" * WIDTH)
        lines.append(f"{'':<{name_width}}"
                     + "".join(f"{heading:>{width}}" for heading, width in self.columns))
        lines.append("-" * WIDTH)
        for name, values in self.rows:
            lines.append((f"{name:<{name_width}}" + "".join(
                f"{value:>{width}}" for value, (_, width) in zip(values, self.columns))).rstrip())
        lines.append("=" * WIDTH)
        for note in self.notes:
            lines.extend(textwrap.wrap(note, WIDTH, subsequent_indent="    "))
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.as_text()

    def __repr__(self) -> str:
        return self.as_text()

    # ------------------------------------------------------------ HTML

    def as_html(self) -> str:
        """The table as HTML: one table of the facts (with the title as its caption), one of
        the coefficients, and the notes as a paragraph."""
        e = html.escape
        out = ['<table class="simpletable">', f"<caption>{e(self.title)}</caption>"]
        for k in range(0, len(self.info), 2):
            cells = "".join(f"<th>{e(label)}</th><td>{e(value)}</td>"
                            for label, value in self.info[k:k + 2])
            out.append(f"<tr>{cells}</tr>")
        out.append("</table>")
        out.append('<table class="simpletable">')
        out.append("<tr><td></td>" + "".join(f"<th>{e(heading)}</th>"
                                            for heading, _ in self.columns) + "</tr>")
        for name, values in self.rows:
            out.append(f"<tr><th>{e(name)}</th>"
                       + "".join(f"<td>{e(value)}</td>" for value in values) + "</tr>")
        out.append("</table>")
        if self.notes:
            out.append("<p>" + "<br/>".join(e(note) for note in self.notes) + "</p>")
        return "\n".join(out)

    def _repr_html_(self) -> str:
        return self.as_html()
