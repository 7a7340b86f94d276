"""The threads of the batches and searches: how many a batch uses, and the warnings of fits that
run on them.

``available_cores`` is the default number of threads of a batch; ``VORNAKE_NUM_THREADS`` that
is not a count is warned about once, at import. ``quiet`` ignores the warnings of fits inside
it, unless select_many already ignores them for all its threads at once; ``map_quietly`` runs
fits on a pool of threads so, as select_many and cross_validation do.
"""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypeVar

import numpy as np

from _vornake import _default_workers, _usable_cores


def _check_thread_variable() -> None:
    """Warns once, at import, of a VORNAKE_NUM_THREADS that is not a count (the library then
    ignores it)."""
    text = os.environ.get("VORNAKE_NUM_THREADS")
    if text is None or not text.strip():
        return
    word = text.strip()
    if not (word.isascii() and word.isdigit() and 1 <= int(word) <= 4096):
        warnings.warn(
            f"VORNAKE_NUM_THREADS={text!r} is not a whole number from 1 to 4096 and is ignored: "
            f"batches use the {_usable_cores()} cores this process may run on.",
            RuntimeWarning, stacklevel=2)


_check_thread_variable()


def available_cores() -> int:
    """The threads a batch uses by default: VORNAKE_NUM_THREADS where it holds a whole number
    from 1 to 4096, else the cores this process may run on (its CPU affinity, bounded by the
    CPU quota of its cgroups, as in a container), read once per process."""
    return _default_workers()


def _workers(value: Any) -> int:
    if value is None:
        return available_cores()
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"workers must be an integer or None, got {type(value).__name__}.")
    if not 1 <= value <= 4096:
        raise ValueError(f"workers must be between 1 and 4096, got {value}.")
    return int(value)


class _quiet_state:
    """Set while select_many runs selections on threads under one filter of its own: the
    filters of the warnings module are global, and catching them on several threads at once
    would leave them changed."""

    active = False


_QUIET = _quiet_state()


def quiet() -> contextlib.AbstractContextManager[Any]:
    """A context that ignores warnings (nothing when select_many already does)."""
    if _QUIET.active:
        return contextlib.nullcontext()
    catch = warnings.catch_warnings()

    class _ignore:
        def __enter__(self) -> None:
            catch.__enter__()
            warnings.simplefilter("ignore")

        def __exit__(self, *args: Any) -> None:
            catch.__exit__(*args)

    return _ignore()


_Job = TypeVar("_Job")
_Outcome = TypeVar("_Outcome")


def map_quietly(function: Callable[[_Job], _Outcome], jobs: Sequence[_Job],
                workers: int) -> list[_Outcome]:
    """``function`` of each job, in order, on a pool of at most ``workers`` threads (on this
    thread for one worker or one job), whose fits release the interpreter lock. Their warnings
    are ignored under one filter set on this thread around the whole pool: the filters of the
    warnings module are global, and ``quiet`` inside the jobs then leaves them alone. An
    exception of a job is raised here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        active = _QUIET.active
        _QUIET.active = True
        try:
            if workers <= 1 or len(jobs) <= 1:
                return [function(job) for job in jobs]
            with ThreadPoolExecutor(max_workers=min(workers, len(jobs))) as pool:
                return list(pool.map(function, jobs))
        finally:
            _QUIET.active = active
