"""The expectations pipeline: its sources of results, the whole-data segment, aggregates and issues."""

import logging
import math
from ctypes import ArgumentError
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets import SimpleDatasetBuilder
from vemo_ostrel.core.pipelines import GEPipeline, PipelineState
from vemo_ostrel.core.pipelines.ge_pipeline import GEStep

REFUSED = "Scan requires either a validator, context and suite name, checkpoint results or json suite"


def small_dataset(frame):
    return SimpleDatasetBuilder.datasets(
        training_features=frame, validation_features=frame, label="target", register_creation=False
    )


@pytest.fixture
def dataset():
    return small_dataset(pd.DataFrame({"age": [20, 30, 40, 150, 60], "city": list("abcab"), "target": [0, 1, 0, 1, 0]}))


def checkpoint_result(*entries):
    """A checkpoint result of (success, name, kwargs, result dictionary) entries."""
    records = [
        SimpleNamespace(success=success, expectation_config=SimpleNamespace(expectation_type=name, kwargs=kwargs),
                        result=result)  # fmt: skip
        for success, name, kwargs, result in entries
    ]
    return SimpleNamespace(list_validation_results=lambda: [SimpleNamespace(results=records)])


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"{name} used")


@pytest.mark.parametrize(
    "arguments",
    [{}, {"context": object()}, {"suite_name": "s"}, {"context": object(), "suite_name": ""}, {"json_suite": []}],
)
def test_a_refused_combination_fails_at_construction(dataset, arguments):
    with pytest.raises(ArgumentError, match=REFUSED):
        GEPipeline(dataset=dataset, **arguments)
    with pytest.raises(TypeError):
        GEStep(dataset=dataset)  # every argument is required by keyword


def aggregates_of(pipeline):
    return [(a.name, a.features, a.total_issues_tested, a.issues_found, a.segments) for a in pipeline.get_aggregate_issues()]


def test_results_become_one_aggregate_per_pair_and_one_issue_per_failed_element(dataset, caplog):
    results = checkpoint_result(
        (False, "between", {"column": "age", "min_value": 0, "max_value": 120}, {"element_count": 1000, "unexpected_count": 10}),
        (False, "between", {"column": "age", "min_value": 0, "max_value": 99}, {"element_count": 1000, "unexpected_count": 3}),
        (True, "not_null", {"column": "age"}, {"element_count": 1000, "unexpected_count": 0}),
        (True, "row_count", {"value": 10}, {"observed_value": 10}),
        (False, "row_count", {"min_value": 3, "max_value": 4}, {"observed_value": 10}),
        (False, "columns", {"column_list": ["a", "b"]}, {}),
    )
    # Given results, nothing else is read: no suite saved, no checkpoint, nothing logged.
    pipeline = GEPipeline(dataset=dataset, results=results, validator=Untouchable(), context=Untouchable(), suite_name="s")
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" not in caplog.text
    assert aggregates_of(pipeline) == [
        ("between", {"age"}, 1000 + 3, 13, {"all"}),
        ("not_null", {"age"}, 1000, 0, set()),
        # Table-level: tested once; a failure is one issue, never a success.
        ("row_count", {None}, 1, 1, {"all"}),
        ("columns", {"a, b"}, 1, 1, {"all"}),
    ]
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.segment) for i in issues] == (
        [("between", "age", "all")] * 13 + [("row_count", None, "all"), ("columns", "a, b", "all")]
    )
    assert [i.threshold for i in issues[:14]] == [(0, 120)] * 10 + [(0, 99)] * 3 + [(3, 4)]
    assert all(math.isnan(v) for v in issues[-1].threshold)


def test_the_issue_limit_keeps_issues_while_the_aggregate_counts_them_all(dataset):
    results = checkpoint_result((False, "e", {"column": "age"}, {"element_count": 50_000, "unexpected_count": 20_000}))
    pipeline = GEPipeline(dataset=dataset, results=results)
    pipeline.issue_storage_limit = 7
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 7
    assert aggregates_of(pipeline) == [("e", {"age"}, 50_000, 20_000, {"all"})]


def test_the_whole_data_segment(dataset):
    pipeline = GEPipeline(dataset=dataset, results=checkpoint_result())
    pipeline.run()
    pipeline.run()  # a second run finds the store entries in place and yields the same
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 10)
    assert isinstance(segment.mask, np.ndarray) and segment.mask.size == 0
    assert pipeline.store.segment_business_rules == {"all": "all"}
    assert pipeline.get_issues_output() == [] and pipeline.get_aggregate_issues() == []


def test_bounds_in_the_wrong_order_end_the_run_as_failed(dataset):
    results = checkpoint_result((False, "e", {"column": "age", "min_value": 5, "max_value": 1}, {"unexpected_count": 1}))
    pipeline = GEPipeline(dataset=dataset, results=results)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED


# ---------------------------------------------------------------- against the library itself

gx_bridge = pytest.importorskip("vemo_ostrel.core.expectations")
requires_gx = pytest.mark.skipif(gx_bridge.gx is gx_bridge.NO_GE_MODULE, reason="Great Expectations missing")


def checkpoint_names(context):
    return list(context.list_checkpoints())


@requires_gx
def test_a_validator_runs_through_a_checkpoint_of_its_own_context(dataset, caplog):
    validator = gx_bridge.get_validator(dataset)
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=120)
    validator.expect_table_row_count_to_equal(value=3)
    other_context = gx_bridge.get_context(small_dataset(pd.DataFrame({"age": [1], "target": [0]})))
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=other_context, suite_name="elsewhere")
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" in caplog.text
    # 150 appears in both halves of the data; the row count is 10, not 3.
    assert aggregates_of(pipeline) == [
        ("expect_column_values_to_be_between", {"age"}, 10, 2, {"all"}),
        ("expect_table_row_count_to_equal", {None}, 1, 1, {"all"}),
    ]
    assert checkpoint_names(validator.data_context) == []


@requires_gx
def test_a_json_suite_goes_to_the_datasets_own_validator(dataset):
    given = gx_bridge.get_validator(small_dataset(pd.DataFrame({"age": [1], "target": [0]})))
    pipeline = GEPipeline(dataset=dataset, validator=given, json_suite=[{"expect_column_values_to_be_in_set": {"column": "city", "value_set": ["a", "b"]}}])
    pipeline.run()
    assert pipeline.steps[0].validator is gx_bridge.get_validator(dataset) is not given
    assert len(given.expectation_suite.expectations) == 0
    assert aggregates_of(pipeline) == [("expect_column_values_to_be_in_set", {"city"}, 10, 2, {"all"})]


@requires_gx
def test_a_context_runs_its_named_suite_on_the_dataset(dataset):
    context = gx_bridge.get_context(small_dataset(pd.DataFrame({"age": [1], "target": [0]})))
    suite = context.add_or_update_expectation_suite(expectation_suite_name="mine")
    suite.add_expectation(
        gx_bridge.gx.core.ExpectationConfiguration(
            expectation_type="expect_column_values_to_be_between", kwargs={"column": "age", "max_value": 100}
        )
    )
    context.add_or_update_expectation_suite(expectation_suite=suite)
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name="mine")
    pipeline.run()
    assert aggregates_of(pipeline) == [("expect_column_values_to_be_between", {"age"}, 10, 2, {"all"})]
    assert pipeline.get_aggregate_issues()[0].threshold[1] == 100
    assert checkpoint_names(context) == []
