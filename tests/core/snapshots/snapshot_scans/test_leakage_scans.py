"""Target and demographic leakage: which measure serves which feature, the threshold test, the scans end to end."""

import json
import logging
import math

import numpy as np
import pandas as pd
import pytest
from vemo_ostrel_scan_test_support import CREDIT_BIAS, CREDIT_CATEGORICAL, scan_calls, small_bias_dataset
from vemo_ostrel_scan_test_support import small_dataset, stored_snapshot

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.db.models import ScanStatus
from vemo_ostrel.core.measures import CORRELATION_MEASURES, Measure, cramersv, pearsons, pointbiserial, rankbiserial
from vemo_ostrel.core.snapshots.snapshot_scans import DemographicLeakageScan, TargetLeakageScan
from vemo_ostrel.core.snapshots.snapshot_scans.leakage_scans import (
    calculate_feature_protected_correlation_measures,
    calculate_feature_target_correlation_measures,
)
from vemo_ostrel.core.snapshots.types import SnapshotScanType
from vemo_ostrel.core.utils import load_sample

ROLES = ("continuous/continuous", "categorical/categorical", "categorical/continuous", "binary/continuous")
DEFAULT_NAMES = ("pearsons", "cramersv", "rankbiserial", "pointbiserial")
BOTH = [TargetLeakageScan, DemographicLeakageScan]


def recording_measures():
    """Four callbacks named after their role; each records its arguments and answers 0.5."""
    calls = []

    def role(name):
        def measure(first, second):
            calls.append((name, first, second))
            return Measure(name, 0.5)

        return measure

    return [role(name) for name in ROLES], calls


def same(left, right) -> bool:
    return np.array_equal(np.asarray(left), np.asarray(right))


# Rows 0-5: "two" holds two categories, "many" three.
FRAME = pd.DataFrame({
    "cont": [0.5, 1.5, 2.0, 3.5, 4.0, 6.0],
    "two": [0, 1, 0, 1, 1, 0],
    "many": ["x", "y", "z", "x", "y", "z"],
})  # fmt: skip


@pytest.mark.parametrize(
    "target, categorical, is_target_binary, expected",
    [
        # feature -> (role, first argument)
        ([0.1, 0.4, 0.2, 0.9, 0.3, 0.8], False, False,
         {"cont": (0, "target"), "two": (3, "feature"), "many": (2, "feature")}),
        ([0, 1, 0, 1, 0, 1], True, True,
         {"cont": (3, "target"), "two": (1, "feature"), "many": (1, "feature")}),
        ([0, 1, 2, 1, 0, 2], True, False,
         {"cont": (2, "target"), "two": (1, "feature"), "many": (1, "feature")}),
    ],
    ids=["continuous target", "binary target", "three-class target"],
)  # fmt: skip
def test_target_measure_follows_the_kinds_of_feature_and_target(target, categorical, is_target_binary, expected):
    cat_col = ["two", "many"] + (["target"] if categorical else [])
    dataset = small_dataset(FRAME.assign(target=target), cat_col=cat_col)
    measures, calls = recording_measures()
    result = calculate_feature_target_correlation_measures(
        snapshot=stored_snapshot(dataset), measures=measures, is_target_binary=is_target_binary
    )
    assert list(result) == ["cont", "two", "many"]
    assert [entry for entry in result.values()] == [(ROLES[expected[name][0]], 0.5) for name in result]
    for (name, first, second), feature in zip(calls, result):
        values = {"feature": dataset.feature_training(feature), "target": dataset.target_training}
        other = "target" if expected[feature][1] == "feature" else "feature"
        assert same(first, values[expected[feature][1]]) and same(second, values[other])


def split_dataset(training, validation, bias_params=None, **kwargs):
    builder = SimpleDatasetBuilder if bias_params is None else BiasDatasetBuilder
    extra = {} if bias_params is None else {"bias_params": bias_params}
    return builder.datasets(training_features=training, validation_features=validation, label="target",
                            register_creation=False, **extra, **kwargs)  # fmt: skip


def test_binary_is_counted_over_every_split_and_ids_and_dates_are_not_measured():
    # Training holds one category of "two" only; validation shows the second.
    training = pd.DataFrame({"id": [1, 2, 3], "two": ["a", "a", "a"], "x": [1.0, 2.0, 3.0], "target": [1.0, 2.0, 4.0]})
    validation = training.assign(id=[4, 5, 6], two=["b", "a", "b"])
    dataset = split_dataset(training, validation, cat_col=["two"], id_col=["id"])
    measures, calls = recording_measures()
    result = calculate_feature_target_correlation_measures(stored_snapshot(dataset), measures, False)
    assert {name: role for name, (role, _) in result.items()} == {"two": "binary/continuous", "x": ROLES[0]}
    # a binary text sample reaches the binary/continuous measure as numbers
    assert same(calls[0][1], [0.0, 0.0, 0.0])


@pytest.mark.parametrize(
    "protected, binary",
    [
        (["m", "f", "m", "f", "m", "f"], True),
        ([1, 0, 1, 0, 1, 0], True),
        (["m", None, "m", "f", None, "f"], True),  # gaps are no value
        (["m", "f", "x", "f", "m", "f"], False),
    ],
    ids=["two texts", "two numbers", "two texts with gaps", "three texts"],
)
def test_protected_attribute_is_binary_by_its_own_distinct_values(protected, binary):
    frame = FRAME.assign(target=[0, 1, 0, 1, 0, 1], p=protected)
    dataset = small_bias_dataset(frame, BiasParams("p", protected[0], protected[1], 1, 0), cat_col=["two", "many"])
    measures, calls = recording_measures()
    result = calculate_feature_protected_correlation_measures(snapshot=stored_snapshot(dataset), measures=measures)
    against_continuous = ROLES[3] if binary else ROLES[2]
    assert result == {"cont": (against_continuous, 0.5), "two": (ROLES[1], 0.5), "many": (ROLES[1], 0.5)}
    (_, first, second), (_, cat_first, cat_second) = calls[0], calls[1]
    assert same(second, dataset.feature_training("cont"))
    assert same(cat_first, dataset.feature_training("two")) and cat_second is dataset.protected_training
    if binary:
        # numbers as they are, anything else coded 0/1 in sorted order with NaN for a gap
        coded = pd.Series(protected).map({"f": 0.0, "m": 1.0}) if isinstance(protected[0], str) else protected
        assert np.array_equal(np.asarray(first, dtype=float), np.asarray(coded, dtype=float), equal_nan=True)
    else:
        assert first is dataset.protected_training


def test_binary_protected_is_found_beyond_the_training_split():
    training = pd.DataFrame({"x": [1.0, 2.0, 3.0], "p": ["m", "m", "m"], "target": [0, 1, 0]})
    validation = training.assign(p=["f", "m", "f"])
    dataset = split_dataset(training, validation, BiasParams("p", "m", "f", 1, 0))
    measures, _ = recording_measures()
    assert calculate_feature_protected_correlation_measures(stored_snapshot(dataset), measures) == {
        "x": (ROLES[3], 0.5)
    }


def test_text_binaries_are_measured_with_the_registered_measures():
    rng = np.random.default_rng(3)
    n = 400
    sex = rng.choice(["female", "male"], n)
    frame = pd.DataFrame({
        "like_sex": (sex == "male") + rng.normal(0, 0.05, n),
        "noise": rng.normal(0, 1, n),
        "flag": rng.choice(["no", "yes"], n),
        "target": rng.normal(0, 1, n),
        "sex": sex,
    })  # fmt: skip
    frame["target"] += 10 * (frame["flag"] == "yes")
    dataset = small_bias_dataset(frame, BiasParams("sex", "male", "female", 1, 0), cat_col=["flag"])
    snapshot = stored_snapshot(dataset)
    demographic = DemographicLeakageScan.execute(snapshot=snapshot)
    target = TargetLeakageScan.execute(snapshot=snapshot)
    assert [(i.feature, i.measure) for i in demographic.issues] == [("like_sex", pointbiserial)]
    assert [(i.feature, i.measure) for i in target.issues] == [("flag", pointbiserial)]
    coded = (frame["flag"] == "yes").astype(float)
    assert target.issues[0].measure_value == pytest.approx(np.corrcoef(coded, frame["target"])[0, 1], rel=1e-12)



def run_threshold_test(values, threshold=0.9, limit=10000, measure_names=None):
    measures = {"pearsons": pearsons, "cramersv": cramersv}
    names = measure_names or ["pearsons"] * len(values)
    calculated = {f"f{i}": (name, value) for i, (name, value) in enumerate(zip(names, values))}
    return DemographicLeakageScan.test_correlation_measures(calculated, measures, threshold, limit)


@pytest.mark.parametrize(
    "value, threshold, flagged",
    [
        (0.9, 0.9, False),  # equal is not above
        (0.95, 0.9, True),
        (-0.95, 0.9, True),  # the magnitude counts, the signed value is kept
        (-0.9, 0.9, False),
        (float("nan"), 0.9, False),
        (0.1, 0.0, True),  # no range check on the threshold
        (0.0, 0.0, False),
        (0.3, -0.5, True),
    ],
)
def test_threshold_test(value, threshold, flagged):
    result = run_threshold_test([value], threshold)
    (aggregate,) = result.aggregate_issues
    assert (aggregate.name, aggregate.measure, aggregate.total_issues_tested) == ("demographic_leakage_issue", pearsons, 1)
    assert aggregate.threshold == (0, threshold) and type(aggregate.threshold[0]) is int
    assert aggregate.issues_found == int(flagged)
    assert [(s.name, s.business_rule, s.mask, s.tags, s.is_global) for s in result.segments] == [
        ("all", "all", [], set(), False)
    ]
    assert result.metrics == {}
    if not flagged:
        assert result.issues == [] and aggregate.features == set() and aggregate.segments == set()
        return
    (issue,) = result.issues
    assert (issue.name, issue.feature, issue.segment) == ("demographic_leakage_issue", "f0", "all")
    assert (issue.measure, issue.measure_value, issue.metric, issue.metric_value) == (pearsons, value, None, math.inf)
    assert issue.threshold == (0.0, threshold) and type(issue.threshold[0]) is float
    assert (aggregate.features, aggregate.segments) == ({"f0"}, {"all"})


@pytest.mark.parametrize("limit, kept", [(2, ["f0", "f2"]), (0, []), (10000, ["f0", "f2", "f3"])])
def test_the_issue_cap_cuts_only_the_returned_list(limit, kept):
    result = run_threshold_test([0.95, 0.2, -0.99, 0.91, float("nan")], limit=limit)
    assert [issue.feature for issue in result.issues] == kept
    (aggregate,) = result.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested) == (3, 5)
    assert aggregate.features == {"f0", "f2", "f3"} and aggregate.segments == {"all"}


def test_one_aggregate_per_measure_in_first_use_order():
    result = run_threshold_test([0.1, 0.95, 0.99], measure_names=["cramersv", "pearsons", "cramersv"])
    assert [(a.name, a.measure, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [
        ("demographic_leakage_issue", cramersv, 2, 1), ("demographic_leakage_issue", pearsons, 1, 1),
    ]  # fmt: skip
    empty = run_threshold_test([])
    assert (len(empty.segments), empty.issues, empty.aggregate_issues, empty.metrics) == (1, [], [], {})


def test_one_name_for_two_roles_makes_one_aggregate():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 5.0], "c": ["a", "b", "a", "b"], "target": [1.0, 2.0, 3.0, 4.0]})
    snapshot = stored_snapshot(small_dataset(frame, cat_col=["c"]))
    result = TargetLeakageScan.execute(snapshot=snapshot, continuous_continuous_measure="spearmans",
                                       binary_continuous_measure="spearmans")  # fmt: skip
    (aggregate,) = result.aggregate_issues
    assert aggregate.measure.__name__ == "spearmans" and aggregate.total_issues_tested == 2


@pytest.mark.parametrize("role", range(4))
@pytest.mark.parametrize("kind", BOTH)
def test_an_unknown_measure_name_is_refused_before_anything_is_measured(kind, role, monkeypatch):
    names = list(DEFAULT_NAMES)
    names[role] = names[role].capitalize()
    arguments = dict(zip(("continuous_continuous_measure", "categorical_categorical_measure",
                          "categorical_continuous_measure", "binary_continuous_measure"), names))  # fmt: skip
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "p": ["m", "f", "m"], "target": [0, 1, 1]})
    dataset = small_bias_dataset(frame, BiasParams("p", "m", "f", 1, 0))
    monkeypatch.setattr(type(dataset), "feature_training", lambda *_: pytest.fail("a feature was read"))
    message = f'Unable to find {ROLES[role]} correlation measure "{names[role]}"'
    with pytest.raises(ValueError) as error:
        kind.execute(snapshot=stored_snapshot(dataset), **arguments)
    assert str(error.value) == message


def test_validation_reports_the_first_unknown_name_and_takes_the_first_registered_entry():
    with pytest.raises(ValueError, match='continuous/continuous correlation measure "Pearsons"$'):
        TargetLeakageScan.validate_correlation_measures("Pearsons", "cramersV")
    with pytest.raises(ValueError, match='categorical/categorical correlation measure "cramersV"$'):
        TargetLeakageScan.validate_correlation_measures(categorical_categorical_measure="cramersV")
    assert TargetLeakageScan.validate_correlation_measures() == (pearsons, cramersv, rankbiserial, pointbiserial)
    # a later entry of the same name is never chosen
    shadow = lambda x, y: Measure("pearsons", 1.0)  # noqa: E731
    shadow.__name__ = "pearsons"
    CORRELATION_MEASURES.append(shadow)
    try:
        assert DemographicLeakageScan.validate_correlation_measures()[0] is pearsons
    finally:
        CORRELATION_MEASURES.remove(shadow)


def test_target_scan_checks_names_before_reading_the_dataset():
    # No dataset at all: the name is what fails.
    with pytest.raises(ValueError, match="binary/continuous"):
        TargetLeakageScan.execute(snapshot=stored_snapshot(None), binary_continuous_measure="pointbi")


def test_datasets_without_protected_attribute_are_refused():
    dataset = small_dataset(pd.DataFrame({"x": [1.0, 2.0, 3.0], "target": [0, 1, 1]}))
    snapshot = stored_snapshot(dataset)
    # The dataset message comes first, even with an unknown name as well.
    with pytest.raises(TypeError, match="^No demographic data present in snapshot dataset.$"):
        DemographicLeakageScan.execute(snapshot=snapshot, continuous_continuous_measure="nope")
    with pytest.raises(TypeError, match="^The snapshot dataset has no demographic data.$"):
        calculate_feature_protected_correlation_measures(snapshot, TargetLeakageScan.validate_correlation_measures())
    # The number of measures is checked before the dataset is looked at.
    for calculate in (calculate_feature_protected_correlation_measures, calculate_feature_target_correlation_measures):
        extra = {} if calculate is calculate_feature_protected_correlation_measures else {"is_target_binary": True}
        with pytest.raises(ValueError):
            calculate(snapshot=None, measures=[pearsons] * 3, **extra)


def test_kind_members_and_log_lines(caplog):
    for kind, stem in ((TargetLeakageScan, "target_leakage"), (DemographicLeakageScan, "demographic_leakage")):
        assert (kind.get_scan_name(), kind.get_scan_type(), kind.get_issue_name()) == (
            kind.SCAN_NAME, SnapshotScanType.LEAKAGE_SOURCES, stem
        )
        assert kind.log.name == kind.SCAN_NAME
        parameters = kind.get_scan_parameters()
        assert parameters == {"leakage_thresholds": 0.9, **dict(zip(
            ("continuous_continuous_measure", "categorical_categorical_measure", "categorical_continuous_measure",
             "binary_continuous_measure"), DEFAULT_NAMES))}  # fmt: skip
        parameters["leakage_thresholds"] = 0.1
        assert kind.get_scan_parameters()["leakage_thresholds"] == 0.9
    assert TargetLeakageScan.get_description().startswith("Scan for target leakage issues. This scans for leakage issue  i.e.")
    assert DemographicLeakageScan.get_description().endswith("highly correlated to the protected features in the dataset.")

    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "p": ["m", "f", "m"], "target": [0, 1, 1]})
    snapshot = stored_snapshot(small_bias_dataset(frame, BiasParams("p", "m", "f", 1, 0)))
    with caplog.at_level(logging.INFO):
        TargetLeakageScan.execute(snapshot=snapshot)
        DemographicLeakageScan.execute(snapshot=snapshot)
    lines = [(r.name, r.getMessage()) for r in caplog.records if r.name.endswith("_leakage")]
    assert [message for _, message in lines] == [
        "Starting scan execution.", "Calculating feature/target correlations metrics for dataset.",
        f"Calculated feature/target correlations metrics for dataset x: pearsons={np.corrcoef([1, 2, 3], [0, 1, 1])[0, 1]}",
        "Completed scan execution.",
        "Starting scan execution.", "Calculating feature/protected feature correlations metricsfor dataset.",
        "Calculated feature/protected feature correlations metricsfor dataset x: pointbiserial=0.0.",
        "Completed scan execution.",
    ]  # fmt: skip


def test_execute_takes_missing_arguments_from_its_section(tmp_path):
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "target": [1.0, 2.1, 2.9, 4.2]})
    snapshot = stored_snapshot(small_dataset(frame))
    path = tmp_path / "config.json"
    path.write_text(json.dumps({
        "scan_target_leakage": {"leakage_threshold": 1.0, "continuous_continuous_measure": "spearmans"},
        "scan_demographic_leakage": {"leakage_threshold": 0.0},
    }))  # fmt: skip
    with vemo_config(path):
        from_section = TargetLeakageScan.execute(snapshot=snapshot)
        caller_wins = TargetLeakageScan.execute(snapshot=snapshot, leakage_threshold=0.5, issue_storage_limit=0)
    assert from_section.issues == [] and from_section.aggregate_issues[0].measure.__name__ == "spearmans"
    assert from_section.aggregate_issues[0].threshold == (0, 1.0)
    assert caller_wins.issues == [] and caller_wins.aggregate_issues[0].issues_found == 1
    # extra keywords are accepted and ignored
    assert TargetLeakageScan.execute(snapshot=snapshot, colour="blue").issues[0].measure is pearsons


# End to end: the credit sample with one feature planted near the target and one near the protected attribute.


@pytest.fixture
def planted_credit():
    frame = load_sample("credit")
    rng = np.random.default_rng(0)
    frame["repaid_score"] = frame["target"] + rng.normal(0, 0.05, len(frame))
    frame["male_score"] = (frame["gender"] == "male") + rng.normal(0, 0.05, len(frame))
    return BiasDatasetBuilder.dataset(
        frame, label="target", prediction="prediction", cat_col=CREDIT_CATEGORICAL, bias_params=CREDIT_BIAS,
        name="planted", register_creation=False,
    )  # fmt: skip


def test_each_scan_finds_its_planted_feature_and_is_stored(session, project, planted_credit):
    snapshot = project.snapshots.create(name="planted", dataset=planted_credit, model=None, bias_params=CREDIT_BIAS)
    target_tables = snapshot.scan_target_leakage()
    demographic_tables = snapshot.scan_demographic_leakage()
    for (segments, issues, aggregates), name, feature in (
        (target_tables, "target_leakage_issue", "repaid_score"),
        (demographic_tables, "demographic_leakage_issue", "male_score"),
    ):
        assert segments["name"].tolist() == ["all"]
        assert list(zip(issues["name"], issues["feature"])) == [(name, feature)]
        assert issues["measure_value"][0] > 0.99 and issues["measure"][0] == "pointbiserial"
        assert [(m, t, f) for m, t, f in zip(aggregates["measure"], aggregates["total_issues_tested"],
                                                      aggregates["issues_found"])] == [
            ("pointbiserial", 7, 1), ("cramersv", 4, 0)]  # fmt: skip
    scans = snapshot.get_all_scans()
    assert [(s.type, s.status) for s in scans] == [("LEAKAGE SOURCES", ScanStatus.COMPLETED)] * 2
    assert [[(i.issue, i.feature, i.measure) for i in s.issues] for s in scans] == [
        [("target_leakage_issue", "repaid_score", "pointbiserial")],
        [("demographic_leakage_issue", "male_score", "pointbiserial")],
    ]


def test_snapshot_methods_pass_every_argument_by_name(session, project, planted_credit, tmp_path, monkeypatch):
    target_calls, demographic_calls = (scan_calls(monkeypatch, kind) for kind in BOTH)
    snapshot = project.snapshots.create(name="planted", dataset=planted_credit, model=None)
    defaults = {"leakage_threshold": 0.9, **dict(zip(
        ("continuous_continuous_measure", "categorical_categorical_measure", "categorical_continuous_measure",
         "binary_continuous_measure"), DEFAULT_NAMES)), "issue_storage_limit": 10000}  # fmt: skip
    snapshot.scan_target_leakage()
    snapshot.scan_demographic_leakage()
    assert (target_calls, demographic_calls) == ([defaults], [defaults])

    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_target_leakage": {"leakage_threshold": 0.999, "issue_storage_limit": 3},
                                "scan_demographic_leakage": {"binary_continuous_measure": "nope"}}))  # fmt: skip
    with vemo_config(path):
        _, issues, _ = snapshot.scan_target_leakage()
        snapshot.scan_target_leakage(0.5)
        with pytest.raises(ValueError, match='binary/continuous correlation measure "nope"'):
            snapshot.scan_demographic_leakage()
        with pytest.raises(TypeError, match="colour"):
            snapshot.scan_target_leakage(colour="blue")
    assert issues.empty
    assert target_calls[1:] == [{**defaults, "leakage_threshold": 0.999, "issue_storage_limit": 3},
                                {**defaults, "leakage_threshold": 0.5, "issue_storage_limit": 3}]
    assert demographic_calls[1:] == [{**defaults, "binary_continuous_measure": "nope"}]
    # The refused measure name failed after the scan was announced: it is stored as failed.
    assert [s.status for s in snapshot.get_all_scans()][-1] == ScanStatus.FAILED
