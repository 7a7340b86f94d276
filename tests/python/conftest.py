import os
import pathlib
import subprocess

import numpy as np
import pytest

import _vornake

from hypothesis import HealthCheck, settings

# Property tests: examples are bounded so that the suite stays fast; CI draws the same examples
# on every run (derandomize), a developer's run draws new ones each time, and
# HYPOTHESIS_PROFILE=thorough searches much longer.
_common = dict(deadline=None,
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("ci", max_examples=60, derandomize=True, database=None, **_common)
settings.register_profile("dev", max_examples=60, **_common)
settings.register_profile("thorough", max_examples=3000, **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "dev"))


def pytest_report_header(config):
    return f"_vornake: {_vornake.__file__}"


def pytest_sessionstart(session):
    # The sanitizer run of ./run test must test the instrumented module, not the installed one.
    expected = os.environ.get("VORNAKE_EXPECT_MODULE_DIR")
    if expected and pathlib.Path(_vornake.__file__).parent != pathlib.Path(expected):
        pytest.exit(f"_vornake was imported from {_vornake.__file__}, not from {expected}",
                    returncode=3)


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


# Whether the tests run against the module built with the sanitizers (./run test's second pass),
# where everything is several times slower.
SANITIZED = "ASAN_OPTIONS" in os.environ


@pytest.fixture
def child_processes():
    """Starts child processes (subprocess.Popen's arguments); whatever the test's outcome, those
    still running are killed, and every one is waited for and its pipes closed."""
    started = []

    def start(*args, **kwargs):
        process = subprocess.Popen(*args, **kwargs)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        with process:  # closes its pipes and waits for it
            pass
