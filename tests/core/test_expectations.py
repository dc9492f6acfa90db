"""The expectations bridge: cached validators, suites from profiles and JSON, flattened results."""

import gc
import math
import os
from types import SimpleNamespace

import pandas as pd
import pytest

from vemo_ostrel.core import expectations
from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType

requires_gx = pytest.mark.skipif(expectations.gx is expectations.NO_GE_MODULE, reason="Great Expectations missing")


def small_dataset(frame):
    return SimpleDatasetBuilder.datasets(
        training_features=frame, validation_features=frame, label="target", register_creation=False
    )


def frame():
    return pd.DataFrame({"age": [20, 30, 40, 50], "city": ["a", "b", "a", "c"], "target": [0, 1, 0, 1]})


@pytest.fixture
def dataset():
    return small_dataset(frame())


def suite_of(validator):
    return [(e.expectation_type, dict(e.kwargs)) for e in validator.expectation_suite.expectations]


# ---------------------------------------------------------------- validators


@requires_gx
def test_one_validator_per_dataset_while_it_lives(dataset):
    first = expectations.get_validator(dataset)
    other_context = expectations.get_context(small_dataset(frame()))
    assert expectations.get_validator(dataset, context=other_context) is first
    assert expectations.get_context(dataset) is first.data_context
    # Equal data, another dataset: another validator.
    assert expectations.get_validator(small_dataset(frame())) is not first

    first.expect_column_values_to_not_be_null(column="age")
    assert len(suite_of(first)) == 1
    del first
    gc.collect()
    fresh = expectations.get_validator(dataset)
    assert suite_of(fresh) == []


@requires_gx
def test_an_added_expectation_is_recorded_not_evaluated(dataset):
    validator = expectations.get_validator(dataset)
    outcome = validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=1)
    assert outcome.success is None and outcome.result == {}
    assert suite_of(validator) == [
        ("expect_column_values_to_be_between", {"column": "age", "min_value": 0, "max_value": 1})
    ]


@requires_gx
def test_a_batch_request_reuses_the_registered_asset_and_carries_the_given_frame(dataset):
    context = expectations.get_context(dataset)
    other = small_dataset(frame().assign(age=[1, 2, 3, 4]))
    request = expectations._get_batch_request(other, context)
    datasource = context.datasources[expectations.DATASET_NAME]
    assert list(context.datasources) == [expectations.DATASET_NAME]
    assert datasource.get_asset_names() == {expectations.DATASET_NAME}
    assert request.datasource_name == request.data_asset_name == expectations.DATASET_NAME
    assert datasource.get_asset(expectations.DATASET_NAME).dataframe["age"].tolist() == [1, 2, 3, 4] * 2


@requires_gx
def test_contexts_made_here_send_no_usage_statistics(dataset, monkeypatch):
    assert os.environ["GE_USAGE_STATS"] == "False"
    # Even with the switch taken away, the context's own configuration keeps them off.
    monkeypatch.delenv("GE_USAGE_STATS")
    context = expectations.get_context(dataset)
    assert context.anonymous_usage_statistics.enabled is False
    assert context._usage_statistics_handler is None


@pytest.mark.parametrize("pandas_dataset", [True, False])
def test_refusals_of_get_validator(pandas_dataset, dataset, monkeypatch):
    subject = dataset if pandas_dataset else SimpleNamespace(to_dataframe=frame)
    if not pandas_dataset and expectations.gx is not expectations.NO_GE_MODULE:
        with pytest.raises(TypeError, match="We can only operate on VEMO Pandas datasets"):
            expectations.get_validator(subject)
    # Without the library, its absence is reported first, whatever the dataset.
    monkeypatch.setattr(expectations, "gx", expectations.NO_GE_MODULE)
    for call in (expectations.get_validator, expectations.get_context):
        with pytest.raises(ImportError, match="Great Expectations module must be installed"):
            call(subject)


# ---------------------------------------------------------------- results


def run_result(*validations):
    def expectation(name, kwargs, result, success=False):
        config = SimpleNamespace(expectation_type=name, kwargs=kwargs)
        return SimpleNamespace(success=success, expectation_config=config, result=result)

    built = [SimpleNamespace(results=[expectation(*entry) for entry in entries]) for entries in validations]
    return SimpleNamespace(list_validation_results=lambda: built)


def test_results_are_flattened_from_the_first_validation_only():
    results = expectations.get_expectation_results(
        run_result(
            [
                ("e1", {"column": "a", "column_list": ["x"], "min_value": 0}, {"element_count": 9, "unexpected_count": 2}),
                ("e2", {"column_list": ["a", "b"], "max_value": 5}, {}),
                ("e3", {"value": 3}, {"element_count": 4}),
            ],
            [("ignored", {}, {})],
        )
    )
    assert [tuple(r)[:5] for r in results] == [
        (False, "e1", "a", 9, 2),
        (False, "e2", "a, b", None, None),
        (False, "e3", None, 4, None),
    ]
    assert results[0].threshold[0] == 0 and math.isnan(results[0].threshold[1])
    assert expectations.get_expectation_results(run_result()) == []


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ("nan", "nan")),
        ({"min_value": 5}, (5, "nan")),
        ({"min_value": 0, "max_value": 120}, (0, 120)),
        ({"strict_min": True, "mostly": 0.5, "max_value": None}, ("nan", None)),
        ({"min_value": 1, "min_other": 2}, (2, "nan")),
    ],
)
def test_min_max_threshold(kwargs, expected):
    found = expectations.get_min_max_threshold(kwargs)
    assert [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in found] == list(expected)


# ---------------------------------------------------------------- suites from profiles


def profile(kind, condition=None, distinct=10, missing=0.0):
    return FeatureDataProfile(
        feature="f", type=kind, distinct_values=distinct, minimum=0, maximum=120,
        missing_values_percentage=missing, condition=condition,
    )  # fmt: skip


def test_a_continuous_profile_gives_a_range_and_a_not_null_expectation():
    assert expectations.expectations_from_data_profile(profile(FeatureType.Continuous)) == [
        {
            "expect_column_values_to_be_between": {
                "column": "f", "min_value": 0, "max_value": 120, "mostly": 0.9, "row_condition": None,
                "result_format": "COMPLETE",
            }  # fmt: skip
        },
        {"expect_column_values_to_not_be_null": {"column": "f", "mostly": 0.9}},
    ]


@pytest.mark.parametrize(
    "kind, distinct, margin, missing, bounds, not_null",
    [
        (FeatureType.Categorical, 10, 0.1, 0.0, (9.0, 11.0), 0.9),
        (FeatureType.Categorical, 10, 0.0, 0.0, (10, 10), 1.0),
        (FeatureType.Categorical, 0, 0.1, 0.0, (0, 0), 0.9),
        (FeatureType.ID, 10, 1.5, 0.0, (0, 25.0), -0.5),
        (FeatureType.Date, 10, -0.1, 0.25, (9.0, 11.0), 0.75),
        (FeatureType.Categorical, 10, 0.2, 0.0, (8.0, 12.0), 0.8),
    ],
)
def test_other_profiles_give_a_distinct_count_expectation(kind, distinct, margin, missing, bounds, not_null):
    first, second = expectations.expectations_from_data_profile(profile(kind, distinct=distinct, missing=missing), margin=margin)
    arguments = first["expect_column_unique_value_count_to_be_between"]
    assert (arguments["min_value"], arguments["max_value"]) == pytest.approx(bounds)
    assert second["expect_column_values_to_not_be_null"]["mostly"] == pytest.approx(not_null)


@pytest.mark.parametrize(
    "condition, row_condition",
    [
        ('"city" = "a"', '`city` == "a"'),
        # Values from the data are escaped; single quotes never appear in a row condition.
        ('"city" = "say "hi" \\ it\'s"', '`city` == "say \\"hi\\" \\\\ it\\u0027s"'),
        ('"age" = 30', "`age` == 30"),
        # Whatever follows the name is a value, never code.
        ('"a" = "b" or __import__("os")', '`a` == "\\"b\\" or __import__(\\"os\\")"'),
        ('"age" = 2.5', "`age` == 2.5"),
        ('"day" = 2020-01-01 00:00:00', '`day` == "2020-01-01 00:00:00"'),
        ("`age` > 3 and not `city` in [\"a\"]", "`age` > 3 and not `city` in [\"a\"]"),
    ],
)
def test_profile_conditions_become_checked_pandas_row_conditions(condition, row_condition):
    first, second = expectations.expectations_from_data_profile(profile(FeatureType.Continuous, condition))
    arguments = first["expect_column_values_to_be_between"]
    assert (arguments["row_condition"], arguments["condition_parser"]) == (row_condition, "pandas")
    assert "row_condition" not in second["expect_column_values_to_not_be_null"]


@pytest.mark.parametrize(
    "condition", ['"city" = nan', '"city" = None', "`age`.__class__ == 1", 'a = "b"', "x = 1"]
)
def test_profile_conditions_outside_the_grammar_are_refused(condition):
    with pytest.raises(ValueError):
        expectations.expectations_from_data_profile(profile(FeatureType.Categorical, condition))


@requires_gx
def test_a_composed_row_condition_selects_its_group(dataset):
    tricky = small_dataset(pd.DataFrame({"city": ['a"b', "it's", 'a"b', "c"], "age": [1, 2, 3, 4], "target": 0}))
    validator = expectations.get_validator(tricky)
    for record in tricky.generate_data_profile(group_by="city").feature_profiles:
        if record.feature == "age":
            expectations.add_json_suite_to_validator(validator, expectations.expectations_from_data_profile(record))
    conditions = [kwargs["row_condition"] for _, kwargs in suite_of(validator) if "row_condition" in kwargs]
    sizes = [len(tricky.to_dataframe().query(c, parser="pandas")) for c in conditions]
    assert sizes == [4, 2, 2]


# ---------------------------------------------------------------- JSON suites


class Recorder:
    """A validator that records the expectations called on it."""

    def __init__(self):
        self.calls = []

    def list_available_expectation_types(self):
        return ["expect_a", "expect_b"]

    def __getattr__(self, name):
        return lambda **kwargs: self.calls.append((name, kwargs))


def test_a_json_suite_is_applied_in_order_with_its_shorthand():
    validator = Recorder()
    expectations.add_json_suite_to_validator(
        validator, [{"expect_a": "x", "expect_b": {"column": "y", "min_value": 1}}, {"expect_a": ["p", "q"]}]
    )
    assert validator.calls == [
        ("expect_a", {"column": "x"}),
        ("expect_b", {"column": "y", "min_value": 1}),
        ("expect_a", {"column": ["p", "q"]}),
    ]
    empty = Recorder()
    expectations.add_json_suite_to_validator(empty, [])
    assert empty.calls == []


@pytest.mark.parametrize(
    "entry",
    [
        {"save_expectation_suite": {"filepath": "/tmp/x"}},
        {"__class__": "x"},
        {"expect_no_such_thing": "x"},
        {"expect_a": {"column": "x", "row_condition": "`x`.__class__ == 1", "condition_parser": "pandas"}},
        {"expect_a": {"column": "x", "row_condition": "@secret == 1", "condition_parser": "pandas"}},
        {"expect_a": {"column": "x", "row_condition": "x = 1"}},
        {"expect_a": {"column": "x", "row_condition": "`x` == 1", "condition_parser": "python"}},
    ],
)
def test_a_json_suite_may_call_only_expectations_with_grammar_conditions(entry):
    validator = Recorder()
    with pytest.raises(ValueError):
        expectations.add_json_suite_to_validator(validator, [{"expect_b": "ok"}, entry])
    # Refused whole: not even the allowed expectation before it is added.
    assert validator.calls == []


def test_a_json_row_condition_is_read_by_the_pandas_parser():
    validator = Recorder()
    expectations.add_json_suite_to_validator(validator, [{"expect_a": {"column": "x", "row_condition": "`x` > 1"}}])
    assert validator.calls == [("expect_a", {"column": "x", "row_condition": "`x` > 1", "condition_parser": "pandas"})]


@requires_gx
def test_a_json_suite_on_a_real_validator_refuses_its_other_methods(dataset):
    validator = expectations.get_validator(dataset)
    expectations.add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "age"}])
    with pytest.raises(ValueError, match="not a registered expectation"):
        expectations.add_json_suite_to_validator(validator, [{"save_expectation_suite": {"filepath": "x.json"}}])
    assert suite_of(validator) == [("expect_column_values_to_not_be_null", {"column": "age"})]
