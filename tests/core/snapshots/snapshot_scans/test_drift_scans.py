"""Feature and target drift scans: classes, intervals and aggregates, the threshold test, the runs of
execute, and the native roads of the built-in measures against the measures themselves."""
import json
import logging
import math
import runpy
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon

from vemo_ostrel.core import config
from vemo_ostrel.core.measures import DRIFT_MEASURES, DriftMeasure, drift_measure, jensen_shannon, psi
from vemo_ostrel.core.snapshots.snapshot_scans import (
    AbstractSnapshotScan,
    ConceptDriftMetricScan,
    DriftMetricScan,
    TargetDriftMetricScan,
)
from vemo_ostrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as concept_module
from vemo_ostrel.core.snapshots.snapshot_scans import drift_metrics_scan as drift_module
from vemo_ostrel.core.snapshots.types import SnapshotScanType


support = SimpleNamespace(**runpy.run_path(str(Path(__file__).with_name("drift_support.py"))))
registries, no_config = support.registries, support.no_config
NAN = float("nan")


@pytest.fixture
def datasets():
    rng = np.random.default_rng(7)

    def frame(n, shift):
        return pd.DataFrame({
            "b_num": rng.normal(shift, 1.0, n),
            "a_cat": rng.choice(["x", "y", "z"], n, p=[0.6 - shift / 2, 0.3, 0.1 + shift / 2]),
            "c_int": rng.integers(0, 5, n),
            "target": rng.integers(0, 2, n),
        })

    base = support.dataset(frame(400, 0.0), categorical=["a_cat"], name="base")
    comparison = support.dataset(frame(300, 0.4), categorical=["a_cat"], name="comparison")
    return base, comparison


# ------------------------------------------------------------------------------------ classes


@pytest.mark.parametrize("scan, name, scan_type, description", [
    (DriftMetricScan, "scan_drift_metrics", SnapshotScanType.ACCURACY_METRICS,
     "Scan for drift issues. This scans for issues in drift of features between the base dataset and the "
     "comparison dataset and in the snapshot."),
    (TargetDriftMetricScan, "scan_target_drift_metrics", SnapshotScanType.DRIFT_METRICS,
     "Scan for target drift issues. This scans for issues in drift of a target feature between the base dataset "
     "and a comparison dataset."),
    (ConceptDriftMetricScan, "scan_concept_drift_metrics", SnapshotScanType.DRIFT_METRICS,
     "Scan for concept drift issues. This scans for issues in drift of a feature between the base dataset and a "
     "comparison dataset."),
])
def test_scan_classes(scan, name, scan_type, description):
    assert scan.__bases__ == (AbstractSnapshotScan,)
    assert scan.SCAN_NAME == scan.get_scan_name() == scan.log.name == name
    assert scan.get_scan_type() is scan_type
    assert scan.get_description() == description
    assert scan.execute.__name__ == "execute"
    parameters = scan.get_scan_parameters()
    concept = scan is ConceptDriftMetricScan
    names = ["earth_mover_distance", "jensen_shannon_distance", "kl_divergence"] if concept else [
        "psi", "jensen_shannon", "kolmogorov_smirnov"]
    interval = (0.0, 0.2) if concept else (0.5, 1.0)
    listed = "concept_drift_measures" if concept else "drift_measures"
    assert parameters == {"thresholds": {n: interval for n in names}, "ignore_lower_threshold": True,
                          "ignore_upper_threshold": False, listed: names}
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold", listed]


def test_a_subclass_reports_its_own_name():
    class Renamed(DriftMetricScan):
        SCAN_NAME = "renamed"

    assert Renamed.get_scan_name() == "renamed" and Renamed.get_scan_type() is SnapshotScanType.ACCURACY_METRICS


# --------------------------------------------------------------------- intervals and aggregates


@pytest.mark.parametrize("module, prefix", [(drift_module, "feature_drift"), (concept_module, "concept_drift")])
def test_aggregate_dict_per_module(module, prefix):
    aggregates = module.create_issue_aggregate_dict(DRIFT_MEASURES[:2], {"jensen_shannon": (0.9, 0.1)})
    assert list(aggregates) == [f"{prefix}_(psi)_below_threshold", f"{prefix}_(psi)_above_threshold",
                                f"{prefix}_(jensen_shannon)_below_threshold",
                                f"{prefix}_(jensen_shannon)_above_threshold"]
    names = [a.name for a in aggregates.values()]
    assert names == [f"{prefix}_below_threshold", f"{prefix}_above_threshold"] * 2
    # an inverted interval is kept as given
    assert [a.threshold for a in aggregates.values()] == [(0.5, 1.0)] * 2 + [(0.9, 0.1)] * 2
    assert [a.measure for a in aggregates.values()] == [DRIFT_MEASURES[0]] * 2 + [DRIFT_MEASURES[1]] * 2
    assert all(a.total_issues_tested == a.issues_found == 0 and a.features == set() for a in aggregates.values())
    assert list(module.create_issue_aggregate_dict(DRIFT_MEASURES[:1], ignore_thresholds=(True, False))) == [
        f"{prefix}_(psi)_above_threshold"]
    # a KS p-value without a threshold of the caller's is tested below 0.05 whatever the flags
    ks_only = module.create_issue_aggregate_dict(DRIFT_MEASURES, ignore_thresholds=(True, True))
    assert {key: a.threshold for key, a in ks_only.items()} == {
        f"{prefix}_(kolmogorov_smirnov)_below_threshold": (0.05, 1.0)}
    assert module.create_issue_aggregate_dict(DRIFT_MEASURES, {"kolmogorov_smirnov": (0.5, 1.0)},
                                              ignore_thresholds=(True, True)) == {}
    assert module.create_issue_aggregate_dict([]) == {}


def test_aggregates_of_two_measures_of_one_name_share_their_keys():
    def psi(a, b):  # noqa: F811 - a second measure of the same name
        return 0.0

    aggregates = drift_module.create_issue_aggregate_dict([DRIFT_MEASURES[0], DRIFT_MEASURES[1], psi])
    assert list(aggregates)[:2] == ["feature_drift_(psi)_below_threshold", "feature_drift_(psi)_above_threshold"]
    assert aggregates["feature_drift_(psi)_above_threshold"].measure is psi


@pytest.mark.parametrize("value, lookup, flags, expected", [
    (0.7, None, (False, False), (0.5, 1.0, (0.5, 1.0))),
    (0.3, None, (True, False), (0.3, 1.0, (0.5, 1.0))),
    (0.7, None, (True, False), (0.5, 1.0, (0.5, 1.0))),
    (1.4, None, (False, True), (0.5, 1.4, (0.5, 1.0))),
    (0.2, None, (True, True), (0.2, 1.0, (0.5, 1.0))),
    (1.4, None, (True, True), (0.5, 1.4, (0.5, 1.0))),
    (0.7, {"other": (0.0, 0.1)}, (False, False), (0.5, 1.0, (0.5, 1.0))),
    (0.05, {"m": (0.0, 0.1)}, (False, False), (0.0, 0.1, (0.0, 0.1))),
])
def test_threshold_from_value(value, lookup, flags, expected):
    for module in (drift_module, concept_module):
        assert module.calculate_threshold_from_value(value, "m", lookup, flags) == expected


def test_threshold_of_nan_and_bad_shapes():
    low, high, interval = drift_module.calculate_threshold_from_value(NAN, "m", None, (True, False))
    assert math.isnan(low) and (high, interval) == (1.0, (0.5, 1.0))
    assert drift_module.calculate_threshold_from_value(NAN, "m", None, (False, False)) == (0.5, 1.0, (0.5, 1.0))
    for lookup, flags in [(None, (True,)), (None, (True, False, True)), ({"m": (0.1, 0.2, 0.3)}, (False, False))]:
        with pytest.raises(ValueError):
            drift_module.calculate_threshold_from_value(0.5, "m", lookup, flags)
    with pytest.raises(ValueError):
        drift_module.create_issue_aggregate_dict(DRIFT_MEASURES, ignore_thresholds=(True,))


# ----------------------------------------------------------------------------- threshold test


def run_test(values, thresholds=None, flags=(True, False)):
    """test_metrics of one measure (psi) over features with the given values."""
    calculated = {f"f{i}": {"psi": DriftMeasure("psi", v)} for i, v in enumerate(values)}
    return DriftMetricScan.test_metrics([psi], calculated, thresholds, flags)


def counts(result):
    return [(a.name, a.total_issues_tested, a.issues_found, sorted(a.features)) for a in result.aggregate_issues]


@pytest.mark.parametrize("values, thresholds, flags, issues, aggregate_counts", [
    # lower side ignored (the default): only values above 1.0 are issues; bounds are inclusive
    ([0.3, 1.0, 1.2], None, (True, False), [("feature_drift_above_threshold", "f2", 1.2, (0.5, 1.0))],
     [("feature_drift_above_threshold", 3, 1, ["f2"])]),
    # both sides: 0.4 is below, 0.5 passes
    ([0.4, 0.5], None, (False, False), [("feature_drift_below_threshold", "f0", 0.4, (0.5, 1.0))],
     [("feature_drift_below_threshold", 2, 1, ["f0"]), ("feature_drift_above_threshold", 2, 0, [])]),
    ([0.05, 0.15], {"psi": (0.0, 0.1)}, (True, False), [("feature_drift_above_threshold", "f1", 0.15, (0.0, 0.1))],
     [("feature_drift_above_threshold", 2, 1, ["f1"])]),
    ([5.0, -5.0], None, (True, True), [], []),
])
def test_values_against_intervals(values, thresholds, flags, issues, aggregate_counts):
    result = run_test(values, thresholds, flags)
    assert [(i.name, i.feature, i.measure_value, i.threshold) for i in result.issues] == issues
    assert all(i.segment == "all" and i.measure is psi and i.metric is None for i in result.issues)
    assert counts(result) == aggregate_counts
    assert result.metrics == {}
    (segment,) = result.segments
    assert (segment.name, segment.business_rule, segment.tags, segment.mask, segment.number_of_samples) == (
        "all", "all", {"psi"}, [], 0)


def test_nan_above_an_interval_that_is_checked_is_an_issue():
    result = run_test([NAN])
    assert [i.name for i in result.issues] == ["feature_drift_above_threshold"]
    assert math.isnan(result.issues[0].measure_value)


@pytest.mark.parametrize("value", [NAN, None], ids=["nan", "none"])
@pytest.mark.parametrize("flags, aggregate_counts", [
    ((False, True), [("feature_drift_below_threshold", 1, 0, [])]),
    ((True, True), []),
])
def test_missing_value_on_an_ignored_side_passes_with_a_warning(value, flags, aggregate_counts, caplog):
    # The upper side is ignored, so there is no above aggregate to hold a NaN (or None): it is
    # counted as tested where it can be, and a warning names the feature and the measure.
    with caplog.at_level(logging.WARNING, logger="scan_drift_metrics"):
        result = run_test([value], flags=flags)
    assert result.issues == [] and counts(result) == aggregate_counts
    assert [r.getMessage() for r in caplog.records] == [
        "Measure 'psi' of feature 'f0' has no value (nan); it passes as clean."]


def test_none_is_tested_as_nan():
    result = run_test([None], flags=(False, False))
    assert [i.name for i in result.issues] == ["feature_drift_above_threshold"]
    assert math.isnan(result.issues[0].measure_value)


def test_target_drift_test_names_the_target():
    calculated = {"psi": DriftMeasure("psi", 1.5), "jensen_shannon": DriftMeasure("jensen_shannon", 0.2)}
    result = TargetDriftMetricScan.test_metrics("label", [psi, jensen_shannon], calculated, None, (True, False))
    assert [(i.name, i.feature, i.measure) for i in result.issues] == [("target_drift_above_threshold", "label", psi)]
    assert counts(result) == [("target_drift_above_threshold", 1, 1, ["label"]),
                              ("target_drift_above_threshold", 1, 0, [])]


# ------------------------------------------------------------------------------------- execute


def test_preconditions(datasets, caplog):
    base, comparison = datasets
    with caplog.at_level(logging.INFO):
        with pytest.raises(ValueError, match="^A drift scan requires a snapshot with a dataset and a matching "
                                             "comparison dataset.$"):
            DriftMetricScan.execute(snapshot=support.snapshot(base, None))
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]
    with pytest.raises(ValueError, match="^A drift scan requires"):
        TargetDriftMetricScan.execute(snapshot=support.snapshot(None, comparison))
    for names in ([], ["earth_mover_distance"]):
        for scan in (DriftMetricScan, TargetDriftMetricScan):
            with pytest.raises(ValueError, match="^No appplicable drift measures available.$"):
                scan.execute(snapshot=support.snapshot(base, comparison), drift_measures=names)
    with pytest.raises(ValueError) as error:
        DriftMetricScan.execute(snapshot=support.snapshot(base, comparison), features=[])
    assert str(error.value) == ("Cannot run feature drift as the datasets  have no features in common present in  "
                                "specified feature list.")
    with pytest.raises(ValueError) as error:
        DriftMetricScan.execute(snapshot=support.snapshot(base, comparison), features=["b_num", "nope"])
    assert str(error.value) == '"nope" not present in both snapshot datasets.'


@pytest.fixture
def spy(registries):
    """A registered drift measure that records the features and keywords it is called with."""
    calls = []

    @drift_measure
    def spy(expected_dist, new_dist, is_categorical=None, breakpoints=None, extra=None):
        calls.append((expected_dist.name, is_categorical, breakpoints is None, extra))
        return 0.0

    return calls


@pytest.mark.parametrize("features, significant, expected", [
    (None, [], ["a_cat", "b_num", "c_int"]),
    (None, ["c_int", "a_cat"], ["c_int", "a_cat"]),
    (["b_num", "a_cat"], ["c_int"], ["b_num", "a_cat"]),
])
def test_features_scanned(datasets, spy, features, significant, expected):
    base, comparison = datasets
    DriftMetricScan.execute(snapshot=support.snapshot(base, comparison, significant), drift_measures=["spy"],
                            features=features, extra=1)
    assert [name for name, *_ in spy] == expected
    # categorical features get no breakpoints; every extra keyword reaches the measure
    assert all(c == (name == "a_cat") and no_breakpoints == c and extra == 1
               for name, c, no_breakpoints, extra in spy)


def test_measures_follow_the_registry_order(datasets):
    base, comparison = datasets
    result = DriftMetricScan.execute(snapshot=support.snapshot(base, comparison),
                                     drift_measures=["kolmogorov_smirnov", "psi", "psi"])
    # the KS p-value's default threshold tests its lower side too
    assert [a.measure.__name__ for a in result.aggregate_issues] == ["psi", "kolmogorov_smirnov",
                                                                      "kolmogorov_smirnov"]
    assert result.segments[0].tags == {"psi", "kolmogorov_smirnov"}


def test_a_repeated_keyword_fails_the_measure_call(datasets):
    base, comparison = datasets
    with pytest.raises(TypeError, match="is_categorical"):
        DriftMetricScan.execute(snapshot=support.snapshot(base, comparison), is_categorical=True)


@pytest.mark.parametrize("limit, kept", [(0, 0), (2, 2), (None, 6)])
def test_issue_cap_keeps_the_first_issues_and_every_count(datasets, limit, kept):
    base, comparison = datasets
    every_value = {m.__name__: (-1.0, -1.0) for m in DRIFT_MEASURES}  # no value meets these
    result = DriftMetricScan.execute(snapshot=support.snapshot(base, comparison), thresholds=every_value,
                                     features=["b_num", "c_int"], issue_storage_limit=limit)
    assert len(result.issues) == kept
    assert sum(a.issues_found for a in result.aggregate_issues) == 6
    assert [(i.feature, i.measure.__name__) for i in result.issues] == [
        (f, m) for f in ("b_num", "c_int") for m in ("psi", "jensen_shannon", "kolmogorov_smirnov")][:kept]


def test_log_lines(datasets, caplog):
    base, comparison = datasets
    with caplog.at_level(logging.DEBUG, logger="scan_drift_metrics"):
        DriftMetricScan.execute(snapshot=support.snapshot(base, comparison), drift_measures=["psi", "jensen_shannon"],
                                features=["a_cat", "b_num"])
    lines = [r.getMessage() for r in caplog.records]
    assert lines[:2] == ["Starting scan execution.", "Calculating drift metrics for dataset."]
    assert lines[-1] == "Completed scan execution."
    assert [line.split(" - ")[0] for line in lines[2:-2]] == [
        "Calculated drift measure 'psi' for a_cat", "Calculated drift measure 'jensen_shannon' for a_cat",
        "Calculated breakpoints for b_num",
        "Calculated drift measure 'psi' for b_num", "Calculated drift measure 'jensen_shannon' for b_num"]
    # each line shows the feature's whole mapping so far
    assert [line.split(" - ")[1].count("DriftMeasure(") for line in lines[2:-2]] == [1, 2, 0, 1, 2]
    assert lines[3].split(" - ")[1].startswith("{'psi': DriftMeasure(name='psi', value=")
    assert lines[-2].startswith("Computed drift metrics for the dataset {'a_cat': {'psi': DriftMeasure(")


def test_no_debug_text_is_made_unless_debug_is_on(datasets, monkeypatch, caplog):
    base, comparison = datasets
    formatted = []
    monkeypatch.setattr(drift_module._drift, "text_form",
                        lambda mapping, real=drift_module._drift.text_form: formatted.append(1) or real(mapping))
    with caplog.at_level(logging.INFO, logger="scan_drift_metrics"):
        DriftMetricScan.execute(snapshot=support.snapshot(base, comparison))
    assert len(formatted) == 1 + 3  # the info line only: the mapping and its three features


def test_target_scan(datasets, caplog):
    base, comparison = datasets
    with caplog.at_level(logging.DEBUG, logger="scan_target_drift_metrics"):
        result = TargetDriftMetricScan.execute(snapshot=support.snapshot(base, comparison),
                                               thresholds={"kolmogorov_smirnov": (-1.0, -1.0)})
    assert [(i.name, i.feature, i.measure.__name__) for i in result.issues] == [
        ("target_drift_above_threshold", "target", "kolmogorov_smirnov")]
    lines = [r.getMessage() for r in caplog.records]
    assert not any(line.startswith("Calculated breakpoints") for line in lines)  # a categorical target
    assert lines[2:5] == [f"Calculated drift measure '{m}' for target - DriftMeasure(name='{m}', value="
                          + line.split("value=")[1] for m, line in
                          zip(["psi", "jensen_shannon", "kolmogorov_smirnov"], lines[2:5])]
    assert lines[5].startswith("Computed target drift metrics for the snapshot {'psi': DriftMeasure(")


def test_continuous_target_gets_breakpoints(caplog):
    rng = np.random.default_rng(1)
    frames = [pd.DataFrame({"f": rng.normal(size=200), "target": rng.normal(s, 1, 200)}) for s in (0, 2)]
    base, comparison = (support.dataset(f, target_categorical=False) for f in frames)
    with caplog.at_level(logging.DEBUG, logger="scan_target_drift_metrics"):
        result = TargetDriftMetricScan.execute(snapshot=support.snapshot(base, comparison), drift_measures=["psi"])
    assert [r.getMessage().split(" - ")[0] for r in caplog.records][2] == "Calculated breakpoints for target"
    assert [i.name for i in result.issues] == ["target_drift_above_threshold"]  # a shift of two deviations


# ------------------------------------------------------------------------- configuration


def test_execute_takes_left_out_arguments_from_its_section(datasets, no_config, tmp_path):
    base, comparison = datasets
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_target_drift_metrics": {"ignore_upper_threshold": True,
                                                              "thresholds": {"psi": [0.0, 0.01]}}}))
    snap = support.snapshot(base, comparison)
    with config.vemo_config(path):
        # the upper sides ignored: only the KS p-value's default lower side is tested
        assert [(a.name, a.threshold) for a in TargetDriftMetricScan.execute(snapshot=snap).aggregate_issues] == [
            ("target_drift_below_threshold", (0.05, 1.0))]
        recorded = config._current_overriden_config["scan_target_drift_metrics"]
        assert recorded["ignore_upper_threshold"] is True and "snapshot" not in recorded
        checked = TargetDriftMetricScan.execute(snapshot=snap, ignore_upper_threshold=False, thresholds=None)
        # the caller's none keeps the section's thresholds out: (0.5, 1.0) holds
        assert [a.threshold for a in checked.aggregate_issues] == [(0.5, 1.0)] * 2 + [(0.05, 1.0)] * 2
    assert [a.threshold for a in TargetDriftMetricScan.execute(snapshot=snap).aggregate_issues] == [
        (0.5, 1.0)] * 2 + [(0.05, 1.0)] * 2


# ------------------------------------------------------------------ native roads of the measures


def measure_samples():
    """Pairs of samples (with the categorical flag) on which every road of the built-in measures runs."""
    rng = np.random.default_rng(3)
    big = 12_000  # above the size up to which the KS p-value is computed exactly
    texts = np.array(["x", "y", "z", "w"], dtype=object)
    with_none = texts[rng.integers(0, 4, big)]
    with_none[::50] = None
    inf_both = rng.normal(size=big)
    inf_both[[3, 9]] = [np.inf, -np.inf]
    with_nan = rng.normal(size=300)
    with_nan[::7] = np.nan
    return {
        "floats": (rng.normal(size=big), rng.normal(0.1, 1, big + 5), False),
        "small floats": (rng.normal(size=300), rng.normal(0.3, 1, 200), False),
        "floats with nan": (with_nan, rng.normal(size=100), False),
        "+inf and -inf": (inf_both, rng.normal(size=big), False),
        "integers": (rng.integers(0, 30, big), rng.integers(2, 33, big), False),
        "huge integers": (rng.integers(2**60, 2**60 + 10**6, big), rng.integers(2**60, 2**60 + 10**6, big), False),
        "booleans": (rng.random(big) < 0.5, rng.random(big) < 0.6, True),
        "texts": (texts[rng.integers(0, 4, big)], texts[rng.integers(0, 3, big + 7)], True),
        "texts with none": (with_none, texts[rng.integers(0, 4, big)], True),
        "integer categories": (rng.integers(0, 4, big), rng.integers(0, 5, big), True),
        "small texts": (texts[rng.integers(0, 4, 50)], texts[rng.integers(0, 2, 40)], True),
    }


def same(got, want):
    if got is None or want is None:
        return got is want
    if math.isnan(want):
        return math.isnan(got)
    return got == pytest.approx(want, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("case", list(measure_samples()))
def test_native_roads_give_the_measures_values(case):
    first, second, categorical = measure_samples()[case]
    frames = [pd.DataFrame({"f": values, "target": np.zeros(len(values), dtype=int)}) for values in (first, second)]
    base, comparison = (support.dataset(f, categorical=["f"] if categorical else []) for f in frames)

    def measured_one_by_one():
        breakpoints = None if categorical else drift_module.calculate_histogram_bin_breakpoints(base, comparison, "f")
        return {m.__name__: m(base.feature("f"), comparison.feature("f"), is_categorical=categorical,
                              breakpoints=breakpoints) for m in DRIFT_MEASURES}

    def measured_by_the_scan():
        return drift_module.calculate_drift_measures(support.snapshot(base, comparison), ["f"], list(DRIFT_MEASURES),
                                                     DriftMetricScan.log)["f"]

    want = measured_one_by_one()
    got = measured_by_the_scan()
    native_ks = case in ("floats", "integers", "booleans", "texts", "texts with none", "integer categories")
    assert (drift_module._drift.ks_pvalue(base.feature("f"), comparison.feature("f")) is not None) == native_ks
    assert list(got) == list(want)
    for name, record in want.items():
        assert got[name].name == record.name
        assert same(got[name].value, record.value), (name, got, want)


@pytest.mark.parametrize("case", ["texts with none", "floats with nan"])
def test_missing_values_are_left_out_of_the_measures(case):
    first, second, categorical = measure_samples()[case]
    frames = [pd.DataFrame({"f": values, "target": np.zeros(len(values), dtype=int)}) for values in (first, second)]
    base, comparison = (support.dataset(f, categorical=["f"] if categorical else []) for f in frames)
    got = drift_module.calculate_drift_measures(support.snapshot(base, comparison), ["f"], list(DRIFT_MEASURES),
                                                DriftMetricScan.log)["f"]
    present = [pd.Series(values, dtype=object if categorical else float).dropna().to_numpy() for values in
               (first, second)]
    assert got["kolmogorov_smirnov"].value == pytest.approx(stats.ks_2samp(*present).pvalue, rel=1e-9)
    if not categorical:
        # the shares of the bins are shares of the values present
        edges = drift_module.sample_bin_breakpoints(pd.Series(first), pd.Series(second))
        shares = [np.histogram(values, edges)[0] / len(values) for values in present]
        expected = np.where(shares[0] == 0, 0.0001, shares[0])
        new = np.where(shares[1] == 0, 0.0001, shares[1])
        assert got["psi"].value == pytest.approx(np.sum((expected - new) * np.log(expected / new)), rel=1e-12)
        assert got["jensen_shannon"].value == pytest.approx(jensenshannon(*shares), rel=1e-12)


@pytest.mark.parametrize("method", ["scott", "rice"])
def test_breakpoints_from_the_columns_in_hand_are_the_datasets_breakpoints(method):
    rng = np.random.default_rng(9)
    with_nan = rng.normal(size=500)
    with_nan[::9] = np.nan
    columns = {"floats": (rng.normal(size=800), rng.normal(1, 2, 600)), "nan": (with_nan, rng.normal(size=300)),
               "integers": (rng.integers(0, 90, 700), rng.integers(5, 95, 400)), "constant": (np.ones(50), np.ones(9)),
               "outlier": (np.r_[rng.normal(size=400), 1e9], rng.normal(size=300))}
    for name, (first, second) in columns.items():
        base, comparison = (support.dataset(pd.DataFrame({"f": v, "target": np.zeros(len(v), dtype=int)}))
                            for v in (first, second))
        want = drift_module.calculate_histogram_bin_breakpoints(base, comparison, "f", method=method)
        got = drift_module.sample_bin_breakpoints(base.feature("f"), comparison.feature("f"), method=method)
        assert np.array_equal(got, want, equal_nan=True), name


def test_a_feature_of_values_without_a_common_order_has_no_ks_value_and_a_warning(caplog):
    # texts beside numbers: KS cannot order them; the scan names the feature and goes on with the others
    mixed = np.array([1.5, "a", 2.5, "b"] * 10, dtype=object)
    rng = np.random.default_rng(2)
    frames = [pd.DataFrame({"mixed": mixed, "x": rng.normal(shift, 1, 40), "target": np.zeros(40, dtype=int)})
              for shift in (0, 3)]
    base, comparison = (support.dataset(f, categorical=["mixed"]) for f in frames)
    with caplog.at_level(logging.WARNING, logger="scan_drift_metrics"):
        result = DriftMetricScan.execute(snapshot=support.snapshot(base, comparison))
    assert ("Measure 'kolmogorov_smirnov' cannot take the values of feature 'mixed' (values without a common "
            "order); its value is NaN.") in [r.getMessage() for r in caplog.records]
    found = {(i.feature, i.measure.__name__): i.measure_value for i in result.issues}
    assert math.isnan(found[("mixed", "kolmogorov_smirnov")])  # no value: an issue, as a NaN is
    assert ("mixed", "psi") not in found  # the same categories on both sides: no drift
    assert ("x", "psi") in found  # the shifted number drifted
