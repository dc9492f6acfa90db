"""Root-cause concept drift search: segment trees over the two datasets' tables, per feature, measure
and side of a threshold interval, whose segments and issues land in the running pipeline."""

from logging import Logger
from typing import Any

import numpy as np

from vemo_ostrel.core.algorithms.abstract_decision_tree import ColumnOrders
from vemo_ostrel.core.algorithms.concept_drift_decision_tree import VemoConceptDriftDecisionTree
from vemo_ostrel.core.calculation_handlers import time_as_numbers
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
    PerFeatureDriftPipeline,
    PerFeatureSearchStep,
    once,
    scott_breakpoints,
)


def column_breakpoints(base_values: Any, comparison_values: Any) -> np.ndarray:
    """Breakpoints of one column over both tables (base rows first)."""
    values = np.asarray(time_as_numbers(np.concatenate([np.asarray(base_values), np.asarray(comparison_values)])))
    count = len(values)
    if values.dtype.kind == "f":
        values = values[~np.isnan(values)]  # missing values have no place among the bins
    if not len(values):
        return np.array([np.nan, np.nan])
    return scott_breakpoints(count, np.std(values), np.max(values), np.min(values))


class RCAConceptDriftSegmentsStep(PerFeatureSearchStep):
    TAG = "RCAConceptDriftSegmentsStep - find measures below or below a threshold"
    PREFIX = "concept_drift_RCA"

    def execute(self, log: Logger, pipeline: Any, **kwargs: Any) -> None:
        pipeline.add_tag(self.TAG)
        target_name = self.base_dataset.target_name
        # The comparison table's target column takes the base dataset's target name.
        base_frame, comparison_frame = self.pandas_frames(with_target=True, target_name=target_name)
        continuous = self.base_dataset.continuous_features
        categorical = self.base_dataset.categorical_features
        run = self.new_run()
        orders = ColumnOrders()  # every tree reads the same tables: each column is sorted once

        def jobs():
            for afeature in self.features:
                log.info("RCA concept drift scan for feature " + afeature)
                is_categorical = afeature in categorical
                # Once per feature, at its first tree.
                breakpoints = (lambda: None) if is_categorical else once(
                    lambda name=afeature: column_breakpoints(base_frame[name], comparison_frame[name]))

                for measure in self.measures_list:
                    log.info("Measure = " + measure.__name__)
                    interval = self.measure_interval(measure)
                    for maximize in self.sides():
                        threshold = interval[1 if maximize else 0]
                        config = self.tree_config(afeature, threshold, measure, maximize, breakpoints(),
                                                  is_categorical)
                        config.update(categorical=categorical, continuous=continuous, target_feature=target_name)
                        self.log_search(log, maximize, threshold)
                        tree = VemoConceptDriftDecisionTree(x=base_frame, y=comparison_frame, **config,
                                                            **self.kwargs)
                        tree.column_orders = orders
                        yield tree, afeature, measure, maximize, interval

        self.record_in_order(pipeline, run, jobs())


class IdentifyConceptDriftIssuesRCA(PerFeatureDriftPipeline):
    """Pipeline automatically finds segments in the data where there is concept drift"""

    TYPE = "identify-concept-drift"
    STEP = RCAConceptDriftSegmentsStep
