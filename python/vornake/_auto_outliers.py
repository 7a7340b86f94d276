"""Outliers found and refitted: ``vornake.fit(..., outliers="auto")``.

The procedure is that of Chen and Liu (1993), as R's ``tsoutliers::tso`` runs it, with the
library's outlier tests and the fit's own estimator, adding one effect at a time:

1. Fit the model (the user's regressors included) and run the outlier tests on the errors of
   the fit, u_t = y_t - x_t'beta - m_t, at its parameters (``_vornake.series_outliers``, the
   tests of the robust analysis: the integrated model's residual patterns, gaps filled by
   their predictions), for each type on its own, down to ``CANDIDATE_FRACTION`` of the
   critical value, at the fit's own scale (robust for a robust fit, Gaussian for ``ols`` and
   ``mle``, as ``outliers()`` takes it).
2. The strongest candidate whose |t| exceeds the critical value comes in as a regressor
   w xi_{t-s}: a pulse (AO), a step (LS), a decaying step 0.7^j (TC) or the psi weights of
   the fitted model (IO). Its type is settled by the joint fit: each type whose test proposed
   the position, and the one with the largest single statistic there, is fitted with the
   effects already in, by the same estimator, and the one of the largest joint t^2 less the
   penalty of its type (``TYPE_PENALTY``, those of the tests) is kept.
   When no candidate reaches the critical value, the strongest weaker level shift is tried
   all the same, in ``WEAK_TRIES`` rounds at most: a level shift biases phi towards a unit root,
   which hides it from the tests at the fit's own parameters (the Nile's of 1899 has |t| 2.2
   at an ARMA(1, 1) fit of the series, and 7.7 in the joint fit).
3. An effect whose joint |t| (its coefficient over its standard error in the fit) is below
   the critical value is dropped, the weakest first, one at a time with a refit after each. A
   type dropped at a position is not taken up there again (the types that lost to it there
   may be, at the parameters of a later fit).
4. Back to 1 until no candidate is left. Then each effect is tested again as the tests type
   a position, at the parameters of the joint fit with the others removed, and refitted as
   the type they name if that differs (``RETYPES`` passes, each followed by 3 and 1): the
   type an effect came in with was settled at the parameters of its time, a spike taken for
   a temporary change while a level shift still biased phi, say. At most ``MAX_ROUNDS``
   rounds in all.

A level shift is never put at the first or last observed value (there it is the mean, or a
pulse); at the last observed value every type is a pulse, so an effect there is an AO. No
effect is added whose differenced regressor would be zero or collinear with the other
regressors and the constant of the trend, and no level shift or temporary change beside
another effect, nor an effect beside one of them: a step up and a step down a value later
make a pulse, and such a pair would fit any spike (additive outliers may lie side by side, a
patch of wrong readings). The effects follow the user's regressors in ``params`` and
``exog_names``, by position, named by type and time (``"LS 1899"``, ``"AO 1948-03"``; the
position for a NumPy series), and forecasts carry them on (an LS at 1, an AO at 0, a TC
decayed, an IO by its psi weights) without future values for them.
"""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import _vornake

from . import _exog
from ._arma_results import arma_results
from .outliers import (
    DEFAULT_EFFECT_TYPES,
    EFFECT_TYPES,
    effect_label,
    outlier_effect,
    search_critical_value,
)

Array = npt.NDArray[np.float64]

#: Rounds of detection and refitting at most.
MAX_ROUNDS = 40
#: The tests propose candidates down to this fraction of the critical value; the joint fit
#: keeps those whose own |t| there reaches the critical value.
CANDIDATE_FRACTION = 0.5
#: What each type pays in t^2 when the joint fits choose the type at a position, as in the
#: tests (vornake/outliers.hpp): a wrong reading is the plainest explanation, the others claim
#: more structure. A robust fit needs it most: it rejects the residuals that a temporary change
#: leaves after a spike, so the spike's TC has as large a |t| as its AO.
TYPE_PENALTY = {"AO": 0.0, "IO": 4.0, "LS": 4.0, "TC": 8.0}
#: Rounds in which no candidate reaches the critical value and the strongest weaker level
#: shift is tried in the joint fit, at most.
WEAK_TRIES = 3
#: Passes that try each effect as each other type once the search has found all it will.
RETYPES = 2
# The residual, in scales of the fit, beyond which the rho of a robust fit is flat (rho_opt's
# 3; the FMM step's tuning moves it to 3.6, so 3 is on the safe side): an effect whose value
# keeps a residual beyond it is not identified by the joint fit.
REJECTED = 3.0

# The fit of vornake.fit for a design of regressors: (xreg or None, their names) -> results.
Estimate = Callable[[Array | None, list[str]], arma_results]


def check_arguments(outliers: Any, types: Any, critical: Any,
                    cov_type: str | None) -> tuple[bool, tuple[str, ...], float | None]:
    """Whether outliers are to be found and refitted, the types to look for and the critical
    value (None: the default for the series' length), or ValueError naming the argument."""
    if outliers is None:
        for name, value in (("types", types), ("critical", critical)):
            if value is not None:
                raise ValueError(f"{name} is an argument of the outlier search and goes with "
                                 f"outliers='auto', got {name}={value!r} without it")
        return False, DEFAULT_EFFECT_TYPES, None
    if not isinstance(outliers, str) or outliers != "auto":
        raise ValueError(f"outliers must be None (no search) or 'auto' (find additive outliers, "
                         f"level shifts and temporary changes and refit them as regressors), "
                         f"got {outliers!r}")
    if types is None:
        chosen: tuple[str, ...] = DEFAULT_EFFECT_TYPES
    else:
        listed = [types] if isinstance(types, str) else types
        try:
            listed = list(listed)
        except TypeError:
            raise ValueError(f"types must be a sequence of {', '.join(EFFECT_TYPES)}, got "
                             f"{types!r}") from None
        for kind in listed:
            if not isinstance(kind, str) or kind not in EFFECT_TYPES:
                raise ValueError(f"types may hold {', '.join(EFFECT_TYPES)}, got {kind!r}")
        if not listed:
            raise ValueError("types must name at least one of " + ", ".join(EFFECT_TYPES))
        chosen = tuple(kind for kind in EFFECT_TYPES if kind in listed)
    checked: float | None = None
    if critical is not None:
        if isinstance(critical, bool) or not isinstance(critical, numbers.Real) \
                or not math.isfinite(critical) or critical <= 0:
            raise ValueError(f"critical, the critical value of the outlier tests, must be a "
                             f"positive finite number, got {critical!r}")
        checked = float(critical)
    if cov_type == "robust":
        raise ValueError("cov_type 'robust' (the sandwich) covers ARMA models without "
                         "regressors; a fit with outliers='auto' refits the outliers as "
                         "regressors: use 'observed' (mle) or 'asymptotic'")
    return True, chosen, checked


# The columns of single_outlier_statistics by type.
_COLUMN = {"AO": 0, "IO": 1, "LS": 2, "TC": 3}


class _candidate(NamedTuple):
    position: int
    tstat: float  # the largest |t| of the tests that proposed it
    types: tuple[str, ...]  # the types to try there, the likeliest first


def _test_inputs(results: arma_results) -> tuple[Array, Any, float, Array] | None:
    """What the tests of a fit run on: the errors of the fit, the parameters of the
    (differenced) model, the scale and the differencing; None when there are no tests."""
    if not math.isfinite(results.sigma2):
        return None
    # The fit's own scale: the robust one of a robust fit, the Gaussian one of ols and mle,
    # as the tests of outliers() take them. The outliers not yet in the model inflate the
    # Gaussian one, which makes the first rounds cautious; the candidates go down to a
    # fraction of the critical value, and the joint fit has the last word.
    scale = math.sqrt(max(results.sigma2, 0.0))
    if not math.isfinite(scale) or scale <= 0:
        return None
    if not results.plain:
        # The errors u_t of the regression and the differenced model, with the differencing
        # on the AR side of the levels model (the analysis of the results does the same).
        y = results._errors()
        params = results._differenced_params
        delta = results._delta
    else:
        y = np.asarray(results.model.y, dtype=np.float64)
        params = results.raw.params
        delta = np.empty(0)
    if not (np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
            and math.isfinite(params.mu)):
        return None
    return y, params, scale, delta


def _tests(results: arma_results, types: Sequence[str], threshold: float) -> list[_candidate]:
    """The candidates that the tests find in the errors of the fit down to ``threshold``, at
    most one a position, the strongest first, each with the types to try there."""
    inputs = _test_inputs(results)
    if inputs is None:
        return []
    y, params, scale, delta = inputs
    # The tests of each type on its own propose positions, and the joint fit settles the
    # type: the types whose tests proposed the position are tried there, with the one of the
    # largest single statistic (no other outlier removed), the likeliest first. Neither the
    # single statistics nor any one test suffice: a run of level shifts alone takes a spike
    # for a pair of shifts up and down, and the single statistics of a level shift that biases
    # phi towards a unit root may favour a temporary change.
    strength: dict[int, float] = {}
    proposed: dict[int, set[str]] = {}
    for kind in types:
        for o in _vornake.series_outliers(y, params, scale, threshold, [kind], delta):
            s = int(o.position)
            strength[s] = max(strength.get(s, 0.0), abs(float(o.tstat)))
            proposed.setdefault(s, set()).add(kind)
    if not strength:
        return []
    _, single = _vornake.single_outlier_statistics(y, params, scale, delta)
    columns = [_COLUMN[kind] for kind in types]
    found = []
    for s, t in strength.items():
        row = np.abs(single[s, columns])
        if not np.any(np.isfinite(row)):
            continue
        likeliest = types[int(np.nanargmax(row))]
        order = sorted(set(proposed[s]) | {likeliest},
                       key=lambda kind: -np.nan_to_num(row[types.index(kind)], nan=-1.0))
        found.append(_candidate(s, t, tuple(order)))
    return sorted(found, key=lambda c: -c.tstat)


def _polynomials(results: arma_results) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """The AR side (differencing included) and the MA side of the fitted model, from the
    constant term on: the psi weights of an innovation outlier."""
    phi = np.asarray(results.raw.params.phi, dtype=np.float64)
    theta = np.asarray(results.raw.params.theta, dtype=np.float64)
    ar = np.concatenate([[1.0], -phi])
    if not results.plain and len(results._delta):
        ar = np.convolve(ar, np.concatenate([[1.0], results._delta]))
    return tuple(ar.tolist()), tuple(np.concatenate([[1.0], theta]).tolist())


class _search:
    """The state of one search: the effects in the model, those dropped, and the fits."""

    def __init__(self, estimate: Estimate, n: int, index: Any,
                 observed: npt.NDArray[np.bool_],
                 delta: Array, trend: str, reserved: Sequence[str], xreg: Array | None,
                 names: Sequence[str]) -> None:
        self.estimate = estimate
        self.n = n
        self.index = index
        observed_positions = np.flatnonzero(observed)
        self.first = int(observed_positions[0]) if observed_positions.size else 0
        self.last = int(observed_positions[-1]) if observed_positions.size else n - 1
        self.delta = delta
        self.trend = trend
        self.reserved = list(reserved)
        self.xreg = xreg if xreg is not None else np.empty((n, 0))
        self.names = list(names)
        self.effects: list[outlier_effect] = []
        self.dropped: set[tuple[str, int]] = set()

    def effect(self, kind: str, position: int, results: arma_results) -> outlier_effect:
        label = self.index[position] if self.index is not None else position
        name = f"{kind} {effect_label(self.index, position)}"
        if kind == "IO":
            ar, ma = _polynomials(results)
            return outlier_effect(kind, position, label, name, ar=ar, ma=ma)
        return outlier_effect(kind, position, label, name)

    def free(self, kind: str, position: int, again: bool = False) -> bool:
        """Whether an effect of the type may come in at the position: none is there yet, it
        was not dropped there before (unless ``again``), and no effect lies beside it, but
        for two additive outliers (a patch of wrong readings): a pair of effects side by side
        fits any spike (a step up and a step down a value later make a pulse)."""
        if (kind, position) in self.dropped and not again:
            return False
        for e in self.effects:
            if e.position == position:
                return False
            if abs(e.position - position) == 1 and not (kind == "AO" and e.type == "AO"):
                return False
        return True

    def design(self, effects: Sequence[outlier_effect]) -> tuple[Array, list[str]]:
        columns = [e.values(self.n) for e in effects]
        matrix = np.column_stack([self.xreg, *columns]) if columns else self.xreg
        return matrix, self.names + [e.name for e in effects]

    def admissible(self, effects: Sequence[outlier_effect]) -> bool:
        """Whether the design of the user's regressors and these effects is of full rank once
        differenced, with the constant of the trend, and their names are free."""
        matrix, names = self.design(effects)
        if len(set(names)) < len(names) or set(names) & set(self.reserved):
            return False
        try:
            _exog.check_exog(matrix, self.n, None, self.delta, self.trend, self.reserved)
        except ValueError:
            return False
        return True

    def fit(self, effects: Sequence[outlier_effect]) -> _fitted:
        """The fit with these effects, and its warnings."""
        matrix, names = self.design(effects)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results = self.estimate(matrix if names else None, names)
        return _fitted(results, list(effects), list(caught))


class _fitted(NamedTuple):
    results: arma_results
    effects: list[outlier_effect]
    caught: list[warnings.WarningMessage]

    def usable(self) -> bool:
        """Whether every effect has a finite t statistic in the fit."""
        k = len(self.effects)
        return bool(np.all(np.isfinite(np.asarray(self.results.tvalues)[-k:]))) if k else True

    def tstats(self) -> Array:
        """|t| of the effects in the joint fit, 0 where it is NaN or where the fit does not
        identify the effect (see identified)."""
        k = len(self.effects)
        if k == 0:
            return np.empty(0)
        t: Array = np.asarray(self.results.tvalues, dtype=np.float64)[-k:]
        return np.where(np.isfinite(t) & self.identified(), np.abs(t), 0.0)

    def identified(self) -> npt.NDArray[np.bool_]:
        """Whether the joint fit identifies each effect. The objective of a robust fit is
        bounded: once the residual at the effect's position is beyond the point where its rho
        turns flat (REJECTED scales), the objective is flat in the effect's size, which can
        then wander off (an AO of -19 for a reading 2.9 above its prediction), while the
        residuals after it lend that size a spurious standard error. An effect that explains
        its value leaves a small residual there."""
        if self.results.method in ("ols", "mle"):
            return np.ones(len(self.effects), dtype=bool)
        resid = np.asarray(self.results.resid, dtype=np.float64)
        scale = math.sqrt(float(self.results.sigma2))
        if not (math.isfinite(scale) and scale > 0.0):
            return np.ones(len(self.effects), dtype=bool)
        return np.array([not (abs(resid[e.position]) > REJECTED * scale)
                         for e in self.effects], dtype=bool)


def _try_types(search: _search, current: _fitted, others: Sequence[outlier_effect],
               s: int, kinds: Sequence[str], types: Sequence[str],
               mark: bool) -> tuple[_fitted | None, float]:
    """The best of the fits of ``others`` with an effect at s of each of ``kinds`` (by joint
    t^2 less the penalty of the type), and its score; None when none could be fitted. With
    ``mark``, the types that cannot be fitted there are not tried there again; without it,
    those dropped there before may be (the retyping of an effect in place)."""
    # The innovation outliers' psi weights are those of the latest fit.
    kept = [search.effect(e.type, e.position, current.results) if e.type == "IO" else e
            for e in others]
    if s == search.last:
        # At the last observation every type is a pulse: an AO, where it may be one.
        kinds = ("AO",) if "AO" in types else tuple(k for k in kinds if k != "LS")
    effects, search.effects = search.effects, list(others)
    best: _fitted | None = None
    best_strength = -math.inf
    try:
        for kind in kinds:
            if not search.free(kind, s, again=not mark):
                continue
            if kind == "LS" and not search.first < s < search.last:
                if mark:
                    search.dropped.add((kind, s))
                continue
            effect = search.effect(kind, s, current.results)
            trial = sorted(kept + [effect], key=lambda e: e.position)
            if not search.admissible(trial):
                if mark:
                    search.dropped.add((kind, s))
                continue
            fitted = search.fit(trial)
            if not fitted.usable():
                # A fit that lost its standard errors (at the boundary of stationarity, say)
                # tells nothing about the new effect, and must not cost the others theirs.
                if mark:
                    search.dropped.add((kind, s))
                continue
            strength = float(fitted.tstats()[trial.index(effect)]) ** 2 - TYPE_PENALTY[kind]
            if strength > best_strength:
                best, best_strength = fitted, strength
    finally:
        search.effects = effects
    return best, best_strength


def _eliminate(search: _search, current: _fitted, value: float) -> _fitted:
    """Backward: the weakest effect below the critical value goes, the rest are refitted, and
    so on; a dropped effect is not taken up again."""
    while current.effects:
        strength = current.tstats()
        weakest = int(np.argmin(strength))
        if strength[weakest] >= value:
            break
        gone = current.effects[weakest]
        search.dropped.add((gone.type, gone.position))
        current = search.fit([e for e in current.effects if e is not gone])
    return current


def _retype(search: _search, current: _fitted, types: Sequence[str],
            value: float) -> tuple[_fitted, bool]:
    """Each effect tested again as the tests type a position, with the others removed at the
    parameters of the joint fit: the errors of the fit with that effect put back, the single
    statistic of each type at its position, the largest t^2 less the penalty of its type
    (``TYPE_PENALTY``) naming it. An effect of another type is refitted as that type, and
    kept so when its joint |t| reaches the critical value. The joint |t| does not decide here:
    a robust fit rejects the residuals that a temporary change leaves after a spike, so that
    the spike's TC has as large a |t| as its AO."""
    changed = False
    columns = [_COLUMN[kind] for kind in types]
    penalties = np.array([TYPE_PENALTY[kind] for kind in types])
    for _ in range(2 * len(current.effects)):
        inputs = _test_inputs(current.results)
        if inputs is None or not current.effects:
            break
        y, params, scale, delta = inputs
        k = len(current.effects)
        beta = np.asarray(current.results.params, dtype=np.float64)[-k:]
        retyped = None
        for j, effect in enumerate(current.effects):
            errors = y + beta[j] * effect.values(len(y))
            _, single = _vornake.single_outlier_statistics(errors, params, scale, delta)
            score = single[effect.position, columns] ** 2 - penalties
            if not np.any(np.isfinite(score)):
                continue
            kind = types[int(np.nanargmax(score))]
            if kind == effect.type:
                continue
            others = [e for e in current.effects if e is not effect]
            fitted, _ = _try_types(search, current, others, effect.position, [kind], types,
                                   mark=False)
            if fitted is None:
                continue
            new = next(e for e in fitted.effects if e.position == effect.position)
            if new.type == kind and fitted.tstats()[fitted.effects.index(new)] >= value:
                retyped = fitted
                break
        if retyped is None:
            break
        current, changed = retyped, True
    search.effects = current.effects
    return current, changed


def fit_with_outliers(estimate: Estimate, data: Array, index: Any, delta: Array, trend: str,
                      reserved: Sequence[str], xreg: Array | None, names: Sequence[str],
                      types: Sequence[str], critical: float | None,
                      stacklevel: int) -> arma_results:
    """The fit with the outliers that the procedure of the module's documentation finds,
    refitted as regressors; ``results.outliers()`` lists them with their joint t
    statistics."""
    n = len(data)
    value = search_critical_value(n, types) if critical is None else critical
    search = _search(estimate, n, index, ~np.isnan(data), delta, trend, reserved, xreg, names)
    current = search.fit([])
    tries, retypes = WEAK_TRIES, RETYPES
    for _ in range(MAX_ROUNDS):
        search.effects = current.effects
        candidates = [c for c in _tests(current.results, types, CANDIDATE_FRACTION * value)
                      if any(search.free(kind, c.position) for kind in c.types)]
        # One at a time, the strongest first, each refitted before the next is looked for:
        # an outlier moves the parameters, and with them the statistics of every other (a
        # level shift most, which biases phi towards a unit root and masks itself).
        chosen = [c for c in candidates if c.tstat > value][:1]
        shifts = [c._replace(types=("LS",)) for c in candidates
                  if "LS" in c.types and search.free("LS", c.position)]
        # An additive outlier at either end of the series is masked too: the mean and the
        # recursion's start absorb much of it.
        ends = [c._replace(types=("AO",)) for c in candidates
                if "AO" in c.types and c.position in (search.first, search.last)
                and search.free("AO", c.position)]
        masked = sorted(shifts + ends, key=lambda c: -c.tstat)
        if not chosen and masked and tries > 0:
            # A level shift masked by the parameters it biases, or an outlier at an end, shows
            # only in the joint fit; the other candidates have no such blind spot and no second
            # chance.
            chosen, tries = masked[:1], tries - 1
        if not chosen:
            if retypes == 0:
                break
            # The type an effect came in with was settled at the parameters of its time: with
            # the others in, each is tried as each other type once more (a spike taken for a
            # temporary change while a level shift still biased phi, say).
            retypes -= 1
            current, changed = _retype(search, current, types, value)
            if not changed:
                break
            current = _eliminate(search, current, value)
            continue
        best, _ = _try_types(search, current, current.effects, chosen[0].position,
                             chosen[0].types, types, mark=True)
        if best is None:
            continue
        # The types that lost to it there may be tried again once it is dropped, at other
        # parameters; the search ends since every round adds an effect or drops one for good.
        current = _eliminate(search, best, value)
    results = current.results
    k = len(current.effects)
    t = np.asarray(results.tvalues, dtype=np.float64)[len(results.params) - k:]
    beta = np.asarray(results.params, dtype=np.float64)[len(results.params) - k:]
    effects = [outlier_effect(e.type, e.position, e.label, e.name, float(b), float(z), e.ar,
                              e.ma) for e, b, z in zip(current.effects, beta, t)]
    results._outlier_effects = effects
    results.outlier_critical = value
    # The warnings of the fit returned; those of the fits on the way are of models left behind.
    for caught in current.caught:
        warnings.warn(caught.message, stacklevel=stacklevel)
    return results
