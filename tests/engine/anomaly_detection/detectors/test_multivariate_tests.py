import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vemo_ostrel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(7)
    a = rng.normal(size=200)
    return pd.DataFrame(
        {
            "a": a,
            "text": ["t"] * 200,
            "b": -0.95 * a + rng.normal(scale=0.05, size=200),
            "c": rng.integers(0, 5, size=200),
            "flag": rng.random(200) > 0.5,
            "const": np.full(200, 3.0),
        },
        index=np.arange(1000, 1200),
    )


def _scipy_reference(frame, method):
    columns = [c for c in frame.columns if pd.api.types.is_numeric_dtype(frame[c])]
    correlate = stats.pearsonr if method == "pearson" else stats.spearmanr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [
            ((x, y), correlate(frame[x], frame[y])[0])
            for i, x in enumerate(columns)
            for y in columns[i + 1 :]
        ]


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_every_numeric_pair_in_order_agrees_with_scipy(frame, method):
    result = CorrelationTest(corr_threshold=0.9, method=method).run_test(frame)
    assert (result["test"], result["method"]) == ("Correlation", method)
    expected = _scipy_reference(frame, method)
    assert [p["columns"] for p in result["correlations"]] == [pair for pair, _ in expected]
    for entry, (_, value) in zip(result["correlations"], expected):
        assert list(entry) == ["columns", "correlation_value", "warning"]
        assert entry["correlation_value"] == pytest.approx(value, abs=1e-12, nan_ok=True)
        assert entry["warning"] is bool(abs(value) > 0.9)
    flagged = [p["columns"] for p in result["correlations"] if p["warning"]]
    assert flagged == [("a", "b")]


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize(
    "column, as_floats",
    [
        (pd.array([1, 2, None, 4, 5, 7], dtype="Int64"), [1.0, 2.0, np.nan, 4.0, 5.0, 7.0]),
        (pd.array([1.5, 2.5, 0.5, 4.0, 5.0, 7.0], dtype="Float64"), [1.5, 2.5, 0.5, 4.0, 5.0, 7.0]),
        (pd.array([True, False, True, True, False, True], dtype="boolean"), [1.0, 0.0, 1.0, 1.0, 0.0, 1.0]),
        (np.array([2**60, 1, 5, 3, 2, 9], dtype=np.int64), np.array([2**60, 1, 5, 3, 2, 9], dtype=np.int64)),
    ],
    ids=["nullable with a gap", "nullable floats", "nullable booleans", "huge integers"],
)
def test_other_numeric_columns_match_scipy_on_their_values(method, column, as_floats):
    data = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "y": column})
    plain = pd.DataFrame({"x": data["x"], "y": as_floats})
    got = CorrelationTest(method=method).run_test(data)["correlations"][0]["correlation_value"]
    if method == "pearson" and np.isnan(plain["y"]).any():
        assert np.isnan(got)  # pearsonr refuses a NaN past two rows: the test reports NaN
    else:
        assert got == pytest.approx(_scipy_reference(plain, method)[0][1], abs=1e-12, nan_ok=True)


def test_threshold_is_strict_and_nan_never_warns():
    data = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "y": [4.0, 3.0, 2.0, 1.0], "k": [1.0] * 4})
    result = CorrelationTest(corr_threshold=1.0, method="pearson").run_test(data)["correlations"]
    assert [(p["correlation_value"], p["warning"]) for p in result[:1]] == [(-1.0, False)]
    assert all(np.isnan(p["correlation_value"]) and p["warning"] is False for p in result[1:])
    loose = CorrelationTest(corr_threshold=0.9, method="pearson").run_test(data)["correlations"]
    assert loose[0]["warning"] is True


@pytest.mark.parametrize("columns", [{}, {"x": [1.0, 2.0]}, {"x": [1.0, 2.0], "s": ["a", "b"]}])
def test_fewer_than_two_numeric_columns_give_no_pairs(columns):
    assert CorrelationTest().run_test(pd.DataFrame(columns))["correlations"] == []


@pytest.mark.parametrize("method", ["Pearson", "kendall", ""])
def test_unknown_method_is_refused_when_run(method):
    test = CorrelationTest(method=method)
    with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'pearson' or 'spearman'\.$"):
        test.run_test(pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [3.0, 1.0, 2.0]}))


def test_mahalanobis_reports_positions_beyond_the_975th_percentile_and_repeats(frame):
    data = frame[["a", "b", "c"]].astype(float)
    result = MahalanobisTest(data, features=[]).run_test()["mahalanobis"]
    assert list(result) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert result["outlier_count"] == 5 == len(result["outlier_indices"])
    assert result["outlier_indices"] == sorted(result["outlier_indices"]) and max(result["outlier_indices"]) < 200
    first = result["outlier_indices"][0]
    assert result["outlier_values"][0] == data.iloc[first].tolist()
    assert MahalanobisTest(data).run_test() == MahalanobisTest(data, features=None).run_test()
    subset = MahalanobisTest(data, features=["b", "a"])
    assert subset.features == ["b", "a"] and len(subset.run_test()["mahalanobis"]["outlier_values"][0]) == 2
    with pytest.raises(TypeError):
        MahalanobisTest(data).run_test(data)


def test_isolation_forest_scores_every_row_and_repeats(frame):
    data = frame.copy()
    data.loc[1100, ["a", "b"]] = [40.0, -40.0]
    test = IsolationForestTest(contamination=0.01, n_estimators=50)
    result = test.run_test(data)
    assert list(result) == ["test", "contamination", "n_estimators", "outliers", "outlier_count", "anomaly_scores"]
    assert 1100 in result["outliers"] and result["outlier_count"] == len(result["outliers"])
    scores = np.array(result["anomaly_scores"])
    assert len(scores) == len(data)
    assert list(data.index[scores < 0]) == result["outliers"]
    assert test.run_test(data) == result


def test_robust_distance_and_forest_tests_work_on_the_complete_rows(frame, caplog):
    data = frame[["a", "b", "c"]].astype(float)
    data.loc[[1003, 1050], "b"] = np.nan
    complete = data.drop(index=[1003, 1050])
    with caplog.at_level("WARNING"):
        distance = MahalanobisTest(data).run_test()["mahalanobis"]
        forest = IsolationForestTest(contamination=0.01, n_estimators=50).run_test(data)
    assert [m for m in caplog.messages if "rows with missing" in m] == [
        "MahalanobisTest: 2 of %d rows with missing or infinite values left out" % len(data),
        "IsolationForestTest: 2 of %d rows with missing or infinite values left out" % len(data),
    ]
    # positions (the robust distance) and labels (the forest) of the frame given
    expected = MahalanobisTest(complete).run_test()["mahalanobis"]
    assert [data.index[p] for p in distance["outlier_indices"]] == [complete.index[p] for p in expected["outlier_indices"]]
    assert distance["outlier_values"] == expected["outlier_values"]
    scores = np.array(forest["anomaly_scores"])
    assert len(scores) == len(data) and np.isnan(scores[[3, 50]]).all()
    assert forest["outliers"] == IsolationForestTest(contamination=0.01, n_estimators=50).run_test(complete)["outliers"]
