"""Python bindings for the vornake library."""

from typing import ClassVar

import numpy as np
import numpy.typing as npt

_Vector = npt.ArrayLike

class arma_params:
    phi: npt.NDArray[np.float64]
    theta: npt.NDArray[np.float64]
    mu: float
    def __init__(self, phi: _Vector, theta: _Vector, mu: float) -> None: ...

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

def ols(model: arma_model) -> arma_fit: ...
def mle(model: arma_model) -> arma_fit: ...
def ftau(model: arma_model) -> arma_fit: ...
def s(model: arma_model) -> arma_fit: ...
def mm(model: arma_model) -> arma_fit: ...
def bip_mm(model: arma_model) -> arma_fit: ...
def simulate(
    phi: _Vector = ...,
    theta: _Vector = ...,
    mu: float = 0.0,
    n: int = 100,
    e: _Vector = ...,
    burn_in: int = 100,
    seed: int = 0,
) -> npt.NDArray[np.float64]: ...
