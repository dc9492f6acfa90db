"""Rule engine configuration, categorical remapping, the run-time estimate and rule simplification."""
import copy
import logging

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("niaarm")
from niaarm import Dataset, Feature, Rule  # noqa: E402

from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc  # noqa: E402
from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import (  # noqa: E402
    RuleEngine,
    _estimate_coverage,
    algorithm_mapping,
    filter_complete_coverage_attributes,
    simplify_rule,
)

FRAME = pd.DataFrame({"a": [1.0, 2.0]})
CUSTOM = {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613}
FALLBACK = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}


def test_defaults():
    engine = RuleEngine(FRAME)
    assert engine.dataframe is FRAME
    assert engine.metrics == CUSTOM
    assert engine.algorithm_params == {
        "population_size": 40,
        "differential_weight": 0.5,
        "crossover_probability": 0.9,
        "max_iters": 15,
        "lam": 40,
        "mu": 30,
        "k": 10,
        "c_r": 0.85,
        "c_a": 1.2,
    }
    assert (engine.population, engine.min_support, engine.min_fitness, engine.random_seed) == (40, 0, 0.25, 42)
    assert engine.rules is None and engine.expectations is None
    assert engine.exception_rules == [] and engine.cat_col_mappings == {}
    assert engine.logger.name == "vemo_ostrel.engine.anomaly_detection.core.wrapper_classes"
    assert len(algorithm_mapping) == 53
    assert list(algorithm_mapping)[15] == "EvolutionStrategyMpL"
    assert all(cls.__name__ == name for name, cls in algorithm_mapping.items())


@pytest.mark.parametrize(
    "mode, metrics, expected",
    [
        (None, None, FALLBACK),
        ("", {}, FALLBACK),
        (None, {"support": 2, "confidence": 2}, {"support": 0.5, "confidence": 0.5}),
        ("balanced", {"support": 1}, RuleEngine.METRIC_PRESETS["balanced"]),
        ("custom", {"support": 1}, CUSTOM),
        (None, {"support": 0, "confidence": 0}, {"support": 0, "confidence": 0}),
        (None, {"support": -1, "confidence": 0.5}, {"support": -1, "confidence": 0.5}),
    ],
)
def test_weights(mode, metrics, expected):
    given = copy.deepcopy(metrics)
    assert RuleEngine(FRAME, metrics=metrics, metrics_mode=mode).metrics == expected
    assert metrics == given


def test_unknown_mode_and_isolated_presets():
    with pytest.raises(ValueError, match="^Unknown metrics_mode 'fast'$"):
        RuleEngine(FRAME, metrics_mode="fast")
    one, two = RuleEngine(FRAME, metrics_mode="balanced"), RuleEngine(FRAME, metrics_mode="balanced")
    one.metrics["support"] = 9
    assert two.metrics["support"] == 0.25 == RuleEngine.METRIC_PRESETS["balanced"]["support"]


def test_algorithm_parameters():
    given = {"mu": 5}
    engine = RuleEngine(FRAME, algorithm_params=given, population_size=25)
    assert engine.algorithm_params == {"mu": 5} and engine.algorithm_params is not given
    assert engine.population == 25
    default = RuleEngine(FRAME, algorithm_params={}, population_size=25).algorithm_params
    assert default["population_size"] == default["lam"] == 25


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, 0.1),
        (RuleEngine(FRAME).algorithm_params, 0.1),
        (
            {"num_samples": 1000000, "mu": 30, "max_iters": 15, "num_features": 20, "lam": 40, "k": 10, "c_r": 0.85, "c_a": 1.2},
            9.824564913913854,
        ),
        ({"num_samples": 1000000}, 4.372893690764194),
        ({"num_samples": 1000000, "population_size": 500}, 4.372893690764194),
    ],
)
def test_execution_time_estimate(params, expected):
    engine = RuleEngine(FRAME)
    assert engine.predict_execution_time(params) == expected
    assert engine.intercept == -4.591155824247615
    assert engine.population_size_coefficient == -0.006306010596848766


def test_remap_categorical_columns():
    n = 4000
    frame = pd.DataFrame(
        {
            "code": np.tile(np.array([3, 1, 2], dtype=np.int64), n // 3 + 1)[:n],
            "i8": np.zeros(n, dtype=np.int8),
            "u64": np.zeros(n, dtype=np.uint64),
            "f": np.zeros(n),
            "b": np.zeros(n, dtype=bool),
            "wide": np.arange(n, dtype=np.int64),
        }
    )
    before = frame.copy()
    engine = RuleEngine(frame)
    out = engine.remap_categorical_columns(frame)
    assert engine.cat_col_mappings == {"code": {"3": 3, "1": 1, "2": 2}}
    assert list(engine.cat_col_mappings["code"]) == ["3", "1", "2"]
    assert str(out["code"].dtype) == "string" and out["code"].tolist()[:3] == ["3", "1", "2"]
    assert out.drop(columns="code").equals(before.drop(columns="code"))
    pd.testing.assert_frame_equal(frame, before)
    engine.remap_categorical_columns(frame[["f"]])
    assert engine.cat_col_mappings == {}


@pytest.mark.parametrize(
    "rows, distinct, dtype, converted",
    [
        (1000, 1, "int64", False),  # 1/1000 is not below 0.001
        (1001, 1, "int64", True),
        (20000, 19, "int32", True),
        (20000, 20, "int32", False),
        (20000, 2, "int16", True),
    ],
)
def test_remap_threshold(rows, distinct, dtype, converted):
    frame = pd.DataFrame({"c": (np.arange(rows) % distinct).astype(dtype)})
    engine = RuleEngine(frame)
    engine.remap_categorical_columns(frame)
    assert ("c" in engine.cat_col_mappings) is converted


def test_remap_of_an_empty_integer_frame_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        RuleEngine(FRAME).remap_categorical_columns(pd.DataFrame({"c": np.array([], dtype=np.int64)}))


def test_remap_rules_in_place():
    engine = RuleEngine(FRAME)
    engine.cat_col_mappings = {"code": {"2": 2, "7": 7}}
    coded = Feature("code", "cat", categories=["2", "7"])
    other = Feature("other", "cat", categories=["2"])
    number = Feature("code", "int", 1, 5)
    rules = [Rule([coded, number], [other]), Rule([], [Feature("code", "cat", categories=["7"])])]
    engine.remap_rules(rules)
    assert coded.categories == [2, 7] and other.categories == ["2"] and (number.min_val, number.max_val) == (1, 5)
    assert rules[1].consequent[0].categories == [7]


def test_auto_categorize():
    frame = pd.DataFrame(
        {
            "text": [f"t{i % 500}" for i in range(1000)],
            "half": [1.5, np.nan] * 500,
            "three": [0, 1, 2, 0] * 250,
            "two_and_missing": [0.0, 1.0, np.nan, 0.0] * 250,
            "flag": [True, False] * 500,
        }
    )
    out = RuleEngine(frame).auto_categorize(frame)
    assert out is frame
    kinds = {c: str(t) for c, t in frame.dtypes.items()}
    assert kinds == {"text": "category", "half": "category", "three": "int64", "two_and_missing": "float64", "flag": "bool"}


@pytest.fixture(scope="module")
def dataset():
    frame = pd.DataFrame(
        {"x": [1.0, 2.0, 3.0, np.nan], "y": [10.0, 20.0, 30.0, 40.0], "c": ["a", "b", "a", "b"]}
    )
    return Dataset(frame)


def test_complete_coverage_filter(dataset):
    whole_y = Feature("y", "float", 10.0, 40.0)
    part_y = Feature("y", "float", 10.0, 30.0)
    x_all = Feature("x", "float", 1.0, 3.0)  # the NaN row does not count: kept
    both_c = Feature("c", "cat", categories=["a", "b"])
    one_c = Feature("c", "cat", categories=["a"])
    # categories held in a tuple: judged by the bounds (half the rows), not by membership (every row)
    tuple_y = Feature("y", "cat", 10.0, 20.0, categories=(10.0, 20.0, 30.0, 40.0))
    assert filter_complete_coverage_attributes([], dataset) == []
    single = filter_complete_coverage_attributes([whole_y], dataset)
    assert single == [whole_y] and single[0] is not whole_y
    assert filter_complete_coverage_attributes([whole_y, both_c], dataset) == []
    kept = filter_complete_coverage_attributes([part_y, whole_y, one_c], dataset)
    assert kept == [part_y, one_c] and kept[0] is not part_y
    assert filter_complete_coverage_attributes([x_all, whole_y], dataset) == [x_all]
    assert filter_complete_coverage_attributes([tuple_y, whole_y], dataset) == [tuple_y]


def test_simplify_rule_builds_a_new_rule(dataset):
    ante = [Feature("y", "float", 10.0, 40.0), Feature("c", "cat", categories=["a"])]
    rule = Rule(ante, [Feature("x", "float", 1.0, 2.0)], fitness=0.7, transactions=dataset.transactions)
    simple = simplify_rule(arule=rule, dataset=dataset)
    assert simple is not rule and simple.fitness == 0.7
    assert [f.name for f in simple.antecedent] == ["c"] and len(rule.antecedent) == 2
    assert simple.support == rule.support == 0.25
    simple.consequent[0].max_val = 99.0
    assert rule.consequent[0].max_val == 2.0


def test_coverage_of_a_fresh_problem_is_zero():
    assert _estimate_coverage(pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})) == 0


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([0, 2**64 - 1, 0], "uint64"),
        ([1.0, -0.0, 0.0, 1.0], "float32"),
        ([5, 5, 7], "int8"),
        ([np.nan, 3.0, np.nan], "float64"),
        ([1, 2, 3], "int64"),
    ],
)
def test_two_valued_numbers_by_dtype(values, dtype):
    frame = pd.DataFrame({"v": np.array(values, dtype=dtype)})
    two = frame["v"].nunique(dropna=False) == 2
    RuleEngine(frame).auto_categorize(frame)
    assert (str(frame["v"].dtype) == "category") is two
