import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.issues.issues import IssueAggregate
from vemo_ostrel.engine.implementations.vemo_tests.python.univariate import ZScore

SUMMARY = list(IssueAggregate.__dataclass_fields__)
FAR = [1.0] * 10 + [100.0]


def reference(frame, threshold=3.0):
    """Outlier values per numeric column, straight from the definition."""
    found = {}
    for label in frame.columns:
        column = frame[label]
        if not pd.api.types.is_numeric_dtype(column):
            continue
        z = (column - column.mean()) / column.std()
        found[label] = column[np.abs(z) > threshold].tolist()
    return found


@pytest.mark.parametrize(
    "columns, threshold, outliers",
    [
        ({"a": FAR}, 3.0, {"a": [100.0]}),
        ({"a": FAR[1:]}, 3.0, {}),  # ten values: no z can pass 3 with the m - 1 divisor
        ({"a": [5.0] * 11}, 3.0, {}),
        ({"a": [np.nan] * 10 + [4.0]}, 3.0, {}),  # one value: no deviation
        ({"a": FAR + [np.nan] * 3}, 3.0, {"a": [100.0]}),
        ({"a": [False] * 10 + [True]}, 3.0, {"a": [True]}),
        ({"a": pd.array([1] * 10 + [50, None], dtype="Int64")}, 3.0, {"a": [50]}),
        ({"a": [1.0, 2.0, 2.0]}, 0, {"a": [1.0, 2.0, 2.0]}),
        ({"a": [1.0, 1.0, np.nan]}, -1, {}),  # no defined z at all
        ({"a": [1.0, 2.0, np.nan]}, -1, {"a": [1.0, 2.0]}),
        ({"t": ["x"] * 11, "a": FAR, "b": range(11)}, 3, {"a": [100.0]}),
    ],
    ids=["far-value", "ten-values", "constant", "one-value", "missing", "boolean", "nullable", "zero-threshold",
         "negative-constant", "negative", "mixed-columns"],  # fmt: skip
)
def test_outliers_per_numeric_column(make_state, columns, threshold, outliers):
    frame = pd.DataFrame(columns)
    segments, issues, summary = ZScore()(make_state(frame), threshold)
    assert segments is None
    assert {row["feature"]: row["value"] for row in issues.to_dict("records")} == outliers == {
        k: v for k, v in reference(frame, threshold).items() if v
    }
    if outliers:
        assert list(issues) == ["name", "feature", "value"] and set(issues["name"]) == {"z score outlier"}
        assert all(type(v) is type(frame[c].tolist()[0]) for c, values in outliers.items() for v in values)
    else:
        assert issues.shape == (0, 0)
    numeric = [c for c in frame if c != "t"]
    assert list(summary) == SUMMARY
    assert summary.to_dict("records") == [
        {"name": "z_score", "metric": None, "measure": None, "features": {c}, "segments": set(),
         "total_issues_tested": len(frame), "issues_found": len(outliers.get(c, [])), "threshold": threshold}
        for c in numeric
    ]  # fmt: skip
    assert type(summary["threshold"].tolist()[0]) is type(threshold)


def test_a_z_equal_to_the_threshold_is_not_an_outlier(make_state):
    column = pd.Series([0.0, 0.0, 0.0, 1.0])
    exact = float(np.abs((column - column.mean()) / column.std()).max())
    assert ZScore()(make_state({"a": column}), threshold=exact)[2]["issues_found"][0] == 0
    assert ZScore()(make_state({"a": column}), threshold=np.nextafter(exact, 0))[2]["issues_found"][0] == 1


def test_repeated_row_labels_give_every_row_of_an_outlier_label(make_state):
    frame = pd.DataFrame({"a": FAR + [1.0]}, index=list(range(10)) + [10, 10])
    _, issues, summary = ZScore()(make_state(frame))
    assert issues["value"][0] == [100.0, 1.0] and summary["issues_found"][0] == 1


def test_frames_without_numeric_values(make_state):
    # with no numeric column the threshold is never compared
    segments, issues, summary = ZScore()(dataset=make_state({"t": ["x", "y"]}), threshold="not a number")
    assert segments is None and issues.shape == (0, 0) and summary.shape == (0, 0)
    _, issues, summary = ZScore()(dataset=make_state(pd.DataFrame({"a": [], "b": []}, dtype=float)))
    assert issues.shape == (0, 0)
    assert summary[["total_issues_tested", "issues_found"]].values.tolist() == [[0, 0], [0, 0]]


def test_arguments_outside_the_signature_fail(make_state):
    state = make_state({"a": FAR})
    with pytest.raises(TypeError):
        ZScore()(dataset=state, threshold=3.0, description="x")
    with pytest.raises(TypeError):
        ZScore()(dataset=state, threshold="3")
    with pytest.raises(AttributeError):
        ZScore()(dataset=None)


def test_random_frames_agree_with_the_definition(make_state):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame(rng.standard_t(3, size=(400, 6)), columns=list("abcdef"))
    frame[frame > 6] = np.nan
    frame["i"] = rng.integers(-50, 50, 400)
    frame.loc[7, "i"] = 10_000
    frame["e"] = np.nan
    frame["f32"] = frame["a"].astype(np.float32)  # pandas keeps its own float32 arithmetic
    _, issues, _ = ZScore()(make_state(frame), threshold=2.5)
    assert {r["feature"]: r["value"] for r in issues.to_dict("records")} == {
        k: v for k, v in reference(frame, 2.5).items() if v
    }
