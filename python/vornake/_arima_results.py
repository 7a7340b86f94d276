"""The name under which the results of integrated and seasonal fits pickled before they became
the results of every fit (``arma_results``, vornake._arma_results): such pickles name the class
``vornake._arima_results.arima_results``, and load as the one class."""

from __future__ import annotations

from ._arma_results import arima_results as arima_results
