"""The accuracy, bias and per-feature metric scans, executed directly on small snapshots."""

import logging

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import small_bias_dataset, small_dataset, stored_snapshot

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.models import BaseModel
from vemo_ostrel.core.snapshots import SnapshotScanType
from vemo_ostrel.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    DistributionChangeMetricScan,
    MixedDatatypesMetricScan,
)


class Answers(BaseModel):
    """A model that answers fixed predictions; None until it is fitted, when `late` is set."""

    def __init__(self, answers, late=False):
        super().__init__(model_fitted=None if late else self, model_architecture=self)
        self.answers, self.fits = answers, 0

    def fit(self, X, y):
        self.fits += 1
        self.model_fitted = self
        return self

    def predict(self, X):
        return self.answers if self.model_fitted is not None else None


# Accuracy


def test_accuracy_values_filter_and_labels(tiny):
    snapshot = stored_snapshot(tiny)
    result = AccuracyMetricScan.execute(snapshot=snapshot, thresholds={"accuracy": (0.8, 1.0)})
    assert result.metrics == {"accuracy": 0.75, "true_pos_rate": 1.0, "true_neg_rate": 0.5}
    assert [(i.name, i.metric_value) for i in result.issues] == [("accuracy_below_threshold", 0.75)]

    filtered = AccuracyMetricScan.execute(snapshot=snapshot, metric_filter=["true_neg_rate", "accuracy", "nope"])
    assert list(filtered.metrics) == ["accuracy", "true_neg_rate"]
    for nothing in ([], ["nope"]):
        none = AccuracyMetricScan.execute(snapshot=snapshot, metric_filter=nothing)
        assert none.metrics == {} and none.segments[0].tags == set() and none.aggregate_issues == []

    # The snapshot's own bias parameters decide the outcome labels.
    snapshot.bias_params = BiasParams(None, None, None, positive_outcome_label=0, negative_outcome_label=1)
    swapped = AccuracyMetricScan.execute(snapshot=snapshot, positive_outcome_label=1, negative_outcome_label=0)
    assert (swapped.metrics["true_pos_rate"], swapped.metrics["true_neg_rate"]) == (0.5, 1.0)


@pytest.mark.parametrize("late", [False, True])
def test_accuracy_predictions_come_from_the_model(late):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "target": [0, 1, 0, 1]})
    model = Answers(np.array([[0], [1], [1], [1]]), late=late)  # one column per row
    result = AccuracyMetricScan.execute(snapshot=stored_snapshot(small_dataset(frame), model=model))
    assert result.metrics["accuracy"] == 0.75 and model.fits == (1 if late else 0)


def test_accuracy_refuses_what_it_cannot_scan():
    frame = pd.DataFrame({"x": [1.0, 2.0], "target": [0, 1]})
    with pytest.raises(ValueError, match="^Unable to scan for accuracy issues .* no model and the dataset does not"):
        AccuracyMetricScan.execute(snapshot=stored_snapshot(small_dataset(frame)))
    with pytest.raises(ValueError, match="^Unable to scan for accuracy issues on this snapshot as it has no dataset"):
        AccuracyMetricScan.execute(snapshot=stored_snapshot(None, model=Answers([0, 1])))


@pytest.mark.parametrize("limit, kept", [(0, []), (1, ["accuracy"]), (10, ["accuracy", "true_neg_rate"]),
                                         (None, ["accuracy", "true_neg_rate"]), (-1, ["accuracy"])])  # fmt: skip
def test_issue_cap_keeps_the_counts(tiny, limit, kept):
    result = AccuracyMetricScan.execute(
        snapshot=stored_snapshot(tiny), thresholds={"accuracy": (0.9, 1.0), "true_neg_rate": (0.6, 1.0)},
        issue_storage_limit=limit,
    )
    assert [i.metric.__name__ for i in result.issues] == kept
    assert sum(a.issues_found for a in result.aggregate_issues) == 2


def test_accuracy_logs_four_info_lines(tiny, caplog):
    caplog.set_level(logging.INFO, logger="scan_accuracy_metrics")
    AccuracyMetricScan.execute(snapshot=stored_snapshot(tiny), metric_filter=["accuracy"])
    assert [r.getMessage() for r in caplog.records if r.name == "scan_accuracy_metrics"] == [
        "Starting scan execution.",
        "Calculating accuracy metrics for dataset.",
        "Computed accuracy metrics for the dataset {'accuracy': 0.75}",
        "Completed scan execution.",
    ]


# Bias

GROUPS = BiasParams("g", "a", "b", 1, 0)


def bias_frame(b_predictions):
    predictions = [1, 0, 0, 0, 0] + b_predictions
    return pd.DataFrame({
        "x": np.arange(len(predictions), dtype=float), "g": ["a"] * 5 + ["b"] * len(b_predictions),
        "target": [1, 0, 1, 0, 1] + [1] * len(b_predictions), "prediction": predictions,
    })  # fmt: skip


@pytest.mark.parametrize("b_predictions, parity", [([1, 0], 0.3), ([0, 0], 0.2)])
def test_bias_is_the_absolute_group_difference(b_predictions, parity, caplog):
    caplog.set_level(logging.WARNING)
    dataset = small_bias_dataset(bias_frame(b_predictions), GROUPS, prediction="prediction")
    result = BiasMetricScan.execute(
        snapshot=stored_snapshot(dataset, bias_params=GROUPS),
        metric_filter=["individual_fairness_cf", "equal_opportunity", "demographic_parity"],
        thresholds={"demographic_parity": (0.0, 0.1)}, ignore_lower_threshold=True, ignore_upper_threshold=False,
    )  # fmt: skip
    # Registry order, whatever the filter's order; an unprivileged value of 0 gives the real difference.
    assert list(result.metrics) == ["demographic_parity", "equal_opportunity", "individual_fairness_cf"]
    assert result.metrics["demographic_parity"] == pytest.approx(parity)
    assert [i.name for i in result.issues] == ["demographic_parity_above_threshold"]
    assert np.isnan(result.metrics["individual_fairness_cf"])
    assert "Metric 'individual_fairness_cf' has no value" in caplog.text


def test_bias_refuses_in_order():
    no_predictions = small_bias_dataset(bias_frame([1, 0]).drop(columns="prediction"), GROUPS)
    with_predictions = small_bias_dataset(bias_frame([1, 0]), GROUPS, prediction="prediction")
    plain = small_dataset(bias_frame([1, 0]), prediction="prediction")
    cases = [
        (stored_snapshot(no_predictions), "has no model and the dataset does not provide predictions"),
        (stored_snapshot(with_predictions), "has no bias paramaters"),
        (stored_snapshot(plain, bias_params=GROUPS), "does not contain a bias dataset"),
    ]
    for snapshot, message in cases:
        with pytest.raises(ValueError, match="^Unable to scan for bias issues on this snapshot as it " + message):
            BiasMetricScan.execute(snapshot=snapshot)


def test_scan_classes_describe_themselves():
    kinds = {
        AccuracyMetricScan: ("scan_accuracy_metrics", SnapshotScanType.ACCURACY_METRICS),
        BiasMetricScan: ("scan_bias_metrics", SnapshotScanType.ACCURACY_METRICS),
        CategoricalDataMetricsScan: ("scan_categorical_data_metrics", SnapshotScanType.DATA_ISSUES),
        DistributionChangeMetricScan: ("scan_distribution_change_metrics", SnapshotScanType.DISTRIBUTION_CHANGE),
        MixedDatatypesMetricScan: ("scan_mixed_datatypes_metrics", SnapshotScanType.MIXED_DATATYPES),
    }
    for kind, (name, scan_type) in kinds.items():
        assert (kind.get_scan_name(), kind.log.name, kind.get_scan_type()) == (name, name, scan_type)
        assert kind.get_description().startswith("Scan for ")
        assert kind.get_scan_parameters() == kind.get_scan_parameters()
        assert kind.get_scan_parameters() is not kind.get_scan_parameters()
    assert list(BiasMetricScan.get_scan_parameters())[-1] == "negative_outcome_lavel"
    assert AccuracyMetricScan.get_scan_parameters()["metric_filter"] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert list(CategoricalDataMetricsScan.get_scan_parameters()) == [
        "thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "metric_filter", "features",
        "comparison_dataset",
    ]  # fmt: skip
    assert DistributionChangeMetricScan.get_scan_parameters()["thresholds"] == {
        "anderson_darling": (0.5, 1.0), "kolmogorov_smirnov": (0.5, 1.0),
    }  # fmt: skip
    assert len(MixedDatatypesMetricScan.get_scan_parameters()["thresholds"]) == 9


# Per-feature metric scans

BASE = pd.DataFrame({
    "id": [1, 2, 3, 4], "colour": ["red", "red", "blue", "blue"], "size": ["s", "m", "s", "m"],
    "x": [1.0, 2.0, 3.0, 4.0], "only_here": [1.0, 1.0, 1.0, 1.0], "target": [0, 1, 0, 1],
})  # fmt: skip
COMPARISON = pd.DataFrame({
    "id": [5, 6, 7, 8], "colour": ["green", "pink", "blue", "red"], "size": ["s", "m", "l", "m"],
    "x": [9.0, 8.0, 7.0, 6.0], "target": [2, 1, 0, 1],
})  # fmt: skip


def compared(base=BASE, comparison=COMPARISON):
    categorical = ["colour", "size", "target"]

    def build(frame):
        return small_dataset(frame, cat_col=[c for c in categorical if c in frame], id_col=["id"])

    return stored_snapshot(build(base), comparison=None if comparison is None else build(comparison))


def missing(result):
    return [(i.feature, i.metric_value) for i in result.issues]


def test_categorical_data_finds_new_categories():
    snapshot = compared()
    assert snapshot.dataset.categorical_features == ("colour", "size")
    result = CategoricalDataMetricsScan.execute(snapshot=snapshot, features=None)
    # Defaults: lower side ignored, interval (0.0, 1.0): two new colours are one too many.
    assert missing(result) == [("colour", 2)]
    (above,) = result.aggregate_issues
    assert (above.name, above.total_issues_tested, above.issues_found) == ("missing_categories_above_threshold", 2, 1)

    # Listed features: skipped when a dataset lacks them or when they are ids; the target counts; twice is once.
    listed = CategoricalDataMetricsScan.execute(
        snapshot=snapshot, features=["only_here", "id", "target", "size", "target"],
        thresholds={"missing_categories": (0, 0)},
    )
    assert missing(listed) == [("target", 1), ("size", 1)]


def test_distribution_change_tests_continuous_features():
    result = DistributionChangeMetricScan.execute(
        snapshot=compared(), features=None, ignore_lower_threshold=False, ignore_upper_threshold=True,
        thresholds={"kolmogorov_smirnov": (0.05, 1.0)},
    )  # fmt: skip
    assert [(i.feature, i.name) for i in result.issues] == [("x", "kolmogorov_smirnov_below_threshold")]
    assert {a.name: a.total_issues_tested for a in result.aggregate_issues} == {
        "anderson_darling_below_threshold": 1, "kolmogorov_smirnov_below_threshold": 1,
    }  # fmt: skip


def test_mixed_datatypes_reads_the_base_dataset_alone(caplog):
    caplog.set_level(logging.DEBUG, logger="scan_mixed_datatypes_metrics")
    snapshot = compared(comparison=None)
    result = MixedDatatypesMetricScan.execute(
        snapshot=snapshot, features=[], metric_filter=["check_mixed_capitalisation", "check_unique_integers"]
    )
    tested = {a.name: a.total_issues_tested for a in result.aggregate_issues}
    # Every feature column but the id, numbers included; run directly, the upper side is ignored.
    assert tested == {"check_mixed_capitalisation_below_threshold": 4, "check_unique_integers_below_threshold": 4}
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    # Each line shows the feature's values so far, the new one included.
    assert debug[0].startswith("Calculated drift measure 'check_mixed_capitalisation' for colour - {'check_mixed_")
    assert [line.count("MixedDatatypesMetric(") for line in debug[:4]] == [1, 2, 1, 2]
    with pytest.raises(ValueError, match="Unknown feature nope"):
        MixedDatatypesMetricScan.execute(snapshot=snapshot, features=["nope"])


@pytest.mark.parametrize(
    "kind, what, needs_comparison",
    [
        (CategoricalDataMetricsScan, "categorical data", True),
        (DistributionChangeMetricScan, "distribution change", True),
        (MixedDatatypesMetricScan, "mixed datatypes", False),
    ],
)
def test_missing_datasets_are_refused_clearly(kind, what, needs_comparison):
    prefix = f"^Unable to scan for {what} issues on this snapshot as it "
    base_only = compared(comparison=None)
    comparison_only = stored_snapshot(None, comparison=base_only.dataset)
    neither = stored_snapshot(None)
    with pytest.raises(ValueError, match=prefix + "missing datasets to run on."):
        kind.execute(snapshot=neither, features=None)
    with pytest.raises(ValueError, match=prefix + "has no base dataset."):
        kind.execute(snapshot=comparison_only, features=None)
    if needs_comparison:
        with pytest.raises(ValueError, match=prefix + "has no comparison dataset"):
            kind.execute(snapshot=base_only, features=None)
    else:
        assert kind.execute(snapshot=base_only, features=None).segments[0].name == "all"


def test_execute_takes_left_out_arguments_from_its_section(tmp_path):
    snapshot = compared()
    with pytest.raises(TypeError, match="features"):
        CategoricalDataMetricsScan.execute(snapshot=snapshot)
    config = tmp_path / "config.json"
    config.write_text(
        '{"scan_categorical_data_metrics": {"features": ["size"], "thresholds": {"missing_categories": [0, 0]}},'
        ' "scan_accuracy_metrics": {"metric_filter": ["accuracy"], "issue_storage_limit": 0}}'
    )
    with vemo_config(config):
        from_section = CategoricalDataMetricsScan.execute(snapshot=snapshot)
        given = CategoricalDataMetricsScan.execute(snapshot=snapshot, features=["colour"], thresholds=None)
    assert missing(from_section) == [("size", 1)] and from_section.issues[0].threshold == [0, 0]
    assert missing(given) == [("colour", 2)]
