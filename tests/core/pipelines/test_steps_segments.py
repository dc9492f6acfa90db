"""Segmentation, per-segment fit and ranking steps on the credit sample, against scikit-learn and
hand-computed references."""
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import LabelEncoder, StandardScaler

from steps_host import CATEGORICAL, HostDataPipeline, credit_dataset, credit_frame, run_steps
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset
from vemo_ostrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from vemo_ostrel.core.metrics.accuracy import accuracy, true_pos_rate
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    generate_cluster_labels,
)
from vemo_ostrel.core.store import Store


def encoded_credit(splits=(0.6, 0.2, 0.2)):
    """The credit sample with its categorical features label-encoded, and the encoders."""
    frame = credit_frame().copy()
    encoder = {}
    for name in CATEGORICAL:
        encoder[name] = LabelEncoder().fit(frame[name])
        frame[name] = encoder[name].transform(frame[name])
    return credit_dataset(splits, frame=frame), encoder


def array_model() -> Model:
    return Model(model_architecture=make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)))


def validation_only(dataset):
    """The dataset's validation and test splits under an empty training split."""
    return BiasPandasDataset(
        x_valid=dataset.features_validation, y_valid=dataset.target_validation,
        protected_valid=dataset.protected_validation, x_test=dataset.features_testing,
        y_test=dataset.target_testing, protected_test=dataset.protected_testing, col=dataset.col,
        protected_name=dataset.protected_name, target_name=dataset.target_name,
    )


@pytest.fixture(scope="module")
def encoded():
    return encoded_credit()


def host(dataset, **kwargs):
    return HostDataPipeline(dataset=dataset, model=array_model(), **kwargs)


# -- group labels -------------------------------------------------------------------------------


def test_feature_levels_cut_the_training_split_with_decoded_rules(encoded):
    dataset, encoder = encoded
    pipeline = host(dataset)
    pipeline.store.encoder = {"housing": encoder["housing"]}
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]))
    store = pipeline.store
    matrix = dataset.features_training.to_numpy()
    expected_rules, expected_masks = [], []
    for name in CATEGORICAL:
        column = matrix[:, list(dataset.feature_names).index(name)]
        for value in np.unique(column):
            text = f'"{encoder[name].inverse_transform([value])[0]}"' if name == "housing" else str(value)
            expected_rules.append(f"`{name}` == {text}")
            expected_masks.append(column == value)
    labels = list(range(len(expected_rules)))
    assert store.all_segment_labels == labels and list(store.segment_masks) == labels
    assert [store.segment_business_rules[label] for label in labels] == expected_rules
    assert "`housing` == \"own\"" in expected_rules and "`employment` == 0" in expected_rules
    for label, mask in zip(labels, expected_masks):
        np.testing.assert_array_equal(store.segment_masks[label], mask)
    assert store.tags[-1] == "IdentifyBiasSources - groups by feature levels"
    assert not hasattr(store, "segmentation_function")


@pytest.mark.parametrize("value, written", [
    ('12" pipe', r'"12\x22 pipe"'),
    ("a`b", r'"a\x60b"'),
    ("c:\\d`", r'"c:\\d\x60"'),
    ("it's # 1", '"it\'s # 1"'),
])
def test_feature_level_rules_escape_decoded_values_and_select_their_rows(value, written):
    frame = credit_frame().copy()
    frame["housing"] = frame["housing"].replace({"own": value})
    coder = LabelEncoder().fit(frame["housing"])
    frame["housing"] = coder.transform(frame["housing"])
    for name in CATEGORICAL[:1] + CATEGORICAL[2:]:
        frame[name] = LabelEncoder().fit_transform(frame[name])
    dataset = credit_dataset(frame=frame)
    pipeline = host(dataset)
    pipeline.store.encoder = {"housing": coder}
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]))
    store = pipeline.store
    label = next(label for label, rule in store.segment_business_rules.items() if rule == f"`housing` == {written}")
    # the rule, run as a query on the decoded rows, selects the segment's rows
    decoded = dataset.features_training.assign(housing=coder.inverse_transform(dataset.features_training["housing"]))
    np.testing.assert_array_equal(decoded.eval(store.segment_business_rules[label]).to_numpy(),
                                  store.segment_masks[label])
    assert store.segment_masks[label].any()


def test_kmeans_labels_equal_scikit_learn_and_continue_the_store_labels(encoded):
    dataset, _ = encoded
    pipeline = host(dataset, random_seed=7)
    known = list(range(10))
    parent = Store()
    parent.all_segment_labels = known
    parent.segment_masks = {9: np.zeros(dataset.number_of_training_samples, dtype=bool)}
    parent.segment_business_rules = {9: "old"}
    pipeline.store = Store(parent_store=parent)
    pipeline.store.dataset = dataset
    run_steps(pipeline, GetGroupLabelStep(nr_groups=4, group_def=["unsupervised"]))
    matrix = dataset.features_training.to_numpy()
    reference = KMeans(n_clusters=4, random_state=7).fit(matrix).labels_
    np.testing.assert_array_equal(generate_cluster_labels(matrix, seed=7, nr_groups=4), reference)
    store = pipeline.store
    # the parent's list object grows in place; the new labels start after its last one
    assert store.all_segment_labels is known and known == list(range(14))
    assert store.segmentation_function == "kmeans"
    assert [store.segment_business_rules[label] for label in range(9, 14)] == \
        ["old"] + [f"kmeans segment {v}" for v in range(4)]
    for cluster in range(4):
        np.testing.assert_array_equal(store.segment_masks[10 + cluster], reference == cluster)


def test_user_labels_and_feature_levels_share_one_label_sequence_over_the_validation_split():
    dataset = validation_only(credit_dataset())
    assert dataset.number_of_training_samples == 0
    n = len(dataset.target_validation)
    user = np.where(np.arange(n) % 3 == 0, 5, np.where(np.arange(n) % 3 == 1, 1, 7))
    pipeline = host(dataset)
    run_steps(pipeline, GetGroupLabelStep(cluster_labels=list(user), group_def={"unsupervised", "feature_level"}))
    store = pipeline.store
    assert store.segmentation_function == "user_provided"
    rules = store.segment_business_rules
    assert [rules[0], rules[1], rules[2]] == ["user_provided segment 1", "user_provided segment 5",
                                             "user_provided segment 7"]
    assert rules[3] == "`employment` == employed"
    assert store.all_segment_labels == list(store.segment_masks) == list(range(len(rules)))
    assert all(len(mask) == n for mask in store.segment_masks.values())
    assert store.tags[-2:] == ["IdentifyBiasSources - groups by unsupervised labels",
                               "IdentifyBiasSources - groups by feature levels"]


@pytest.mark.parametrize("step, error, function", [
    (GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), ValueError, "kmeans"),
    (GetGroupLabelStep(), TypeError, None),
])
def test_unusable_group_settings_fail_before_any_segment_is_written(encoded, step, error, function):
    pipeline = host(encoded[0], steps=[step])
    with pytest.raises(error):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert pipeline.store.get("segmentation_function", None) == function
    assert not hasattr(pipeline.store, "segment_masks") and not hasattr(pipeline.store, "all_segment_labels")


# -- tree segments ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small_credit():
    frame = credit_frame().iloc[:400][["age", "income", "housing", "gender", "target"]].copy()
    encoder = LabelEncoder().fit(frame["housing"])
    frame["housing"] = encoder.transform(frame["housing"])
    # the trees' measures take the protected values as numbers
    frame["gender"] = (frame["gender"] == "male").astype(int)
    from vemo_ostrel.core.biasparams import BiasParams
    from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder

    bias = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                      negative_outcome_label=0)

    def build(splits):
        return BiasDatasetBuilder.dataset(frame, label="target", cat_col=["housing", "gender"],
                                          cont_col=["age", "income"], bias_params=bias,
                                          train_valid_test_splits=splits, register_creation=False)
    return build, {"housing": encoder}


@pytest.mark.parametrize("empty_training", [False, True], ids=["training", "validation"])
def test_tree_segments_cover_the_segmented_split_and_publish_measures(small_credit, empty_training, caplog):
    build, encoder = small_credit
    dataset = build((0.5, 0.5, 0.0))
    if empty_training:
        dataset = validation_only(dataset)
    pipeline = host(dataset)
    pipeline.store.encoder = encoder
    step = GetTreeSegmentLabelStep(proxy_threshold=0.05, correlation_threshold=0.05, skew_threshold=0.05,
                                   group_threshold=20, max_tree_depth=2)
    with caplog.at_level(logging.INFO):
        run_steps(pipeline, step)
    store = pipeline.store
    n_rows = dataset.number_of_training_samples or len(dataset.target_validation)
    assert store.segmentation_function == "tree_segmentation"
    assert set(store.measure_dict) == {"proxy", "correlation"}
    assert list(store.measure_dict["proxy"]) == list(dataset.feature_names)
    assert store.measure_dict["proxy"]["age"] is pointbiserial
    assert store.measure_dict["correlation"]["housing"] is cramersv
    assert store.all_segment_labels == list(range(len(store.segment_masks)))
    assert len(store.segment_masks) > 1
    for label, mask in store.segment_masks.items():
        assert mask.dtype == bool and len(mask) == n_rows and store.segment_business_rules[label]
    checks = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Checking")]
    assert checks == ["Checking proxy for feature age", "Checking correlation for feature age",
                      "Checking proxy for feature income", "Checking correlation for feature income",
                      "Checking proxy for feature housing", "Checking correlation for feature housing",
                      "Checking Skew"]


def test_no_tree_segment_gives_one_all_segment_after_the_known_labels(small_credit):
    build, encoder = small_credit
    dataset = build((0.5, 0.5, 0.0))
    pipeline = host(dataset)
    pipeline.store.encoder = None
    pipeline.store.all_segment_labels = list(range(10))
    pipeline.store.segment_masks = {}
    pipeline.store.segment_business_rules = {}
    run_steps(pipeline, GetTreeSegmentLabelStep(group_threshold=10_000))
    store = pipeline.store
    assert store.all_segment_labels == list(range(11))
    assert store.segment_business_rules == {10: "All"}
    assert store.segment_masks[10].all() and len(store.segment_masks[10]) == dataset.number_of_training_samples


# -- per-segment fit ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted_segments(encoded):
    dataset, _ = encoded
    pipeline = host(dataset)
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]), FitSegmentStep(pipeline.model))
    return pipeline


def test_segment_fit_matches_the_seeded_split_and_the_group_rates(fitted_segments):
    pipeline = fitted_segments
    store, dataset, model = pipeline.store, pipeline.store.dataset, pipeline.model
    x, y, protected = (dataset.features_training.to_numpy(), dataset.target_training.to_numpy(),
                       dataset.protected_training.to_numpy())
    assert list(store.segment_data) == list(store.segment_masks)
    for label, mask in store.segment_masks.items():
        rows = np.flatnonzero(mask)
        train, valid = train_test_split(np.arange(len(rows)), test_size=0.3, random_state=4)
        train_indx, valid_indx, pred = store.segment_data[label]
        assert (train_indx, valid_indx) == (tuple(train), tuple(valid))
        x_valid, y_valid, p_valid = x[rows][valid], y[rows][valid], protected[rows][valid]
        np.testing.assert_array_equal(pred, model.predict(x_valid))

        def tpr(group):
            hits = (p_valid == group) & (y_valid == 1)
            return np.nan if not hits.any() else float(np.mean(pred[hits] == 1))

        priv, unpriv = tpr("male"), tpr("female")
        np.testing.assert_allclose(store.segment_bias_metrics[label], priv - unpriv, rtol=1e-12)
        assert store.segment_bias_metrics_protected[label][::2] == ("privileged", "unprivileged")
        np.testing.assert_allclose(store.segment_bias_metrics_protected[label][1::2], (priv, unpriv), rtol=1e-12)
        all_rate, protected_rates = store.segment_fit_metrics[label]["accuracy"]
        assert all_rate == pytest.approx(np.mean(pred == y_valid))
        assert store.segment_bias_metrics_segment[label] == pytest.approx(
            true_pos_rate(pred=pred, label=y_valid, positive_outcome_label=1).value, nan_ok=True)
    assert not hasattr(store, "failed_fit_segment_labels")


class _Failing:
    """A fitted model wrapper whose refit and prediction can be made to fail."""

    def __init__(self, fit_fails=False, predict_fails=False):
        self.model_fitted = "fitted"
        self.fit_fails, self.predict_fails = fit_fails, predict_fails

    def fit(self, x, y):
        if self.fit_fails:
            raise RuntimeError("no fit")
        return self

    def predict(self, x):
        if self.predict_fails:
            raise RuntimeError("no prediction")
        return np.ones(len(x), dtype=int)


@pytest.mark.parametrize("model, refit, failed, measured", [
    (_Failing(), False, [0], [1]),
    (_Failing(fit_fails=True), True, [0, 1], [1]),
    (_Failing(fit_fails=True, predict_fails=True), True, [0, 1, 1], []),
], ids=["one-row segment", "failed refit still measured", "refit and measurement fail"])
def test_segments_that_cannot_be_split_fitted_or_measured_are_listed(encoded, model, refit, failed, measured):
    dataset, _ = encoded
    pipeline = host(dataset)
    n = dataset.number_of_training_samples
    one_row = np.zeros(n, dtype=bool)
    one_row[3] = True
    pipeline.store.segment_masks = {0: one_row, 1: np.arange(n) < 40}
    run_steps(pipeline, FitSegmentStep(model, fit_metrics=[], train_model_segment=refit))
    store = pipeline.store
    assert store.failed_fit_segment_labels == failed
    assert list(store.get("segment_bias_metrics", {})) == measured
    if measured:
        assert list(store.segment_fit_metrics[1]) == ["accuracy"]


def test_no_segment_writes_nothing_and_keeps_earlier_results(encoded):
    pipeline = host(encoded[0])
    pipeline.store.segment_masks = {}
    pipeline.store.segment_bias_metrics = {"earlier": 1.0}
    run_steps(pipeline, FitSegmentStep(_Failing(), fit_metrics=[accuracy]))
    assert pipeline.store.segment_bias_metrics == {"earlier": 1.0}
    assert not hasattr(pipeline.store, "segment_data")


# -- ranking ------------------------------------------------------------------------------------


@pytest.mark.parametrize("metrics, cutoff, flagged", [
    ({i: v for i, v in enumerate([0.1, -0.3, 0.5, 0.0, 0.2, 0.9, -0.1, 0.05, 0.4, 0.3])}, 0.4, [5, 2, 8, 9]),
    ({0: 0.5, 1: 0.7}, 0.4, []),
    ({0: np.nan, 1: 0.5, 2: np.nan, 3: 0.2, 4: np.nan}, 0.5, [1]),
    ({0: 0.3, 1: 0.3, 2: 0.1}, 0.7, [0, 1]),
    ({0: 0.0, 1: -0.2, 2: 0.4}, 1.0, [2]),
    ({0: -0.1, 1: -0.2, 2: 0.0}, 5, []),
], ids=["ten", "two", "nan", "ties", "zero", "negative"])
def test_ranking_flags_the_top_share_of_positive_differences(metrics, cutoff, flagged):
    pipeline = HostDataPipeline()
    pipeline.store.segment_bias_metrics = metrics
    step = RankBiasedSegmentsStep(cutoff=cutoff)
    run_steps(pipeline, step, step)
    assert pipeline.store.biased_segment_labels == flagged
    assert pipeline.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)] * 2


def test_ranking_without_bias_metrics_logs_and_keeps_the_earlier_list(caplog):
    pipeline = HostDataPipeline(steps=[RankBiasedSegmentsStep()])
    pipeline.store.biased_segment_labels = [3]
    with caplog.at_level(logging.ERROR):
        pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE and pipeline.store.biased_segment_labels == [3]
    record = caplog.records[-1]
    assert record.getMessage() == ("There is no segment_bias_metrics in pipeline.store during the execution of "
                                   "the RankBiasedSegmentsStep") and record.exc_info


# -- protected-statistics measure choice --------------------------------------------------------


@pytest.mark.parametrize("feature, protected, target, categorical, proxy, correlation", [
    ("age", ["a", "b"], [0, 1, 0], True, pointbiserial, pointbiserial),
    ("age", ["a"], [0, 0, 0], True, pointbiserial, rankbiserial),
    ("age", ["a", "b", "c"], [0.5, 1.5, 2.5], False, rankbiserial, pearsons),
    ("housing", ["a", "b", "c"], [0, 1, 2], True, cramersv, cramersv),
    ("housing", ["a", "b"], [0.5, 1.5, 2.5], False, cramersv, rankbiserial),
    ("other", ["a", "b"], [0, 1, 1], True, cramersv, pointbiserial),
])
def test_measure_choice_follows_the_kinds_of_feature_protected_and_target(
        feature, protected, target, categorical, proxy, correlation):
    class Data:
        continuous_features = ["age"]
        categorical_features = ["housing"]
        target_categorical = categorical

    Data.protected_training = pd.Series(protected)
    Data.target = pd.Series(target)
    pipeline = HostDataPipeline(dataset=Data())
    step = ProtectedStatsStep()
    assert step.get_proxy_measure(pipeline, feature) is proxy
    assert step.get_correlation_measure(pipeline, feature) is correlation


def test_tree_measures_take_precedence_through_a_parent_store():
    parent = Store()
    parent.measure_dict = {"proxy": {"age": spearmans}, "correlation": {}}
    child = SimpleNamespace(store=Store(parent_store=parent))
    step = ProtectedStatsStep()
    assert step.get_proxy_measure(child, "age") is spearmans
    with pytest.raises(AttributeError, match="dataset"):
        step.get_correlation_measure(child, "age")
    parent.measure_dict = {"correlation": {}}
    with pytest.raises(KeyError):
        step.get_proxy_measure(child, "age")
