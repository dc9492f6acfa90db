"""The anomaly detection recommender: rule-logic tests mined from a captured frame, bound to it."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

pytest.importorskip("niaarm")
from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc  # noqa: E402
from vemo_ostrel.engine.entities.scanner import DataStateFactory, ModelState  # noqa: E402
from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest  # noqa: E402
from vemo_ostrel.engine.implementations import test_recommenders  # noqa: E402
from vemo_ostrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (  # noqa: E402
    MININUM_SAMPLE_SIZE,
    MININUM_SUPPORT,
    AnomalyDetectionTestRecommender,
)

LOGGER = "anomaly_recommender_test"


@pytest.fixture
def recommender():
    return AnomalyDetectionTestRecommender(test_pool_config=None, logger=logging.getLogger(LOGGER))


def linked(rows, seed=0):
    """Columns that follow one another, so rules of high confidence exist; an identifier column."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 100, rows)
    return pd.DataFrame({"id": np.arange(rows), "x": x, "y": x + rng.uniform(0, 1, rows), "z": x * 2, "w": 100 - x})


class FakeEngine:
    """Records what it is asked to mine and returns what a test gives it."""

    calls = []
    result = []

    def __init__(self, dataframe, optimizer):
        FakeEngine.calls.append((list(dataframe.columns), len(dataframe), type(optimizer).__name__))

    def generate_expectations(self, **kwargs):
        FakeEngine.calls.append(kwargs)
        return FakeEngine.result


@pytest.fixture
def fake_engine(monkeypatch):
    FakeEngine.calls, FakeEngine.result = [], []
    monkeypatch.setattr(wc, "RuleEngine", FakeEngine)
    return FakeEngine


def rule_test(description):
    return EntityTest.model_validate(
        {
            "name": "pandas_logic_test",
            "category": Category.DATA_PATTERNS,
            "parameters": {"rule_logic": "not ((`x` == 1)) or ((`y` == 2))"},
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "description": description,
            "feature_type": ["categorical", "numerical"],
            "version": "2.0.0",
            "active": True,
        }
    )


def test_recommends_mined_rules_on_a_captured_frame(recommender, make_state, monkeypatch):
    monkeypatch.delenv("VEMO_LLM_ENABLED", raising=False)
    state = make_state(linked(1200))
    tests = recommender.recommend(state)
    assert tests and all(isinstance(t, EntityTest) for t in tests)
    frame = state.dataframe
    for test in tests:
        assert test.name == "pandas_logic_test" and test.category is Category.DATA_PATTERNS
        assert test.parameters["dataset"] == state.object_id
        assert "parameters" not in test.metadata and test.metadata["LLM Validated"] is False
        assert "`id`" not in test.parameters["rule_logic"]
        broken = frame.query("not (" + test.parameters["rule_logic"] + ")")
        assert len(broken) <= 0.1 * len(frame)  # confidence at least 0.9


@pytest.mark.parametrize(
    "frame, mined",
    [
        (linked(MININUM_SAMPLE_SIZE - 1), False),
        (linked(MININUM_SAMPLE_SIZE), True),
        (linked(1200)[["id", "x"]], False),  # one column besides the identifier
    ],
)
def test_size_limits(recommender, make_state, fake_engine, frame, mined):
    assert recommender.recommend(make_state(frame)) == []
    if mined:
        assert fake_engine.calls == [
            (["x", "y", "z", "w"], MININUM_SAMPLE_SIZE, "RulesEngineParamOptimizer"),
            {"min_confidence_threshold": 0.9, "min_support_threshold": MININUM_SUPPORT},
        ]
    else:
        assert fake_engine.calls == []


def test_identifiers_of_ancestors_are_dropped_when_present(recommender, make_state, fake_engine):
    parent = make_state({"ref": np.arange(50), "gone_id": np.arange(50)}, name="parent")
    frame = linked(1000).drop(columns="id").assign(ref=np.arange(1000) % 7)
    recommender.recommend(make_state(frame, parents=[parent]))
    assert fake_engine.calls[0][0] == ["x", "y", "z", "w"]


def test_states_that_are_not_mined(recommender, make_state, fake_engine):
    assert recommender.recommend(ModelState(value=LogisticRegression(), line_no=1)) == []
    polars = pytest.importorskip("polars")
    lazy = DataStateFactory.create_datastate(line_no=1, value=polars.from_pandas(linked(1200)).lazy())
    assert lazy.is_lazy and recommender.recommend(lazy) == []
    assert fake_engine.calls == []


def test_validator_keeps_the_first_of_repeated_descriptions_in_its_own_order(
    recommender, make_state, fake_engine, monkeypatch
):
    monkeypatch.delenv("VEMO_LLM_ENABLED", raising=False)
    first, second, repeat, last = rule_test("one"), rule_test("two"), rule_test("one"), rule_test("three")
    repeat.parameters["rule_logic"] = "not ((`x` == 5)) or ((`y` == 6))"
    fake_engine.result = [first, second, repeat, last]
    state = make_state(linked(1000))
    tests = recommender.recommend(state, target_state=make_state(linked(5)))
    # walked from the end: distinct descriptions come back reversed, a repeat where it was last seen
    assert [t.description for t in tests] == ["three", "one", "two"]
    assert tests[1].parameters == {"rule_logic": first.parameters["rule_logic"], "dataset": state.object_id}


@pytest.mark.parametrize("result", [{}, "rules", None])
def test_errors_give_one_error_line_and_no_tests(recommender, make_state, fake_engine, caplog, result):
    fake_engine.result = result
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert recommender.recommend(make_state(linked(1000))) == []
    [line] = caplog.messages
    assert line == "Error Unexpected output from rules engine while finding recommendations for {'df'}. No recommendations obtained."


def test_not_exported_by_the_package():
    assert not hasattr(test_recommenders, "AnomalyDetectionTestRecommender")
    assert "AnomalyDetectionTestRecommender" not in test_recommenders.__all__
