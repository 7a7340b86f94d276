"""Repetition from Python: hundreds of fits and simulations in a loop, with every object a user
may touch (the fit, its members, its text, the model it refers to, the simulated array), leave
the process's memory where it was after a warm-up."""

import ctypes
import gc
import os

import numpy as np
import pytest

import _vornake as vk
from reference import arma_series
from test_properties import ESTIMATORS

with open("/proc/self/maps") as maps:
    UNDER_ASAN = "libasan" in maps.read()

libc = ctypes.CDLL(None)


class mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


libc.mallinfo2.restype = mallinfo2


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def heap_in_use():
    """Bytes handed out by malloc and not returned: the library's vectors and strings, and
    the interpreter's larger objects (reports, texts, array data)."""
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer holds freed memory in quarantine")
def test_fits_and_simulations_in_a_loop_do_not_grow_the_process():
    y = arma_series(np.random.default_rng(1), 300, phi=[0.5], theta=[0.3], mu=2.0)

    def run(rounds):
        for i in range(rounds):
            for estimator, _ in ESTIMATORS.values():
                fit = estimator(vk.arma_model(y, 1, 1))
                assert len(repr(fit)) > 0 and len(fit.result.report) > 0
                assert fit.params.phi.shape == (1,) and fit.initial_params is not None
                assert fit.model.n == 300
            x = vk.simulate([0.5], [0.3], 1.0, 2000, burn_in=100, seed=i + 1)
            assert x.shape == (2000,)
        gc.collect()
        libc.malloc_trim(0)

    run(30)  # warm-up: interpreter caches, allocator pools, the solver's logging set-up
    heap_before, resident_before = heap_in_use(), resident_bytes()
    run(200)
    heap_growth = heap_in_use() - heap_before
    resident_growth = resident_bytes() - resident_before
    # A fit, its report or a model left behind each round would be 200 x several kB.
    assert heap_growth < 64 * 1024, f"heap in use grew by {heap_growth} bytes"
    assert resident_growth < 2 * 2**20, f"resident set grew by {resident_growth} bytes"
