"""The profiler step against a literal per-pair computation with NumPy and pandas, its index and
interval boundaries, missing statistics and the entropy failure lists."""
import json
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy

from steps_host import CATEGORICAL, HostDataPipeline, credit_dataset, credit_frame, run_steps
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.pipelines.steps import GetGroupLabelStep, ProfilerStep

COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume"]
TOP5 = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
        "group_volume"]


def reference_profile(matrix, names, masks, bias, metric=np.mean, width=20, limited=0.2, volume=1000):
    """The profile tables computed pair by pair."""
    data = []
    for label, mask in masks.items():
        segment = matrix[mask]
        for i, name in enumerate(names):
            seg, whole = metric(segment[:, i]), metric(matrix[:, i])
            index = int(100 * (1 + (seg - whole) / (whole if whole != 0 else 0.1)))
            comparison = ("above_average" if index > 100 + width else
                          "below_average" if index < 100 - width else "within_avg_interval")
            data.append((label, name, whole, seg, index, abs(index - 100), comparison, int(mask.sum())))
    table = pd.DataFrame(data, columns=COLUMNS)
    table["rank_index"] = table.groupby("segment")["feature_index_ranking"].rank(ascending=False)
    bias_table = pd.DataFrame.from_dict(bias, orient="index")
    bias_table["segment"] = bias_table.index
    joined = pd.merge(table, bias_table, how="outer", left_on="segment", right_on="segment")
    joined = joined.rename(columns={0: "equal_opp_diff"})
    joined["limited_features_issue"] = ["limited_features_issue" if v > limited else "no_issue"
                                        for v in joined["equal_opp_diff"]]
    joined = joined.sort_values(["segment", "rank_index"], ascending=False, kind="stable")
    clean = joined[joined["group_volume"] >= volume]
    top = clean.sort_values(["segment", "rank_index"], kind="stable").groupby("segment").head(5)
    return clean, top


@pytest.fixture(scope="module")
def float_credit():
    """The credit sample with codes for its categories and every feature as a float."""
    frame = credit_frame().copy()
    for name in CATEGORICAL:
        frame[name] = frame[name].astype("category").cat.codes
    features = [c for c in frame.columns if c not in ("target", "gender")]
    frame[features] = frame[features].astype(float)
    return credit_dataset(frame=frame)


def profiled(dataset, bias=None, steps=(), **options):
    pipeline = HostDataPipeline(dataset=dataset)
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]), *steps)
    if bias is not None:
        pipeline.store.segment_bias_metrics = bias
    run_steps(pipeline, ProfilerStep(**options))
    return pipeline


def test_profile_tables_equal_the_pair_by_pair_computation(float_credit):
    bias = {0: 0.35, 2: 0.2, 5: -0.1, 7: np.nan, 40: 0.9}
    pipeline = profiled(float_credit, bias, group_threshold=150)
    store = pipeline.store
    masks = store.segment_masks
    clean, top = reference_profile(float_credit.features_training.to_numpy(), list(float_credit.feature_names),
                                   masks, bias, volume=150)
    assert len(clean) > 20 and set(clean["limited_features_issue"]) == {"no_issue", "limited_features_issue"}
    # the statistics are NumPy's own, bit for bit
    pd.testing.assert_frame_equal(store.profiler_dataframe_clean, clean, check_exact=True)
    pd.testing.assert_frame_equal(store.profiler_dataframe_top5, top[TOP5], check_exact=True)
    assert store.profiler_json == clean.to_json(orient="split")
    assert store.profiler_json_top5 == top.to_json(orient="records")
    assert top.groupby("segment").size().max() == 5
    assert list(json.loads(store.profiler_json_top5)[0]) == list(clean.columns)
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 150)]
    assert not hasattr(store, "entropy_segment_failed")


def test_a_segment_of_exactly_the_group_threshold_stays_and_one_fewer_goes(float_credit):
    pipeline = HostDataPipeline(dataset=float_credit)
    n = float_credit.number_of_training_samples
    pipeline.store.segment_masks = {1: np.arange(n) < 300, 2: np.arange(n) < 299}
    pipeline.store.segment_bias_metrics = {1: 0.2, 2: 0.5}
    run_steps(pipeline, ProfilerStep(group_threshold=300))
    clean = pipeline.store.profiler_dataframe_clean
    assert set(clean["segment"]) == {1} and set(clean["limited_features_issue"]) == {"no_issue"}


# index cases: (segment statistic, whole-split statistic, index, comparison with the default width)
INDEX_CASES = {
    3.0: [(2.0, 66, "below_average")],
    1.0: [(1.15, 114, "within_avg_interval"), (-0.127, -12, "below_average")],
    0.0: [(0.0, 100, "within_avg_interval"), (0.05, 150, "above_average")],
    100.0: [(120.0, 120, "within_avg_interval"), (121.0, 121, "above_average"), (80.0, 80, "within_avg_interval"),
            (79.0, 79, "below_average")],
}


@pytest.mark.parametrize("whole", list(INDEX_CASES))
def test_the_index_is_truncated_and_the_interval_keeps_its_ends(whole):
    cases = INDEX_CASES[whole]
    n = 10
    # a statistic chosen by the length of the column: segment k has k + 1 rows, the whole split n
    values = {n: whole, **{k + 1: seg for k, (seg, _, _) in enumerate(cases)}}
    frame = pd.DataFrame({"f": np.zeros(n)})
    dataset = BiasPandasDataset(x_train=frame, y_train=pd.Series(np.zeros(n, dtype=int)),
                                protected_train=pd.Series(np.zeros(n, dtype=int)),
                                col={"features_col": ["f"], "cat_col": [], "cont_col": ["f"]})
    pipeline = HostDataPipeline(dataset=dataset)
    pipeline.store.segment_masks = {k: np.arange(n) <= k for k in range(len(cases))}
    pipeline.store.segment_bias_metrics = {0: 0.1}
    run_steps(pipeline, ProfilerStep(descriptive_metric=lambda column: values[len(column)], group_threshold=0))
    table = pipeline.store.profiler_dataframe_clean.sort_values("segment")
    assert list(zip(table["feature_segment_index"], table["comparison_with_average"])) == \
        [(index, comparison) for _, index, comparison in cases]


def test_missing_statistics_and_bias_metrics_leave_gaps_instead_of_failing(float_credit, caplog):
    frame = float_credit.features_training.copy()
    frame.loc[frame.index[:5], "income"] = np.nan
    dataset = BiasPandasDataset(x_train=frame, y_train=float_credit.target_training,
                                protected_train=float_credit.protected_training, col=float_credit.col,
                                protected_name="gender")
    pipeline = HostDataPipeline(dataset=dataset)
    n = len(frame)
    pipeline.store.segment_masks = {0: np.arange(n) < 600, 1: np.zeros(n, dtype=bool)}
    with caplog.at_level(logging.ERROR):
        run_steps(pipeline, ProfilerStep(group_threshold=0))
    assert caplog.records[-1].exc_info and "segment_bias_metrics" in caplog.records[-1].getMessage()
    table = pipeline.store.profiler_dataframe_clean
    income = table[(table["segment"] == 0) & (table["feature_name"] == "income")].iloc[0]
    assert income["feature_segment_index"] is pd.NA and income["comparison_with_average"] is None
    assert table[table["segment"] == 1]["feature_segment_index"].isna().all()
    # a missing rank sorts last within its segment
    assert table[table["segment"] == 0]["feature_name"].iloc[-1] == "income"
    assert table["equal_opp_diff"].isna().all() and set(table["limited_features_issue"]) == {"no_issue"}
    age = table[(table["segment"] == 0) & (table["feature_name"] == "age")].iloc[0]
    assert age["feature_segment_index"] == int(100 * (1 + (frame["age"][:600].mean() - frame["age"].mean())
                                                      / frame["age"].mean()))


def test_entropy_failures_are_listed_pair_by_pair_as_scipy_raises(float_credit):
    dataset = credit_dataset()
    column = dataset.features_training.to_numpy()[:, 0]
    with pytest.raises(TypeError):
        entropy(column)
    pipeline = profiled(dataset, {}, descriptive_metric=len, group_threshold=0)
    store = pipeline.store
    pairs = [(label, name) for label in store.segment_masks for name in dataset.feature_names]
    assert store.entropy_segment_failed == pairs and store.relative_entropy_segment_failed == pairs
    assert len(store.profiler_dataframe_clean) == len(pairs)
    # a run on numbers fails nowhere and leaves the earlier lists in place
    numeric = HostDataPipeline(dataset=float_credit)
    numeric.store.segment_masks = {0: np.ones(numeric.store.dataset.number_of_training_samples, dtype=bool)}
    numeric.store.segment_bias_metrics = {0: 0.0}
    numeric.store.entropy_segment_failed = ["earlier"]
    run_steps(numeric, ProfilerStep())
    assert numeric.store.entropy_segment_failed == ["earlier"]
    assert not hasattr(numeric.store, "relative_entropy_segment_failed")
