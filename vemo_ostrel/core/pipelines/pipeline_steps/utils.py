"""Turns the summaries of a segment-search tree into a pipeline's segments and issues."""

from __future__ import annotations

from typing import Any, Callable, Mapping

from vemo_ostrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.pipelines.pipeline import Pipeline


def update_segments(
    segment_masks: Mapping[int, Any],
    segment_business_rules: Mapping[int, str],
    all_segments: Mapping[str, Any],
    critical_segments: Mapping[str, Any],
    pipeline: Pipeline,
    issue_name: str,
    athreshold_interval: tuple[float, float],
    feature: str | None = None,
    metric: Callable[..., Any] | None = None,
    measure: Callable[..., Any] | None = None,
    issue_aggregate: IssueAggregate | None = None,
) -> None:
    segment_builder = SegmentBuilder()
    issue_builder = IssueBuilder()

    if metric is not None:
        tag = metric.__name__
    elif measure is not None:
        tag = measure.__name__
    else:
        tag = None

    for label in segment_masks:
        segment_business_rule = segment_business_rules[label]
        summary = all_segments[segment_business_rule]

        # Segment names are text; the label's decimal form keeps equal labels equal.
        segment_builder.reset()
        segment_builder.add_name(str(label))
        segment_builder.add_business_rule(segment_business_rule)
        segment_builder.add_mask(summary.business_rule_or_mask)
        segment_builder.add_raw_business_rule(summary.raw_business_rule)
        segment_builder.add_parent_business_rule(summary.parent_business_rule)
        segment_builder.add_number_of_samples(summary.number_of_samples)
        segment_builder.add_total_number_of_samples(summary.total_number_of_samples)
        if tag is not None:
            segment_builder.add_tag({tag})
        new_label = pipeline.add_segment(segment_builder.build())

        if segment_business_rule in critical_segments:
            issue_builder.reset()
            issue_builder.add_issue_name(issue_name)
            issue_builder.add_segment(new_label)
            issue_builder.add_threshold(athreshold_interval)
            if metric is not None:
                issue_builder.add_metric(metric, summary.score)
            if measure is not None:
                issue_builder.add_measure(measure, summary.score)
            if feature is not None:
                issue_builder.add_feature_name(feature)
            issue = issue_builder.build()
            pipeline.add_issue(issue)
            if issue_aggregate is not None:
                issue_aggregate.add_issue_found(issue)
        elif issue_aggregate is not None:
            issue_aggregate.add_issue_tested()
