"""Target and demographic leakage steps: a planted leaking feature, NumPy's coefficients as the
reference, the issue and volume boundaries, and the measure choice of the custom-measure steps."""
import numpy as np
import pandas as pd
import pytest

from steps_host import HostDataPipeline, run_steps
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.measures import Measure
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vemo_ostrel.core.pipelines.pipeline_steps.leakage_steps import LeakageIssueParams
from vemo_ostrel.core.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, TargetLeakageStep


def dataset_of(frame, target, protected, categorical=(), target_categorical=True, n_train=None):
    n_train = len(frame) if n_train is None else n_train
    names = list(frame.columns)
    col = {"features_col": names, "cat_col": list(categorical), "cont_col": [n for n in names if n not in categorical]}
    return BiasPandasDataset(
        x_train=frame.iloc[:n_train], y_train=pd.Series(target[:n_train], name="target"),
        protected_train=pd.Series(protected[:n_train], name="gender"), x_valid=frame.iloc[n_train:],
        y_valid=pd.Series(target[n_train:], name="target"), protected_valid=pd.Series(protected[n_train:], name="gender"),
        col=col, protected_name="gender", target_categorical=target_categorical,
    )


@pytest.fixture(scope="module")
def planted():
    """2,400 rows in three regions; in region 0 only, `leak` copies the target and `proxy` the protected value."""
    rng = np.random.default_rng(0)
    n = 2400
    region = np.repeat([0.0, 1.0, 2.0], [1300, 700, 400])
    target = rng.integers(0, 2, n)
    gender = rng.integers(0, 2, n)
    leak = np.where(region == 0, target + rng.normal(0, 0.05, n), rng.normal(0, 1, n))
    proxy = np.where(region == 0, gender + rng.normal(0, 0.05, n), rng.normal(0, 1, n))
    # region is constant inside each segment: its coefficients are NaN, never an issue
    frame = pd.DataFrame({"region": region, "a": rng.normal(0, 1, n), "leak": leak, "proxy": proxy})
    return dataset_of(frame, target, gender, categorical=["region"])


def leakage_run(dataset, *steps):
    pipeline = HostDataPipeline(dataset=dataset)
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]), *steps)
    return pipeline


def reference_scores(dataset, masks, reference):
    x = dataset.features_training.to_numpy()
    with np.errstate(all="ignore"):
        return [[np.corrcoef(x[mask, i], reference[mask])[0, 1] for i in range(x.shape[1])] for mask in masks]


def test_protected_texts_of_two_classes_are_correlated_as_numbers(planted):
    # two texts are coded 0 and 1 in ascending order: the coefficients are those of the numbers
    frame = planted.features_training
    numbers = planted.protected_training.to_numpy()
    texts = np.where(numbers == 1, "m", "f").astype(object)
    dataset = dataset_of(frame, planted.target_training.to_numpy(), texts, categorical=["region"])
    pipeline = leakage_run(dataset, TargetLeakageStep(), DemographicLeakageStep())
    rows = pipeline.store.demographic_leakage_data
    expected = reference_scores(planted, list(pipeline.store.segment_masks.values()), numbers)
    np.testing.assert_allclose([row[2] for row in rows], np.ravel(expected), rtol=1e-12, atol=1e-15)
    assert [(row[0], row[1]) for row in pipeline.store.demographic_leakage_issues] == [(0, "proxy")]


def test_protected_texts_of_many_classes_have_no_coefficient_and_a_warning(planted, caplog):
    many = np.array(["a", "b", "c"], dtype=object)[np.arange(len(planted.features_training)) % 3]
    dataset = dataset_of(planted.features_training, planted.target_training.to_numpy(), many, categorical=["region"])
    pipeline = leakage_run(dataset, TargetLeakageStep(), DemographicLeakageStep())
    assert all(np.isnan(row[2]) for row in pipeline.store.demographic_leakage_data)
    assert "Column 'gender' holds 3 classes" in caplog.text


def test_planted_leaks_are_flagged_with_numpy_coefficients(planted):
    pipeline = leakage_run(planted, TargetLeakageStep(), DemographicLeakageStep())
    store = pipeline.store
    masks = list(store.segment_masks.values())
    for entry, reference, leaking in (("target_leakage", planted.target_training, "leak"),
                                      ("demographic_leakage", planted.protected_training, "proxy")):
        rows = getattr(store, entry + "_data")
        assert [row[:2] for row in rows] == [(s, f) for s in range(3) for f in planted.feature_names]
        expected = reference_scores(planted, masks, reference.to_numpy())
        np.testing.assert_allclose([row[2] for row in rows], np.ravel(expected), rtol=1e-12, atol=1e-15)
        issues = getattr(store, entry + "_issues")
        assert [(row[0], row[1], row[3], row[4], row[5]) for row in issues] == [
            (0, leaking, entry + "_issue", 1300, "no_issue")]
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert [(i.name, i.feature, i.segment, i.threshold) for i in pipeline.issues] == [
        ("target_leakage_issue", "leak", 0, (0.0, 0.9)), ("demographic_leakage_issue", "proxy", 0, (0.0, 0.9))]
    assert pipeline.issues[0].measure is np.corrcoef
    target_aggregate = pipeline.aggregate_issues[0]
    assert (target_aggregate.total_issues_tested, target_aggregate.issues_found) == (12, 1)
    assert target_aggregate.threshold == (0, 0.9) and target_aggregate.measure is np.corrcoef
    assert store.thresholds == [
        ("TargetLeakageStep", "group_threshold", 1000), ("TargetLeakageStep", "issue_threshold", 0.9),
        ("TargetLeakageStep", "issue_metric", np.corrcoef), ("DemographicLeakageStep", "group_threshold", 1000),
        ("DemographicLeakageStep", "issue_threshold", 0.9), ("DemographicLeakageStep", "issue_metric", np.corrcoef)]
    assert store.tags[-2:] == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]


def test_the_batched_coefficients_agree_with_calling_corrcoef_pair_by_pair(planted):
    batched = leakage_run(planted, TargetLeakageStep()).store.target_leakage_data
    def corrcoef(a, b):
        with np.errstate(all="ignore"):
            return np.corrcoef(a, b)

    by_pair = leakage_run(planted, TargetLeakageStep(issue_metric=corrcoef))
    rows = by_pair.store.target_leakage_data
    assert [row[3:] for row in rows] == [row[3:] for row in batched]
    np.testing.assert_allclose([row[2] for row in batched], [row[2] for row in rows], rtol=1e-12, atol=1e-15)


# the fake metric reads the score off the feature's own values, so every pair's score is chosen here
SCORES = {0.0: 0.95, 1.0: -0.95, 2.0: 0.9, 3.0: np.nan}


def chosen(a, b):
    return [[1.0, SCORES[float(a[0])]], [SCORES[float(a[0])], 1.0]]


@pytest.fixture(scope="module")
def boundaries():
    frame = pd.DataFrame({f"f{i}": np.full(40, float(i)) for i in range(4)})
    dataset = dataset_of(frame, np.arange(40) % 2, np.arange(40) % 3)
    pipeline = HostDataPipeline(dataset=dataset)
    pipeline.store.segment_masks = {"small": np.arange(40) < 9, "equal": np.arange(40) < 10,
                                    "large": np.arange(40) < 11}
    pipeline.store.target_leakage_issues = ["earlier target row"]
    pipeline.issue_storage_limit = 3
    run_steps(pipeline, DemographicLeakageStep(issue_metric=chosen, group_threshold=10))
    return pipeline


def test_scores_cross_the_threshold_strictly_and_issues_need_the_volume(boundaries):
    store = boundaries.store
    issue = "demographic_leakage_issue"
    expected = []
    for label, volume in (("small", 9), ("equal", 10), ("large", 11)):
        for i, name in enumerate(["f0", "f1", "f2", "f3"]):
            value = SCORES[float(i)]
            expected.append((label, name, issue if i < 2 else "no_issue", volume,
                             "no_issue" if volume > 10 else "low_volume_group"))
    assert [(r[0], r[1], r[3], r[4], r[5]) for r in store.demographic_leakage_data] == expected
    assert [r[2] for r in store.demographic_leakage_data][:2] == [0.95, -0.95]
    assert [r[:2] for r in store.demographic_leakage_issues] == [
        (s, f) for s in ("small", "equal", "large") for f in ("f0", "f1")]
    assert store.issues_summary == ["earlier target row"] + store.demographic_leakage_issues
    # four issues found, three kept by the pipeline's limit; the aggregate counts them all
    assert [(i.segment, i.feature, i.measure_value) for i in boundaries.issues] == [
        ("equal", "f0", 0.95), ("equal", "f1", -0.95), ("large", "f0", 0.95)]
    aggregate = boundaries.aggregate_issues[-1]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (12, 4)
    assert aggregate.segments == {"equal", "large"} and aggregate.measure is chosen


def test_demographic_step_without_target_rows_fails_after_writing_its_own(planted):
    pipeline = HostDataPipeline(dataset=planted, steps=[DemographicLeakageStep()])
    pipeline.store.segment_masks = {}
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert pipeline.store.demographic_leakage_data == [] and not hasattr(pipeline.store, "issues_summary")
    assert pipeline.aggregate_issues == []


# -- custom-measure steps -----------------------------------------------------------------------


def recording(name, value=0.0):
    calls = []

    def measure(x, y):
        calls.append((list(x), list(y)))
        return Measure(name, value)

    measure.__name__ = name
    measure.calls = calls
    return measure


def measure_kit(values=None):
    values = values or {}
    return {key: recording(key, values.get(key, 0.0))
            for key in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure")}


@pytest.fixture(scope="module")
def kinds_frame():
    n = 12
    return pd.DataFrame({"cat2": np.arange(n) % 2, "cat3": np.arange(n) % 3, "num": np.linspace(0, 1, n)})


@pytest.mark.parametrize("step_class, target_categorical, choice", [
    (TargetCustomMetricLeakageStep, True,
     {"cat2": "cat_cat_measure", "cat3": "cat_cat_measure", "num": "binary_cont_measure"}),
    (TargetCustomMetricLeakageStep, False,
     {"cat2": "binary_cont_measure", "cat3": "cat_cont_measure", "num": "cont_cont_measure"}),
    # the protected attribute is a group whatever the target is
    (DemographicCustomMetricLeakageStep, False,
     {"cat2": "cat_cat_measure", "cat3": "cat_cat_measure", "num": "binary_cont_measure"}),
], ids=["target categorical", "target continuous", "demographic with a continuous target"])
def test_custom_steps_choose_the_measure_by_both_kinds_and_put_the_group_side_first(
        kinds_frame, step_class, target_categorical, choice):
    target = np.arange(12) % 2 if target_categorical else np.linspace(5, 6, 12)
    protected = np.array(["a", "b"] * 6)
    dataset = dataset_of(kinds_frame, target, protected, categorical=["cat2", "cat3"],
                         target_categorical=target_categorical)
    kit = measure_kit()
    pipeline = HostDataPipeline(dataset=dataset)
    pipeline.store.segment_masks = {7: np.ones(12, dtype=bool)}
    step = step_class(**kit)
    run_steps(pipeline, step)
    side = list(protected if step_class is DemographicCustomMetricLeakageStep else target)
    for feature, key in choice.items():
        assert len(kit[key].calls) >= 1
        values = list(kinds_frame[feature])
        expected = (values, side) if feature.startswith("cat") else (side, values)
        assert expected in kit[key].calls, feature
    assert sum(len(m.calls) for m in kit.values()) == 3
    assert step.issue_measure_used is kit[choice["num"]]


def test_custom_steps_keep_one_aggregate_per_measure_and_accumulate_the_summary(kinds_frame):
    target = np.arange(12) % 2
    dataset = dataset_of(kinds_frame, target, np.array(["a", "b"] * 6), categorical=["cat2", "cat3"])
    kit = measure_kit({"cat_cat_measure": -0.95, "binary_cont_measure": 0.5})
    pipeline = HostDataPipeline(dataset=dataset)
    pipeline.store.segment_masks = {0: np.arange(12) < 6, 1: np.ones(12, dtype=bool)}
    pipeline.store.issues_summary = ["kept"]
    run_steps(pipeline, TargetCustomMetricLeakageStep(group_threshold=6, **kit))
    store = pipeline.store
    issue = "target_leakage_issue"
    assert store.target_leakage_data[0] == LeakageIssueParams(0, "cat2", -0.95, issue, 6, "low_volume_group")
    assert [(r.segment_label, r.feature_name) for r in store.target_leakage_issues] == [
        (0, "cat2"), (0, "cat3"), (1, "cat2"), (1, "cat3")]
    assert store.issues_summary == ["kept"] + store.target_leakage_issues
    assert [(a.name, a.measure, a.total_issues_tested, a.issues_found) for a in pipeline.aggregate_issues] == [
        (issue, kit["cat_cat_measure"], 4, 4), (issue, kit["binary_cont_measure"], 2, 0)]
    assert store.thresholds[-1] == ("TargetLeakageStep", "issue_metric", [
        kit["cat_cat_measure"], kit["cat_cont_measure"], kit["binary_cont_measure"], kit["cont_cont_measure"]])


def test_custom_demographic_step_refuses_a_dataset_without_protected_values():
    pipeline = HostDataPipeline(dataset=object(), steps=[DemographicCustomMetricLeakageStep()])
    with pytest.raises(ValueError, match='Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'):
        pipeline.run()
    assert pipeline.store.tags[-1] == "Identify Data Leakage - Demographic leakage"
    assert len(pipeline.store.thresholds) == 3


def test_custom_target_step_flags_the_planted_leak(planted):
    pipeline = leakage_run(planted, TargetCustomMetricLeakageStep())
    assert [(r.segment_label, r.feature_name) for r in pipeline.store.target_leakage_issues] == [(0, "leak")]
    assert pipeline.issues[0].measure.__name__ == "pointbiserial"
