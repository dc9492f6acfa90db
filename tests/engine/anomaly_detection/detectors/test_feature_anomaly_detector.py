import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vemo_ostrel.engine.anomaly_detection.detectors.feature_anomaly_detector import (
    IsolationForestFeatureDetector,
    MahalanobisFeatureDetector,
)


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(3)
    data = pd.DataFrame(
        {
            "a": rng.normal(size=300),
            "label": ["x"] * 300,
            "b": rng.normal(size=300),
            "c": rng.normal(size=300),
        },
        index=np.arange(100, 400),
    )
    data.loc[[150, 320], ["a", "b", "c"]] = [[9.0, -9.0, 9.0], [-8.0, 8.0, 8.0]]
    return data


def _outlier_positions(result):
    lists = {tuple(entry["outlier_indices"]) for entry in result.values()}
    assert len(lists) == 1, "every feature reports the same rows"
    return list(lists.pop())


def test_significance_level_flags_the_planted_rows_not_nearly_every_row(planted):
    result = MahalanobisFeatureDetector().run_test(planted)
    assert list(result) == ["a", "b", "c"]
    positions = _outlier_positions(result)
    assert {50, 220} <= set(positions) and len(positions) < 0.1 * len(planted)
    for column, entry in result.items():
        assert list(entry) == ["outlier_count", "outlier_indices", "outlier_values"]
        assert entry["outlier_count"] == len(positions)
        assert entry["outlier_values"] == planted[column].iloc[positions].tolist()


def test_significance_level_uses_the_chi_square_tail_of_the_squared_distance(planted):
    detector = MahalanobisFeatureDetector(threshold=0.01)
    numeric = planted[["a", "b", "c"]]
    inverse = np.linalg.inv(np.cov(numeric.to_numpy(), rowvar=False))
    distances = detector._compute_mahalanobis_distance(numeric, numeric.mean(), inverse)
    expected = np.where(stats.chi2.sf(distances**2, 3) < 0.01)[0].tolist()
    assert _outlier_positions(detector.run_test(planted)) == expected


def test_threshold_of_one_or_more_is_a_distance_and_strict():
    data = pd.DataFrame({"x": [-1.0, 0.0, 1.0, 0.0], "y": [0.0, -1.0, 0.0, 1.0]})
    # every row sits at the same distance from the mean
    distance = float(MahalanobisFeatureDetector()._compute_mahalanobis_distance(
        data, data.mean(), np.linalg.inv(np.cov(data.to_numpy(), rowvar=False)))[0])
    assert MahalanobisFeatureDetector(threshold=distance).run_test(data)["x"]["outlier_count"] == 0
    assert MahalanobisFeatureDetector(threshold=1.0).run_test(data)["x"]["outlier_indices"] == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "data",
    [
        pd.DataFrame({"s": ["a", "b", "c"]}),
        pd.DataFrame({"x": pd.Series([], dtype=float), "y": pd.Series([], dtype=float)}),
        pd.DataFrame({"f": [True, False, True], "g": [False, False, True]}),
    ],
    ids=["text only", "no rows", "booleans only"],
)
@pytest.mark.parametrize("detector", [MahalanobisFeatureDetector(), IsolationForestFeatureDetector()])
def test_nothing_numeric_gives_an_empty_result(detector, data):
    assert detector.run_test(data) == {}


@pytest.mark.parametrize(
    "data",
    [pd.DataFrame({"x": [1.0, 2.0, 9.0]}), pd.DataFrame({"x": [1.0, 2.0, 9.0, 4.0], "y": [1.0, 2.0, 9.0, 4.0]})],
    ids=["one column", "identical columns"],
)
def test_singular_covariance_gives_an_empty_result(data):
    assert MahalanobisFeatureDetector().run_test(data) == {}


def test_isolation_forest_reports_labels_and_its_settings(planted):
    detector = IsolationForestFeatureDetector({"contamination": 0.01, "random_state": 0})
    result = detector.run_test(planted)
    labels = _outlier_positions(result)
    assert {150, 320} <= set(labels) and all(100 <= label < 400 for label in labels)
    assert result["a"]["outlier_values"] == planted.loc[labels, "a"].tolist()
    assert detector.run_test(planted) == result
    one, two = IsolationForestFeatureDetector(), IsolationForestFeatureDetector()
    assert one.isolation_forest_params == {"contamination": 0.1}
    one.isolation_forest_params["n_estimators"] = 5
    assert two.isolation_forest_params == {"contamination": 0.1}


def test_unused_settings_change_no_result(planted):
    base = MahalanobisFeatureDetector().run_test(planted)
    assert MahalanobisFeatureDetector(test_type="other", mad_threshold=-1).run_test(planted) == base
    params = {"contamination": 0.02, "random_state": 1}
    forest = IsolationForestFeatureDetector(dict(params)).run_test(planted)
    assert IsolationForestFeatureDetector(dict(params), test_type="x", iqr_multiplier=9).run_test(planted) == forest


@pytest.mark.parametrize("detector", [
    IsolationForestFeatureDetector({"contamination": 0.01, "random_state": 0}),
    MahalanobisFeatureDetector(),
], ids=["isolation forest", "mahalanobis"])
def test_rows_with_missing_values_are_left_out_and_counted(planted, detector, caplog):
    gappy = planted.copy()
    gappy.loc[[110, 200], "a"] = np.nan
    gappy.loc[250, "c"] = np.inf
    with caplog.at_level("WARNING"):
        result = detector.run_test(gappy)
    assert f"{type(detector).__name__}: 3 of 300 rows with missing or infinite values left out" in caplog.messages
    kept = gappy.drop(index=[110, 200, 250])
    complete = detector.run_test(kept)
    positions = _outlier_positions(result)
    if isinstance(detector, MahalanobisFeatureDetector):
        # positions in the frame given: the left-out rows still count
        assert [gappy.index[p] for p in positions] == [kept.index[p] for p in _outlier_positions(complete)]
        assert {150, 320} <= {gappy.index[p] for p in positions}
    else:
        assert positions == _outlier_positions(complete)
    assert {column: entry["outlier_values"] for column, entry in result.items()} == {
        column: entry["outlier_values"] for column, entry in complete.items()}
    assert detector.run_test(pd.DataFrame({"a": [np.nan, np.nan], "b": [1.0, np.nan]})) == {}
