"""The protected-statistics step and the accuracy root-cause pipeline on a wide split.

The protected-statistics reference is the same step with every proxy and correlation measure called
once per segment (and group) in Python, as a per-call path would; the values must agree. The
root-cause reference is the same pipeline with its tree on the Python path (one metric call per side
of every candidate split); that path needs minutes per node at full size, so both are timed whole at
--reference-rows and must find the same segments; at --rows the Python path is timed on a bounded part
(the root of the run's tree, the first candidates of each column) and scaled by the candidate rows the
native run scored.

    python -m benchmarks.pipelines [--rows N] [--reference-rows N] [--features F] [--segments K]
"""
import argparse
from unittest import mock

import numpy as np
import pandas as pd

from benchmarks._bounded import machine_note, python_rate, recording
from benchmarks._report import report, timed
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.algorithms import VemoMetricDecisionTreePandas
from vemo_ostrel.core.pipelines import steps
from vemo_ostrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA
from vemo_ostrel.core.pipelines.pipeline import Pipeline
from vemo_ostrel.core.pipelines.steps import ProtectedStatsStep

BIAS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                  negative_outcome_label=0)


class Host(Pipeline):
    TYPE = "benchmark"


class Given:
    """A model wrapper that answers with predictions made beforehand."""

    def __init__(self, predictions):
        self.predictions = predictions
        self.model_fitted = "given"

    def predict(self, X):
        return self.predictions[: len(X)]


def build(rows: int, features: int, rng):
    n_cat = features // 3
    cont = [f"n{i}" for i in range(features - n_cat)]
    cat = [f"c{i}" for i in range(n_cat)]
    frame = pd.DataFrame(rng.normal(0, 1, (rows, len(cont))), columns=cont)
    for name in cat:
        frame[name] = rng.choice(np.array(["a", "b", "c", "d"], dtype=object), rows)
    target = rng.integers(0, 2, rows)
    protected = rng.integers(0, 2, rows)
    frame["n0"] += target
    # a weak region: predictions are mostly wrong where c0 is "a" and n1 is high
    predictions = target.copy()
    weak = (frame["c0"].to_numpy() == "a") & (frame["n1"].to_numpy() > 0.5)
    flip = rng.random(rows) < np.where(weak, 0.6, 0.1)
    predictions[flip] = 1 - predictions[flip]
    names = cont + cat
    dataset = BiasPandasDataset(
        x_train=frame[names], y_train=pd.Series(target, name="target"),
        protected_train=pd.Series(protected, name="gender"),
        x_valid=frame[names], y_valid=pd.Series(target, name="target"),
        protected_valid=pd.Series(protected, name="gender"),
        col={"features_col": names, "cat_col": cat, "cont_col": cont}, protected_name="gender",
        is_algorithmic=True,
    )
    return dataset, predictions


def per_call(measure, feature, other, masks, feature_first, codes=None):
    x, y = (feature, other) if feature_first else (other, feature)
    x, y = steps._numeric(x) if measure.__name__ in ("pearsons", "pointbiserial") else x, y
    return np.array([measure(x[mask], y[mask]).value for mask in masks], dtype=float)


def protected_host(dataset, segments, rng):
    labels = rng.integers(0, segments, dataset.number_of_training_samples)
    pipeline = Host(record_to_db=False)
    pipeline.store.dataset = dataset
    pipeline.store.bias_params = BIAS
    pipeline.store.segment_masks = {str(s): labels == s for s in range(segments)}
    pipeline.store.segment_business_rules = {str(s): f"segment {s}" for s in range(segments)}
    pipeline.store.segment_bias_metrics = {str(s): 0.1 for s in range(segments)}
    return pipeline


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--segments", type=int, default=20)
    parser.add_argument("--reference-rows", type=int, default=20_000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    dataset, predictions = build(args.rows, args.features, rng)
    shape = (args.rows, args.features)

    ours_host = protected_host(dataset, args.segments, np.random.default_rng(1))
    ours, _ = timed(ProtectedStatsStep(group_threshold=0).execute, ours_host.log, ours_host)
    reference_host = protected_host(dataset, args.segments, np.random.default_rng(1))
    with mock.patch.object(steps, "_measure_over_masks", per_call):
        reference, _ = timed(ProtectedStatsStep(group_threshold=0).execute, reference_host.log, reference_host)
    for table in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        got, expected = getattr(ours_host.store, table), getattr(reference_host.store, table)
        column = "correlation" if table.startswith("proxy") else "correlation_difference"
        if not np.allclose(got[column], expected[column], rtol=0, atol=1e-12, equal_nan=True):
            raise AssertionError(f"{table}: batched and per-call measures disagree")
    report(f"protected stats, {args.segments} segments", *shape, ours, reference)

    report_root_cause(args.reference_rows, args.features, with_reference=True)
    report_root_cause(args.rows, args.features, with_reference=False)


def root_cause(dataset, predictions, native: bool):
    rca = IdentifyAccuracyMetricIssuesRCA(model=Given(predictions), dataset=dataset, metric_filter=["accuracy"],
                                          threshold_lookup={"accuracy": (0.8, 1.0)})
    with mock.patch.object(VemoMetricDecisionTreePandas, "use_native_splits", native):
        rca.run()
    return [(s.business_rule, s.number_of_samples) for s in rca.get_segments()], len(rca.get_issues_output())


def report_root_cause(rows: int, features: int, with_reference: bool) -> None:
    dataset, predictions = build(rows, features, np.random.default_rng(0))
    if not with_reference:
        # the Python path at this size: timed on the root of the run's tree and scaled (benchmarks._bounded)
        with recording() as record:
            ours, (found, issues) = timed(root_cause, dataset, predictions, True)
        estimate = python_rate(record.first) * record.candidate_rows
        report("accuracy root cause", rows, features, ours, estimate,
               f"reference: Python path timed on the root at full size (2 candidates a column), scaled by the "
               f"run's candidate rows; {len(found)} segments, {issues} issues; {machine_note()}")
        return
    ours, (found, issues) = timed(root_cause, dataset, predictions, True)
    reference, (expected, _) = timed(root_cause, dataset, predictions, False)
    report("accuracy root cause", rows, features, ours, reference,
           f"{len(found)} segments, {issues} issues, same segments: {'yes' if found == expected else 'NO'}")

if __name__ == "__main__":
    main()
