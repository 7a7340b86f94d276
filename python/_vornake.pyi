"""Python bindings for the vornake library."""

from typing import ClassVar

import numpy as np
import numpy.typing as npt

# Anything that converts to a float64 vector: a 1-D array, a one-column 2-D array, a list.
_Vector = npt.ArrayLike

# What the records pickle as: their members in declaration order (a fit's model as the object).
_ParamsState = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], float]
_ResultState = tuple[estimation_method, bool, float, str]
_ModelState = tuple[npt.NDArray[np.float64], int, int, int, int, int, float, float]
_FitState = tuple[
    arma_model, arma_params, estimation_result, arma_params | None, estimation_result | None
]

class arma_params:
    phi: npt.NDArray[np.float64]
    theta: npt.NDArray[np.float64]
    mu: float
    def __init__(self, phi: _Vector, theta: _Vector, mu: float) -> None: ...
    def __getstate__(self) -> _ParamsState: ...
    def __setstate__(self, state: _ParamsState, /) -> None: ...

class estimation_method:
    hannan_rissanen: ClassVar[estimation_method]
    ols: ClassVar[estimation_method]
    mle: ClassVar[estimation_method]
    ftau: ClassVar[estimation_method]
    s: ClassVar[estimation_method]
    bs: ClassVar[estimation_method]
    mm: ClassVar[estimation_method]
    bmm: ClassVar[estimation_method]
    __members__: ClassVar[dict[str, estimation_method]]
    def __init__(self, value: int) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class estimation_result:
    method: estimation_method
    convergence: bool
    final_cost: float
    report: str
    def __init__(self) -> None: ...
    def __getstate__(self) -> _ResultState: ...
    def __setstate__(self, state: _ResultState, /) -> None: ...

class arma_model:
    y: npt.NDArray[np.float64]
    p: int
    q: int
    n: int
    r: int
    num_params: int
    sigma: float
    mu: float
    def __init__(self, y: _Vector, p: int, q: int) -> None: ...
    def __getstate__(self) -> _ModelState: ...
    def __setstate__(self, state: _ModelState, /) -> None: ...

# Fits come from the estimator functions (and from pickles and copies): no constructor.
class arma_fit:
    @property
    def model(self) -> arma_model: ...
    @property
    def params(self) -> arma_params: ...
    @property
    def result(self) -> estimation_result: ...
    @property
    def initial_params(self) -> arma_params | None: ...
    @property
    def initial_result(self) -> estimation_result | None: ...
    def __getstate__(self) -> _FitState: ...
    def __setstate__(self, state: _FitState, /) -> None: ...

def ols(model: arma_model) -> arma_fit: ...
def mle(model: arma_model) -> arma_fit: ...
def simulate(
    phi: _Vector = ...,
    theta: _Vector = ...,
    mu: float = 0.0,
    n: int = 100,
    e: _Vector = ...,
    burn_in: int = 100,
    seed: int = 0,
) -> npt.NDArray[np.float64]: ...
