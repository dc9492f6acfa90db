"""Experimental Great Expectations pipeline."""

from __future__ import annotations

from ctypes import ArgumentError
from logging import Logger
from typing import Dict, List, Optional, Tuple

import numpy as np

from vemo_ostrel.core.datasets import AbstractDataset
from vemo_ostrel.core.issues import Issue, IssueAggregate, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.step import Step

_ALL = "all"


def _expectations():
    # Imported on first run: the expectations library takes seconds to load.
    from vemo_ostrel.core import expectations

    return expectations


class GEStep(Step):
    """Great Expectations Pipeline Step"""

    def __init__(
        self,
        *,
        dataset: AbstractDataset,
        validator: Optional["Validator"],  # noqa: F821
        context: Optional["Context"],  # noqa: F821
        suite_name: Optional[str],
        results: Optional["CheckpointResult"],  # noqa: F821
        json_suite: Optional[list],
    ):
        self.dataset = dataset
        if not (validator or (context and suite_name) or results or json_suite):
            raise ArgumentError("Scan requires either a validator, context and suite name, checkpoint results or json suite")
        self.validator = validator
        self.context = context
        self.suite_name = suite_name
        self.results = results
        self.json_suite = json_suite

    def _run_checkpoint(self, log: Logger, checkpoint_name: str) -> list:
        bridge = _expectations()
        runtime_configuration = {"result_format": "COMPLETE"}
        if self.json_suite is not None:
            self.validator = bridge.get_validator(self.dataset)
            bridge.add_json_suite_to_validator(self.validator, self.json_suite)
        if self.validator is not None:
            self.validator.save_expectation_suite(discard_failed_expectations=False)
            context = self.validator.data_context
            checkpoint = context.add_or_update_checkpoint(
                name=checkpoint_name,
                validator=self.validator,
                expectation_suite_name=bridge.EXPECTATION_SUITE_NAME,
                runtime_configuration=runtime_configuration,
            )
        else:
            context = self.context
            checkpoint = context.add_or_update_checkpoint(
                name=checkpoint_name,
                batch_request=bridge._get_batch_request(self.dataset, context),
                expectation_suite_name=self.suite_name,
                runtime_configuration=runtime_configuration,
            )
        log.info("Running Great Expectation scans")
        results = bridge.get_expectation_results(checkpoint.run(result_format="COMPLETE"))
        context.checkpoint_store.delete_checkpoint(checkpoint_name)
        return results

    def _add_whole_data_segment(self, pipeline: Pipeline) -> None:
        store = pipeline.store
        if not hasattr(store, "segment_masks"):
            store.segment_masks = {}
            store.segment_business_rules = {}
        masks = store.segment_masks
        rules = store.segment_business_rules
        if _ALL not in masks:
            masks[_ALL] = np.array([])
            rules[_ALL] = _ALL
        builder = SegmentBuilder()
        builder.reset()
        builder.add_name(_ALL)
        builder.add_business_rule(rules[_ALL])
        builder.add_global_tag(True)
        builder.add_mask(masks[_ALL])
        builder.add_number_of_samples(self.dataset.number_of_samples)
        pipeline.add_segment(builder.build())

    def execute(self, log: Logger, pipeline: Pipeline, **kwargs) -> None:
        """Execute the expectations and log results"""
        checkpoint_name = f"{pipeline.name} checkpoint"
        if self.results is None:
            expectation_results = self._run_checkpoint(log, checkpoint_name)
        else:
            expectation_results = _expectations().get_expectation_results(self.results)

        self._add_whole_data_segment(pipeline)

        aggregates: Dict[Tuple[str, Optional[str]], IssueAggregate] = {}
        for result in expectation_results:
            failed = result.failed
            if failed is None and not result.success:
                # A table-level expectation reports no elements; its failure is one issue all the same.
                failed = 1
            key = (result.name, result.column)
            aggregate = aggregates.get(key)
            if aggregate is None:
                aggregate = IssueAggregate(
                    name=result.name,
                    features={result.column},
                    total_issues_tested=(result.count or 0) - (result.failed or 0),
                    threshold=result.threshold,
                )
                aggregates[key] = aggregate
                pipeline.add_aggregate_issue(aggregate)
            if failed:
                _add_identical_issues(pipeline, aggregate, result, failed)


def _add_identical_issues(pipeline: Pipeline, aggregate: IssueAggregate, result, count: int) -> None:
    """`count` identical issues on the whole data: all counted, as many kept as the pipeline's limit allows."""
    issue = Issue(name=result.name, feature=result.column, segment=_ALL, threshold=result.threshold)
    aggregate.add_issue_found(issue)
    aggregate.total_issues_tested += count - 1
    aggregate.issues_found += count - 1
    for _ in range(min(count, max(pipeline.issue_storage_limit - len(pipeline.issues), 0))):
        pipeline.add_issue(issue)


class GEPipeline(Pipeline):
    """Pipeline for running GE expectations against the dataset"""

    TYPE = "data"

    def __init__(
        self,
        *,
        dataset: AbstractDataset,
        validator: Optional["Validator"] = None,  # noqa: F821
        context: Optional["Context"] = None,  # noqa: F821
        suite_name: Optional[str] = None,
        results: Optional["CheckpointResult"] = None,  # noqa: F821
        json_suite: Optional[List] = None,
    ):
        step = GEStep(
            dataset=dataset,
            validator=validator,
            context=context,
            suite_name=suite_name,
            results=results,
            json_suite=json_suite,
        )
        super().__init__(steps=[step])
