"""Concept drift scan: the run of execute, the largest per-class distance of each feature and measure
(its native road against the measures themselves), tables aligned by class label, and the test."""
import logging
import math
import runpy
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.utils import calculate_conditional_probs
from vemo_ostrel.core.measures import CONCEPT_DRIFT_MEASURES, concept_drift_measure
from vemo_ostrel.core.snapshots.snapshot_scans import ConceptDriftMetricScan
from vemo_ostrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as concept_module


support = SimpleNamespace(**runpy.run_path(str(Path(__file__).with_name("drift_support.py"))))
registries = support.registries


@pytest.fixture
def snapshot():
    """Comparison data where the relation of `num` to the target turns round, a text category seen
    only in the comparison data, a target class seen only in the base data, and missing values."""
    rng = np.random.default_rng(21)

    def frame(n, turned):
        num = rng.normal(size=n)
        num[::17] = np.nan
        p = 1 / (1 + np.exp(-(-2 if turned else 2) * np.nan_to_num(num)))
        target = (rng.random(n) < p).astype(int)
        if not turned:
            target[::25] = 2  # a target class the comparison data lacks
        texts = np.array(["north", "south", "east"] + (["west"] if turned else []), dtype=object)
        return pd.DataFrame({"num": num, "region": texts[rng.integers(0, len(texts), n)],
                             "level": rng.integers(0, 4, n), "target": target})

    base = support.dataset(frame(600, False), categorical=["region", "level"], name="base")
    comparison = support.dataset(frame(500, True), categorical=["region", "level"], name="comparison")
    return support.snapshot(base, comparison)


def one_by_one(snapshot, measures, number_of_bins=10):
    """The value of every feature and measure as the measures give it, class by class."""
    values = {}
    for feature, (base, comparison) in calculate_conditional_probs(
            snapshot.dataset, snapshot.comparison_dataset, number_of_bins=number_of_bins).items():
        values[feature] = {}
        for measure in measures:
            distances = [measure(base[:, i], comparison[:, i]).value for i in range(base.shape[1])]
            values[feature][measure.__name__] = max(0.0 if math.isnan(d) else d for d in distances)
    return values


@pytest.mark.parametrize("number_of_bins", [10, 3])
def test_native_road_gives_the_measures_values(snapshot, number_of_bins):
    got = concept_module.calculate_concept_drift_measures(snapshot, list(CONCEPT_DRIFT_MEASURES),
                                                          ConceptDriftMetricScan.log, number_of_bins=number_of_bins)
    want = one_by_one(snapshot, CONCEPT_DRIFT_MEASURES, number_of_bins)
    assert list(got) == list(want) == ["num", "region", "level"]
    for feature in want:
        assert list(got[feature]) == list(want[feature])
        for name, value in want[feature].items():
            assert got[feature][name] == pytest.approx(value, rel=1e-12, abs=0), (feature, name)
    # the base data's own target class is never met in the comparison data: KL is infinite
    assert all(got[f]["kl_divergence"] == math.inf for f in got)


def test_tables_are_aligned_by_label(snapshot):
    base, comparison = calculate_conditional_probs(snapshot.dataset, snapshot.comparison_dataset)["region"]
    # rows: target 0, 1, 2; columns: east, north, south, west
    assert base.shape == comparison.shape == (3, 4)
    assert not base[:, 3].any() and comparison[:, 3].sum() == pytest.approx(1.0)  # west: comparison only
    assert not comparison[2].any() and base[2].sum() > 0  # target 2: base only


def test_a_class_without_rows_counts_as_zero():
    frames = [pd.DataFrame({"region": regions, "target": [0, 1, 0, 1]}) for regions in (
        ["a", "a", "b", "b"], ["a", "a", "a", "a"])]
    base, comparison = (support.dataset(f, categorical=["region"]) for f in frames)
    got = concept_module.calculate_concept_drift_measures(support.snapshot(base, comparison),
                                                          list(CONCEPT_DRIFT_MEASURES), ConceptDriftMetricScan.log)
    # class a: the same distribution on both sides; class b: no comparison rows, NaN for two measures
    assert got["region"] == {"earth_mover_distance": 0.5, "jensen_shannon_distance": 0.0, "kl_divergence": 0.0}


def test_execute_and_its_issues(snapshot, caplog):
    with caplog.at_level(logging.DEBUG, logger="scan_concept_drift_metrics"):
        result = ConceptDriftMetricScan.execute(snapshot=snapshot,
                                                concept_drift_measures=["kl_divergence", "jensen_shannon_distance"],
                                                thresholds={"jensen_shannon_distance": (0.0, 0.5)})
    # measures in registry order; kl is infinite everywhere, so an issue for every feature
    assert [a.measure.__name__ for a in result.aggregate_issues] == ["jensen_shannon_distance", "kl_divergence"]
    assert result.segments[0].tags == {"jensen_shannon_distance", "kl_divergence"}
    kl = [(i.feature, i.name, i.threshold) for i in result.issues if i.measure.__name__ == "kl_divergence"]
    assert kl == [(f, "concept_drift_above_threshold", (0.5, 1.0)) for f in ("num", "region", "level")]
    js = [(i.feature, i.threshold) for i in result.issues if i.measure.__name__ == "jensen_shannon_distance"]
    assert js == [("num", (0.0, 0.5))]  # the turned relation alone
    lines = [r.getMessage() for r in caplog.records]
    assert lines[:2] == ["Starting scan execution.", "Calculating concept drift metrics for dataset."]
    assert lines[2] == "Calculated concept drift measures."
    assert lines[3].startswith("Computed concept drift metrics for the snapshot {'num': {'jensen_shannon_distance': ")
    assert lines[3].endswith("}}.") and lines[4] == "Metrics = " + lines[3][48:-1]
    assert lines[5:] == ["Completed scan execution."]


def test_execute_preconditions(snapshot, caplog):
    with caplog.at_level(logging.INFO, logger="scan_concept_drift_metrics"):
        with pytest.raises(ValueError, match="^A concept drift scan requires a snapshot with a dataset and a "
                                             "matching comparison dataset.$"):
            ConceptDriftMetricScan.execute(snapshot=support.snapshot(snapshot.dataset, None))
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]
    for names in ([], ["psi"]):
        with pytest.raises(ValueError, match="^No appplicable concept drift measures available.$"):
            ConceptDriftMetricScan.execute(snapshot=snapshot, concept_drift_measures=names)


def test_cap_and_ignored_sides(snapshot):
    capped = ConceptDriftMetricScan.execute(snapshot=snapshot, concept_drift_measures=["kl_divergence"],
                                            issue_storage_limit=2)
    assert [i.feature for i in capped.issues] == ["num", "region"]
    assert [(a.total_issues_tested, a.issues_found) for a in capped.aggregate_issues] == [(3, 3)]
    nothing = ConceptDriftMetricScan.execute(snapshot=snapshot, ignore_lower_threshold=True,
                                             ignore_upper_threshold=True)
    assert (nothing.issues, nothing.aggregate_issues, nothing.metrics) == ([], [], {})


def test_a_registered_measure_runs_class_by_class(snapshot, registries):
    columns = []

    @concept_drift_measure
    def largest_gap(expected_dist, new_dist):
        columns.append(len(expected_dist))
        return float(np.max(np.abs(np.asarray(expected_dist) - np.asarray(new_dist))))

    got = concept_module.calculate_concept_drift_measures(snapshot, [largest_gap], ConceptDriftMetricScan.log)
    # one call per class (ten bins, four regions, four levels), on the three target classes
    assert columns == [3] * (10 + 4 + 4)
    assert got == one_by_one(snapshot, [largest_gap])
