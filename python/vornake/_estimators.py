"""The estimators and simulate of the compiled module, as the package exports them."""

from typing import Protocol as _Protocol

import numpy as _np
import numpy.typing as _npt

import _vornake
from _vornake import arma_fit, arma_model

from . import _checks


# The estimators and simulate of the compiled module, with their arguments checked first: a
# wrong type is reported by its name and the type it must have, without the input itself.
class _estimator_function(_Protocol):
    def __call__(self, model: arma_model) -> arma_fit: ...


def _checked(compiled: _estimator_function, name: str) -> _estimator_function:
    def estimator(model: arma_model) -> arma_fit:
        _checks.model(name, model, arma_model)
        return compiled(model)

    estimator.__name__ = estimator.__qualname__ = name
    estimator.__doc__ = _vornake.__dict__[name].__doc__
    return estimator


ols = _checked(_vornake.ols, "ols")
mle = _checked(_vornake.mle, "mle")
s = _checked(_vornake.s, "s")
mm = _checked(_vornake.mm, "mm")
ftau = _checked(_vornake.ftau, "ftau")
bip_mm = _checked(_vornake.bip_mm, "bip_mm")


def simulate(
    phi: _npt.ArrayLike = (),
    theta: _npt.ArrayLike = (),
    mu: float = 0.0,
    n: int = 100,
    e: _npt.ArrayLike = (),
    burn_in: int = 100,
    seed: int = 0,
) -> _npt.NDArray[_np.float64]:
    try:
        return _vornake.simulate(phi, theta, mu, n, e, burn_in, seed)
    except TypeError:
        pass
    # Only a wrong argument type gets here: say which.
    for name, value in (("phi", phi), ("theta", theta), ("e", e)):
        _checks.vector(name, value)
    _checks.real("mu", mu)
    for name, value in (("n", n), ("burn_in", burn_in), ("seed", seed)):
        _checks.integer(name, value)
    raise TypeError("simulate() takes vectors of numbers phi, theta and e, a number mu and "
                    "integers n, burn_in and seed")


simulate.__doc__ = _vornake.simulate.__doc__
