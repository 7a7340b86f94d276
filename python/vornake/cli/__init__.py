"""The command line: fit an ARMA model to a series in a file, choose its orders,
forecast it, write an HTML report of it, or simulate one.

    python -m vornake fit FILE -p P -q Q [--method NAME] [--column NAME_OR_INDEX] [--json]
                          [--decimal ,] [--thousands SEP]
    python -m vornake select FILE [--max-p P] [--max-q Q] [--method NAME] [--criterion bic]
                             [--d D] [--seasonal S] [--boxcox LAMBDA|auto] [--date COL] [--json]
    python -m vornake forecast FILE -h H [-p P -q Q [--d D] [--seasonal P,D,Q,s] | --auto]
                               [--method NAME] [--alpha A] [--boxcox LAMBDA|auto] [--json]
    python -m vornake report FILE [--column NAME] [--method NAME] [--horizon H] [-o FILE]
    python -m vornake simulate --phi ... --theta ... --mu MU -n N --seed S [--burn-in B] [-o FILE]

Every mistake a user can make (a missing or unreadable file, a value that is not a number or
is written with a decimal comma or thousands separators the options do not announce, an empty
column, a series too short for the orders, an order that is not a non-negative integer,
coefficients outside the stationary or invertible region) ends the program with one line on
standard error and exit status 2. A fit that ran but is unusable (its log-likelihood not
finite, its scale zero) ends it with one line on standard error and exit status 1, never with
a table of NaN and infinities.

The package: ``files`` reads the series and the regressors, ``dates`` reads a column of dates
and finds its frequency, ``serialise`` writes the results, ``commands`` runs fit, select,
forecast, report and simulate, and ``parser`` holds the parser and ``main``.
"""

from .files import (
    DEFAULT_READING as DEFAULT_READING,
    MISSING_TEXTS as MISSING_TEXTS,
    READINGS as READINGS,
    Reading as Reading,
    THOUSANDS_NAMES as THOUSANDS_NAMES,
    UserError as UserError,
    parse_number as parse_number,
    read_dated_series as read_dated_series,
    read_exog as read_exog,
    read_series as read_series,
)
from .serialise import (
    arima_to_json as arima_to_json,
    fit_to_json as fit_to_json,
    write_forecast as write_forecast,
)
from .commands import (
    UnusableFit as UnusableFit,
    run_fit as run_fit,
    run_forecast as run_forecast,
    run_report as run_report,
    run_select as run_select,
    run_simulate as run_simulate,
    verdict as verdict,
)
from .parser import (
    DEFAULT_METHOD as DEFAULT_METHOD,
    FAILED as FAILED,
    FIT_EXAMPLES as FIT_EXAMPLES,
    FORECAST_EXAMPLES as FORECAST_EXAMPLES,
    REPORT_EXAMPLES as REPORT_EXAMPLES,
    INT32_MAX as INT32_MAX,
    INT32_MIN as INT32_MIN,
    SELECT_EXAMPLES as SELECT_EXAMPLES,
    SIMULATE_EXAMPLES as SIMULATE_EXAMPLES,
    USAGE_ERROR as USAGE_ERROR,
    boxcox_value as boxcox_value,
    build_parser as build_parser,
    coefficients as coefficients,
    differences as differences,
    exog_columns as exog_columns,
    finite_boxcox as finite_boxcox,
    finite_float as finite_float,
    horizon as horizon,
    fixed_values as fixed_values,
    main as main,
    non_negative_int as non_negative_int,
    seasonal_order as seasonal_order,
    seed as seed,
    thousands_separator as thousands_separator,
)
