"""Today's outputs of vornake.fit against the record that recorded.py wrote: a change of the
model layer moves none of them beyond its tolerance, or records them anew and says why."""

import copy
import json

import pytest

import recorded

# One worker of a parallel run takes the module, so that the record's fits run once.
pytestmark = pytest.mark.xdist_group("recorded")


@pytest.fixture(scope="module")
def today():
    return recorded.outputs()


def test_every_recorded_output_is_where_it_was(today):
    moved = recorded.differences(json.loads(recorded.RECORD.read_text()), today)
    assert not moved, "\n".join(moved)


def test_the_record_covers_every_estimator_and_model_class(today):
    assert len(today) == len(recorded.cases()) * len(recorded.METHODS)
    fitted = [v for v in today.values() if "error" not in v]
    assert len(fitted) == len(today)
    for outputs in fitted:
        assert len(outputs["forecast"]) == recorded.HORIZON
        assert len(outputs["interval"]) == 2 * recorded.HORIZON


@pytest.mark.parametrize("key, field, change, seen", [
    ("clean ar2 / mle", "params", lambda v: v * (1 + 3e-7), True),
    ("clean ar2 / mle", "params", lambda v: v * (1 + 3e-8), False),
    ("clean ar2 / bip_mm", "params", lambda v: v + 0.03, True),
    ("clean ar2 / bip_mm", "params", lambda v: v + 0.01, False),
    ("airline / ftau", "forecast", lambda v: None, True),
    ("step regression / ols", "llf", lambda v: v + 1e-3, True),
], ids=["classical moved", "classical rounding", "robust moved", "robust within",
        "a number became NaN", "a statistic moved"])
def test_the_comparison_sees_what_moved_and_only_that(today, key, field, change, seen):
    moved = copy.deepcopy(today)
    value = moved[key][field]
    if isinstance(value, list):
        value[0] = change(value[0])
    else:
        moved[key][field] = change(value)
    lines = recorded.differences(today, moved)
    assert bool(lines) == seen, lines
    assert all(line.startswith(f"{key}, {field}") for line in lines)
    # A fit that now raises, or one that is new, shows too.
    moved[key] = {"error": "ValueError: no fit"}
    assert any(line.startswith(f"{key}, error") for line in recorded.differences(today, moved))
    del moved[key]
    assert f"{key}: gone" in recorded.differences(today, moved)
