"""Cell resampling, repaired datasets and the three resampling steps, against the seeded NumPy draws."""
import logging

import numpy as np
import pandas as pd
import pytest

from steps_host import BIAS, HostDataPipeline, HostDebiasPipeline, credit_dataset, credit_frame, run_steps
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.steps import (
    GetGroupLabelStep,
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)

# cells: 3 unprivileged positive, 10 privileged positive, 4 and 4 negative, and 3 rows in no cell
PROTECTED = np.array(["f"] * 3 + ["m"] * 10 + ["f"] * 4 + ["m"] * 4 + ["x", "f", "m"])
LABEL = np.array([1] * 13 + [0] * 8 + [1, 2, 2])


def shuffled(seed=3):
    order = np.random.default_rng(seed).permutation(len(LABEL))
    data = np.column_stack([np.arange(len(LABEL)), np.arange(len(LABEL)) * 10.0])[order]
    return data, LABEL[order], PROTECTED[order]


def reference_draw(label, protected, ratio, seed, privileged="m", unprivileged="f"):
    """The four cell samples drawn literally: one generator, cells in their fixed order."""
    cells = [np.flatnonzero(np.isin(protected, group) & (label == outcome))
             for outcome in (1, 0) for group in (unprivileged, privileged)]
    rng = np.random.default_rng(seed=seed)
    out = []
    for first, second in (cells[:2], cells[2:]):
        low, high = min(len(first), len(second)), max(len(first), len(second))
        size = int(low * (1 - ratio) + high * ratio)
        if size > 0 and len(first) > 0 and len(second) > 0:
            out += [rng.choice(first, size, replace=True), rng.choice(second, size, replace=True)]
        else:
            out += [first, second]
    return out


@pytest.mark.parametrize("ratio, sizes", [(1, [10, 10, 4, 4]), (0, [3, 3, 4, 4]), (0.5, [6, 6, 4, 4]),
                                          (1.5, [13, 13, 4, 4])])
def test_cells_are_drawn_to_the_common_size_with_the_seeded_generator(ratio, sizes):
    data, label, protected = shuffled()
    features, target, groups, record = resample_group(data, label, protected, 1, 0, "m", ["f"], ratio, 11)
    expected = reference_draw(label, protected, ratio, 11)
    assert [len(part) for part in record] == sizes
    for got, want in zip(record, expected):
        np.testing.assert_array_equal(got, want)
    order = np.concatenate(expected)
    np.testing.assert_array_equal(features, data[order])
    np.testing.assert_array_equal(target, label[order])
    np.testing.assert_array_equal(groups, protected[order])
    assert set(target) == {0, 1} and "x" not in set(groups)
    again = resample_group(data, label, protected, 1, 0, "m", ["f"], ratio, 11)
    np.testing.assert_array_equal(again[0], features)


def test_an_empty_cell_leaves_its_outcome_undrawn():
    keep = ~((PROTECTED == "f") & (LABEL == 1))
    data, label, protected = np.arange(keep.sum())[:, None], LABEL[keep], PROTECTED[keep]
    _, target, _, record = resample_group(data, label, protected, 1, 0, ["m"], ["f"], 1, 5)
    assert len(record[0]) == 0
    np.testing.assert_array_equal(record[1], np.flatnonzero((protected == "m") & (label == 1)))
    # the negative draws come first on the generator when the positive ones are skipped
    rng = np.random.default_rng(5)
    np.testing.assert_array_equal(record[2], rng.choice(np.flatnonzero((protected == "f") & (label == 0)), 4))
    empty = resample_group(np.zeros((0, 3)), np.zeros(0), np.zeros(0), 1, 0, 1, 0, 1, 5)
    assert empty[0].shape == (0, 3) and all(len(part) == 0 for part in empty[3])


def test_a_value_in_both_groups_counts_in_two_cells():
    label, protected = np.array([1, 1, 0]), np.array(["a", "b", "a"])
    _, _, groups, record = resample_group(np.arange(3), label, protected, 1, 0, ["a", "b"], ["a"], 0, 1)
    assert [len(part) for part in record] == [1, 1, 1, 1]
    # row 0 is both an unprivileged and a privileged positive; row 2 both negatives
    assert [part.tolist() for part in record[::2]] == [[0], [2]] and record[3].tolist() == [2]
    assert groups[0] == groups[2] == groups[3] == "a"


@pytest.fixture(scope="module")
def id_dataset():
    frame = credit_frame().copy()
    frame.insert(0, "customer", [f"c{i}" for i in range(len(frame))])
    return credit_dataset(frame=frame, id_col=["customer"])


def test_repaired_dataset_keeps_the_parents_target_roles_and_maps_the_test_split_by_keyword(id_dataset):
    parent = id_dataset
    x_train = pd.concat([parent.features_training, parent.id_features_training], axis=1)
    x_train = x_train[list(parent.all_feature_names)]
    frame_of = {split: pd.concat([getattr(parent, "features_" + split), getattr(parent, "id_features_" + split)],
                                 axis=1)[list(parent.all_feature_names)] for split in ("validation", "testing")}
    repaired = make_repaired_dataset(
        name="R", col=parent.col, y_test_r=parent.target_testing, protected_test_r=parent.protected_testing,
        parent_dataset=parent, x_train_r=x_train, y_train_r=parent.target_training.rename("approved"),
        protected_train_r=parent.protected_training, x_valid_r=frame_of["validation"],
        y_valid_r=parent.target_validation, protected_valid_r=parent.protected_validation,
        x_test_r=frame_of["testing"],
    )
    assert repaired.target_name == parent.target_name == "target"
    assert repaired.target_categorical == parent.target_categorical
    assert repaired.id_feature_names == ("customer",) and repaired.feature_names == parent.feature_names
    assert repaired.protected_name == "gender" and repaired.name == "R"
    assert repaired.history[:-1] == parent.history and len(parent.history) == len(repaired.history) - 1
    pd.testing.assert_series_equal(repaired.target_testing.reset_index(drop=True),
                                   parent.target_testing.reset_index(drop=True), check_names=False)
    np.testing.assert_array_equal(repaired.protected_testing, parent.protected_testing)


# -- the steps ----------------------------------------------------------------------------------


@pytest.fixture
def segmented():
    """A data host cut into feature-level segments of the credit training split."""
    pipeline = HostDataPipeline(dataset=credit_dataset())
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]))
    return pipeline


def expected_rows(pipeline, labels, ratio=1):
    """The repaired training rows as the literal per-segment draws give them."""
    dataset = pipeline.store.dataset
    x = dataset.features_training.to_numpy()
    y, p = dataset.target_training.to_numpy(), dataset.protected_training.to_numpy()
    parts = []
    for label in labels:
        mask = pipeline.store.segment_masks[label]
        parts.append(resample_group(x[mask], y[mask], p[mask], 1, 0, "male", "female", ratio,
                                    pipeline.random_seed)[:3])
    return [np.concatenate([part[k] for part in parts]) for k in range(3)]


def assert_training_rows(repaired, rows):
    x, y, p = rows
    np.testing.assert_array_equal(repaired.features_training.to_numpy(dtype=object), x)
    np.testing.assert_array_equal(repaired.target_training.to_numpy(), y)
    np.testing.assert_array_equal(repaired.protected_training.to_numpy(), p)


def cell_counts(target, protected):
    return [int(((protected == g) & (target == o)).sum()) for o in (1, 0) for g in ("female", "male")]


def test_biased_segments_are_repaired_from_the_store_list(segmented, caplog):
    pipeline = segmented
    pipeline.store.biased_segment_labels = [3, 7]
    step = ResampleBiasedSegmentsStep()
    with caplog.at_level(logging.INFO):
        run_steps(pipeline, step)
    store = pipeline.store
    assert step.feature_list is store.biased_segment_labels
    assert "Biased Segments = [3, 7]" in caplog.messages
    repaired = store.repaired_datasets[-1]
    assert repaired.name == "ResampleBiasedSegmentsStep"
    assert_training_rows(repaired, expected_rows(pipeline, [3, 7]))
    assert list(store.resampling_indx) == [3, 7]
    # with ratio 1 both cells of an outcome have the size of the larger one, segment by segment
    sizes = [len(record) for label in (3, 7) for record in store.resampling_indx[label]]
    assert sizes[0] == sizes[1] and sizes[2] == sizes[3] and sizes[4] == sizes[5] and sizes[6] == sizes[7]
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags[-1] == "Repair - Resample biased groups"
    pd.testing.assert_frame_equal(repaired.features_validation, store.dataset.features_validation)


def test_unbiased_segments_keep_the_creation_order_and_read_through_the_parent_store(segmented):
    data = segmented
    # made later segments first: the list order is not the labels' order
    data.store.all_segment_labels = list(range(14, -1, -1)) + [2, 0]
    data.store.biased_segment_labels = [1, 4, 99]
    repair = HostDebiasPipeline(data, steps=[ResampleUnbiasedSegmentsStep(ratio_resample=0)])
    repair.run()
    step = repair.steps[0]
    labels = [label for label in range(14, -1, -1) if label not in (1, 4)]
    assert step.feature_list == labels
    assert repair.store.repaired_datasets is data.store.repaired_datasets
    repaired = data.store.repaired_datasets[-1]
    assert_training_rows(repaired, expected_rows(data, labels, ratio=0))
    assert list(repair.store.resampling_indx) == labels
    assert repaired.name == "ResampleUnbiasedSegmentsStep"


@pytest.mark.parametrize("step, entries", [
    (ResampleBiasedSegmentsStep(), {"biased_segment_labels": []}),
    (ResampleUnbiasedSegmentsStep(), {"biased_segment_labels": list(range(15))}),
    (ResampleUnbiasedSegmentsStep(feature_list=[0, 1]), {"segment_masks": None}),
], ids=["no biased segment", "every segment biased", "no masks"])
def test_a_run_without_any_resampled_segment_leaves_the_data_unchanged(segmented, step, entries, caplog):
    pipeline = segmented
    for name, value in entries.items():
        if value is None:
            del pipeline.store.segment_masks
        else:
            setattr(pipeline.store, name, value)
    pipeline.store.resampling_indx = "earlier"
    pipeline.steps = [step]
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert pipeline.store.repaired_datasets == [] and pipeline.store.resampling_indx == "earlier"
    assert pipeline.store.thresholds == [(type(step).__name__, "ratio_resample", 1)]
    if "segment_masks" in entries:
        masks = [r for r in caplog.records if "there is no mask" in r.getMessage()]
        assert len(masks) == 2 and all(r.exc_info for r in masks)


@pytest.mark.parametrize("step, message", [
    (ResampleBiasedSegmentsStep(), "failed to retrieve a list of biased segments from "
                                   "pipeline.store.biased_segment_labels during step ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep(), "failed to retrieve a list of all segment labels from "
                                     "pipeline.store.all_segment_labels and a list of biased segments from "
                                     "pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"),
])
def test_a_missing_segment_list_is_logged_and_the_run_goes_on(segmented, step, message, caplog):
    with caplog.at_level(logging.ERROR):
        run_steps(segmented, step)
    assert step.feature_list is None and segmented.store.repaired_datasets == []
    assert caplog.records[-1].getMessage() == message and caplog.records[-1].exc_info


def test_custom_masks_of_the_wrong_length_are_skipped_with_a_warning(segmented, caplog):
    pipeline = segmented
    store = pipeline.store
    n = store.dataset.number_of_training_samples
    a, b = store.segment_masks[5], store.segment_masks[11]
    masks = {"A": a, "short": a[:-1], "long": np.append(a, True), "B": list(b), "none": np.zeros(n, dtype=bool)}
    with caplog.at_level(logging.WARNING):
        run_steps(pipeline, ResampleCustomSegmentsStep(segment_masks=masks))
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warned == ["Length of mask for segment is shorter than the length of the training dataset"] * 2
    assert list(store.resampling_indx) == ["A", "B", "none"]
    assert all(len(part) == 0 for part in store.resampling_indx["none"])
    repaired = store.repaired_datasets[-1]
    assert_training_rows(repaired, expected_rows(pipeline, [5, 11]))
    target, protected = repaired.target_training.to_numpy(), repaired.protected_training.to_numpy()
    counts = cell_counts(target, protected)
    assert counts[0] == counts[1] and counts[2] == counts[3]


def test_custom_masks_that_all_fail_change_nothing_but_the_record_and_tag(segmented):
    pipeline = segmented
    step = ResampleCustomSegmentsStep(segment_masks={"x": [True]})
    run_steps(pipeline, step, ResampleCustomSegmentsStep(segment_masks={}))
    assert pipeline.store.repaired_datasets == [] and not hasattr(pipeline.store, "resampling_indx")
    assert pipeline.store.tags[-2:] == ["Repair - Resample user-defined groups"] * 2


def test_the_repaired_training_split_keeps_id_columns_and_value_types(id_dataset):
    pipeline = HostDataPipeline(dataset=id_dataset)
    run_steps(pipeline, GetGroupLabelStep(group_def=["feature_level"]),
              ResampleBiasedSegmentsStep(feature_list=[0, 6]))
    repaired = pipeline.store.repaired_datasets[-1]
    parent = pipeline.store.dataset
    assert repaired.id_feature_names == ("customer",)
    assert repaired.features_training.dtypes.equals(parent.features_training.dtypes)
    drawn = np.concatenate([np.flatnonzero(pipeline.store.segment_masks[label])[np.concatenate(record)]
                            for label, record in pipeline.store.resampling_indx.items()])
    np.testing.assert_array_equal(repaired.id_features_training["customer"],
                                  parent.id_features_training["customer"].to_numpy()[drawn])
    assert_training_rows(repaired, expected_rows(pipeline, [0, 6]))
    assert len(repaired.id_features_validation) == len(parent.target_validation)
    assert BIAS.protected == repaired.protected_name


# the data pipeline fits on frames, the per-segment step predicts arrays, as its inputs are
@pytest.mark.filterwarnings("ignore:X does not have valid feature names")
def test_the_bias_source_and_repair_road_on_the_credit_sample():
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from steps_host import CATEGORICAL
    from vemo_ostrel.core.models import Model
    from vemo_ostrel.core.pipelines.steps import (
        FitRepairedModelStep,
        FitSegmentStep,
        ProfilerStep,
        RankBiasedSegmentsStep,
    )
    from vemo_ostrel.core.store import Store

    frame = credit_frame().copy()
    for name in CATEGORICAL:
        frame[name] = frame[name].astype("category").cat.codes
    model = Model(model_architecture=make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)))
    data = HostDataPipeline(dataset=credit_dataset(frame=frame), model=model)
    data.run()
    sources = HostDebiasPipeline(data, steps=[
        GetGroupLabelStep(group_def=["feature_level"]), FitSegmentStep(data.model),
        RankBiasedSegmentsStep(cutoff=0.5), ProfilerStep(group_threshold=100)])
    sources.run()
    store = sources.store
    assert sources.state == PipelineState.COMPLETE and store.biased_segment_labels
    assert set(store.profiler_dataframe_top5["segment"]) <= set(store.segment_masks)
    repair = HostDebiasPipeline(data, store=Store(parent_store=store),
                                steps=[ResampleUnbiasedSegmentsStep(), FitRepairedModelStep()])
    repair.run()
    assert repair.state == PipelineState.COMPLETE
    repaired = data.store.repaired_datasets[-1]
    unbiased = [label for label in store.all_segment_labels if label not in store.biased_segment_labels]
    assert list(repair.store.resampling_indx) == unbiased
    for record in repair.store.resampling_indx.values():
        assert len(record[0]) == len(record[1]) and len(record[2]) == len(record[3])
    assert repaired.number_of_training_samples == sum(
        len(part) for record in repair.store.resampling_indx.values() for part in record)
    # the refit is the repair pipeline's own model; the data pipeline keeps its fit
    assert repair.model is not data.model and repair.model.model_fitted is not data.model.model_fitted


@pytest.mark.parametrize("step", [
    ResampleBiasedSegmentsStep(feature_list=[0]), ResampleCustomSegmentsStep(segment_masks={}),
], ids=["biased", "custom"])
def test_a_store_without_bias_parameters_fails_the_repair_clearly(segmented, step):
    segmented.store.bias_params = None
    with pytest.raises(ValueError, match="No bias_params"):
        run_steps(segmented, step)
