"""A row rule checked against every row of a captured frame."""

import logging

import pandas as pd

from vemo_ostrel.core.issues.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, SegmentBuilder
from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import check_rule
from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test

ISSUE_NAME = "Data Pattern Violation"


class PandasLogicTest(VemoV2Test):
    """PandasLogicTest is a test class for validating logical data patterns."""

    name = "pandas_logic_test"

    def __call__(self, dataset, rule_logic: str, **kwargs):
        logger = logging.getLogger(__name__)
        check_rule(rule_logic)
        data = dataset.dataframe
        n = len(data)
        failing = data.query("not (" + rule_logic + ")")
        segment = (
            SegmentBuilder()
            .reset()
            .add_name("global")
            .add_business_rule(rule_logic)
            .add_global_tag(global_tag=True)
            .add_number_of_samples(n)
            .build()
        )
        found = len(failing)
        logger.info("Found " + str(found) + " rows which violate data pattern.")
        # One issue (with the row's printed form) per failing row up to the issue limit; the summary
        # keeps the true count.
        issues = [
            Issue(name=ISSUE_NAME, feature="all", segment="global", threshold=(1.0, 1.0), record=f"{row}")
            for row in failing.head(DEFAULT_ISSUE_LIMIT).iterrows()
        ]
        summary = IssueAggregate(name=ISSUE_NAME, total_issues_tested=n, issues_found=found, threshold=(1.0, 1.0))
        return pd.DataFrame([segment]), pd.DataFrame(issues), pd.DataFrame([summary])
