"""The constants that every layer of the package reads: the estimators by name and the version."""

import _vornake

# The estimator functions by name: the classical ones, then the robust ones.
ESTIMATORS: tuple[str, ...] = ("ols", "mle", "s", "mm", "ftau", "bip_mm")

# The version the compiled module was built with, so also right for a module imported from a
# build tree.
__version__: str = _vornake.__version__
