"""The protected statistics step: sample checks, proxy and correlation checks, equal opportunity and
the issue tables it leaves in the store."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from steps_host import BIAS, HostDataPipeline
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from vemo_ostrel.core.metrics.bias import equal_opportunity
from vemo_ostrel.core.pipelines import steps
from vemo_ostrel.core.pipelines.steps import ProtectedStatsStep

# per block: privileged positive, privileged negative, unprivileged positive, unprivileged negative rows
BLOCKS = {
    "balanced": (5, 5, 5, 5),
    "no_priv_pos": (0, 6, 3, 3),
    "skew_priv": (1, 9, 9, 1),      # unprivileged positive rate far above the privileged one
    "skew_unpriv": (9, 1, 1, 9),
    "few_unpriv": (9, 9, 1, 1),     # privileged share 0.9
}


def _blocks_dataset(blocks=BLOCKS, seed=0):
    rng = np.random.default_rng(seed)
    target, protected, block_of = [], [], []
    for name, counts in blocks.items():
        for (group, outcome), count in zip([("male", 1), ("male", 0), ("female", 1), ("female", 0)], counts):
            target += [outcome] * count
            protected += [group] * count
            block_of += [name] * count
    n = len(target)
    x = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(["a", "b", "c"], size=n)})
    valid = pd.DataFrame({"x": [0.0, 1.0], "c": ["a", "b"]})
    dataset = BiasPandasDataset(
        x_train=x, y_train=pd.Series(target, name="target"), protected_train=pd.Series(protected, name="gender"),
        x_valid=valid, y_valid=pd.Series([0, 1], name="target"),
        protected_valid=pd.Series(["male", "female"], name="gender"),
        col={"features_col": ["x", "c"], "cat_col": ["c"], "cont_col": ["x"]},
    )
    return dataset, np.array(block_of)


def _run(step=None, blocks=BLOCKS, bias_metrics=None, host_store=None):
    dataset, block_of = _blocks_dataset(blocks)
    host = HostDataPipeline(dataset=dataset, steps=[object()])
    host.store.segment_masks = {name: block_of == name for name in blocks}
    host.store.segment_business_rules = {name: f"block == {name}" for name in blocks}
    host.store.segment_bias_metrics = bias_metrics if bias_metrics is not None else {name: 0.0 for name in blocks}
    (step or ProtectedStatsStep(group_threshold=10)).execute(host.log, host)
    return host


def _aggregate(host, name, measure=None):
    [found] = [a for a in host.aggregate_issues if a.name == name and (measure is None or a.measure is measure)]
    return found.total_issues_tested, found.issues_found


def test_sampling_labels_counts_and_table():
    host = _run()
    table = host.store.sampling_dataframe_clean
    labels = {row.segment: (row.sample_issue1, row.sample_issue2, row.sample_issue3) for row in table.itertuples()}
    assert labels == {
        "balanced": ("no_issue", "no_issue", "no_issue"),
        "no_priv_pos": ("missing_sample",) * 3,
        "skew_priv": ("no_issue", "no_issue", "skewed_priv_sample"),
        "skew_unpriv": ("no_issue", "no_issue", "skewed_unpriv_sample"),
        "few_unpriv": ("no_issue", "low_unpriv_sample", "no_issue"),
    }
    assert list(table.columns) == ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                   "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"]
    assert table.set_index("segment").loc["few_unpriv", ["vol_priv_pos", "vol_unpriv_neg", "group_volume"]].tolist() \
        == [9, 1, 20]
    # the missing sample is counted only where it is tested; the size and skew tests skip that segment
    assert _aggregate(host, "missing_sample") == (5, 1)
    assert _aggregate(host, "low_unpriv_sample") == (4, 1)
    assert _aggregate(host, "low_priv_sample") == (4, 0)
    assert _aggregate(host, "skewed_priv_sample") == (3, 1)
    assert _aggregate(host, "skewed_unpriv_sample") == (3, 1)
    assert [a.name for a in host.aggregate_issues[:7]] == [
        "missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
        "low_volume_group", "limited_features_issue"]
    assert host.aggregate_issues[5].threshold == (10, math.inf)
    sample_issues = [(i.name, i.segment) for i in host.issues if "sample" in i.name]
    assert sample_issues == [("missing_sample", "no_priv_pos"), ("skewed_priv_sample", "skew_priv"),
                             ("skewed_unpriv_sample", "skew_unpriv"), ("low_unpriv_sample", "few_unpriv")]
    assert [s.name for s in host.segments] == list(BLOCKS)


@pytest.mark.parametrize("group_threshold, low", [(20, False), (21, True)])
def test_volume_boundary(group_threshold, low):
    host = _run(ProtectedStatsStep(group_threshold=group_threshold), blocks={"one": (5, 5, 5, 5)})
    assert _aggregate(host, "low_volume_group") == (1, int(low))
    assert host.store.sampling_dataframe_clean.empty == low
    assert host.store.proxy_dataframe_clean.empty == low
    final = host.store.issues_dataframe_final
    assert ("low_volume_group" in set(final["issue"])) == low
    # a clean segment carries no volume row at all
    assert "no_volume_issue" not in set(final["issue"])


def test_thresholds_are_recorded_on_every_call():
    step = ProtectedStatsStep(group_threshold=10)
    host = _run(step)
    step.execute(host.log, host)
    assert len(host.store.thresholds) == 16
    assert host.store.thresholds[:8] == [("ProtectedStatsStep", name, getattr(step, name)) for name in (
        "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
        "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold")]


def test_both_skew_findings_reach_the_issue_tables():
    host = _run()
    final = host.store.issues_dataframe_final
    rows = set(zip(final["segment"], final["issue"].fillna("-")))
    assert {("skew_priv", "skewed_priv_sample"), ("skew_unpriv", "skewed_unpriv_sample")} <= rows
    assert ("no_priv_pos", "missing_sample") in rows and ("balanced", "-") in rows
    summary = host.store.issues_summary
    segments = {issue: s for issue, s in zip(summary["issue"], summary["segments"])}
    assert segments["skewed_priv_sample"] == ["skew_priv"]
    assert segments["skewed_unpriv_sample"] == ["skew_unpriv"]
    assert segments["missing_sample"] == ["no_priv_pos"]
    records = json.loads(host.store.issues__summary_json)
    assert records[-1] == {"issue": "missing_sample", "features": None, "segments": ["no_priv_pos"]}
    split = json.loads(host.store.issues_json)
    assert split["columns"] == ["segment", "issue", "features"] and len(split["data"]) == len(final)
    assert host.store.nr_issues_tested == 6


@pytest.mark.parametrize("difference, found", [(0.2, False), (0.21, True), (-0.9, False), (math.nan, False)])
def test_limited_features_is_the_signed_equal_opportunity_difference(difference, found):
    host = _run(blocks={"one": (5, 5, 5, 5)}, bias_metrics={"one": difference})
    assert _aggregate(host, "limited_features_issue") == (1, int(found))
    limited = [i for i in host.issues if i.name == "limited_features_issue"]
    assert [(i.segment, i.metric, i.metric_value, i.threshold, i.feature) for i in limited] == (
        [("one", equal_opportunity, difference, (0.0, 0.2), None)] if found else [])
    assert host.aggregate_issues[6].metric is equal_opportunity


def test_an_unmeasurable_correlation_difference_is_no_finding():
    # one unprivileged row: its correlations are NaN, so the difference cannot be measured
    host = _run(ProtectedStatsStep(group_threshold=1), blocks={"one": (6, 6, 1, 0), "two": (4, 4, 4, 4)})
    corr = host.store.corr_dataframe_clean.set_index(["segment", "feature_name"])
    assert corr.loc["one", "correlation_difference"].isna().all()
    assert (corr.loc["one", "correlation_issue"] == "no_issue").all()
    assert not [i for i in host.issues if i.name == "correlation_issue" and i.segment == "one"]


def test_proxy_and_correlation_checks_and_their_ranked_tables():
    step = ProtectedStatsStep(group_threshold=1, proxy_threshold=-1.0, correlation_threshold=-1.0)
    host = _run(step)
    # negative thresholds make every measurable pair a finding, so the counts are easy to read
    assert _aggregate(host, "proxy_issue", pointbiserial) == (5, 5)
    assert _aggregate(host, "proxy_issue", cramersv) == (5, 5)
    correlation = [a for a in host.aggregate_issues if a.name == "correlation_issue"]
    assert len(correlation) == 2 and sum(a.total_issues_tested for a in correlation) == 10
    proxy = host.store.proxy_dataframe_clean
    assert list(proxy["segment"]) == sorted(s for s in BLOCKS for _ in range(2))
    for _, rows in proxy.groupby("segment", sort=False):
        assert list(rows["rank_proxy"]) == sorted(rows["rank_proxy"])
    corr = host.store.corr_dataframe_clean
    assert list(corr["segment"]) == sorted((s for s in BLOCKS for _ in range(2)), reverse=True)
    split = json.loads(host.store.proxy_json)
    assert sorted(split["index"]) == list(range(10))
    issue = next(i for i in host.issues if i.name == "proxy_issue")
    assert issue.threshold == (0.0, -1.0) and issue.feature in ("x", "c") and issue.measure is not None


def test_ranks_share_ties_and_sort_by_segment():
    rows = [("A", "f1", 0.5, "no_issue", 5), ("A", "f2", 0.9, "no_issue", 5), ("A", "f3", 0.9, "no_issue", 5),
            ("B", "f1", -0.7, "no_issue", 5), ("B", "f2", np.nan, "no_issue", 5), ("B", "f3", 0.1, "no_issue", 5)]
    columns = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]
    table, clean, text = steps._ranked_tables(rows, columns, "correlation", "rank_proxy", True, 5)
    assert list(table.index) == [1, 2, 0, 5, 3, 4]
    assert table["rank_proxy"].tolist()[:3] == [1.5, 1.5, 3.0] and math.isnan(table["rank_proxy"].iloc[-1])
    descending, _, _ = steps._ranked_tables(rows, columns, "correlation", "rank_proxy", False, 5)
    assert list(descending["segment"]) == ["B"] * 3 + ["A"] * 3
    assert json.loads(text)["index"] == [1, 2, 0, 5, 3, 4]


@pytest.mark.parametrize("measure, kinds", [
    (pearsons, ("num", "num")), (pointbiserial, ("bin", "num")), (cramersv, ("cat", "cat")),
    (rankbiserial, ("cat", "num")), (spearmans, ("num", "num")),
])
def test_batched_measures_agree_with_single_calls(measure, kinds):
    rng = np.random.default_rng(7)
    n = 300

    def values(kind):
        if kind == "num":
            return rng.normal(size=n)
        if kind == "bin":
            return rng.integers(0, 2, size=n).astype(float)
        return rng.choice(["p", "q", "r", "s"], size=n)

    x, y = values(kinds[0]), values(kinds[1])
    masks = rng.random((6, n)) < np.array([[0.5], [0.1], [0.9], [0.004], [0.0], [1.0]])
    batched = steps._measure_over_masks(measure, x, y, masks, feature_first=True)
    single = np.array([measure(x[m], y[m]).value for m in masks], dtype=float)
    np.testing.assert_allclose(batched, single, rtol=0, atol=1e-12, equal_nan=True)


def test_missing_bias_params_is_a_clear_error():
    dataset, block_of = _blocks_dataset({"one": (5, 5, 5, 5)})
    host = HostDataPipeline(dataset=dataset, bias_params=None, steps=[object()])
    host.store.segment_masks = {"one": block_of == "one"}
    host.store.segment_business_rules = {"one": "all"}
    with pytest.raises(ValueError, match="No bias_params"):
        ProtectedStatsStep().execute(host.log, host)


def test_no_segments_leave_empty_tables():
    host = _run(blocks={})
    assert [a.name for a in host.aggregate_issues] == [
        "missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
        "low_volume_group", "limited_features_issue"]
    assert host.issues == [] and host.store.issues_summary.empty
    assert list(host.store.sampling_dataframe_clean.columns)[0] == "segment"
    assert BIAS.protected == "gender"
