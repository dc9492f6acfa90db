import json
import logging

import numpy as np
import pandas as pd
import pytest
from steps_host import BIAS, credit_dataset, credit_model

from vemo_ostrel.core.metrics.accuracy import true_pos_rate
from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from vemo_ostrel.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.pipelines.repair_pipeline import RepairResamplePipeline
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)
from vemo_ostrel.core.store import Store

TABLE_KEYS = ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
              "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final")
THRESHOLDS = [
    ("ProfilerStep", "index_threshold", 0.2),
    ("ProfilerStep", "descriptive_metric", "mean"),
    ("ProtectedStatsStep", "group_threshold", 30),
    ("ProfilerStep", "group_threshold", 50),
    ("ProtectedStatsStep", "group_threshold", 30),
    ("RankBiasedSegmentsStep", "group_threshold", 99),
]


class SegmentByHousing(Step):
    """What a bias-source search leaves: segment labels and masks by housing, one flagged segment."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        housing = np.asarray(store.dataset.features_training["housing"])
        labels = list(range(len(np.unique(housing))))
        store.all_segment_labels = labels
        store.segment_masks = {label: housing == value for label, value in zip(labels, np.unique(housing))}
        store.biased_segment_labels = labels[:1]
        store.nr_issues_tested = 2
        store.issues_summary = pd.DataFrame({"segments": [[0], [1, 2]]})
        store.thresholds.extend(THRESHOLDS)
        for key in TABLE_KEYS:
            setattr(store, key, pd.DataFrame({"rows": [len(housing)]}))


def identify():
    return Pipeline(name="StubIdentify", steps=[SegmentByHousing()])


@pytest.fixture(scope="module")
def data_pipeline():
    pipeline = DataPipeline(credit_dataset(), bias_params=BIAS, model=credit_model())
    pipeline.run()
    return pipeline


@pytest.fixture(scope="module")
def both(data_pipeline):
    pipeline = DebiasPipeline(data_pipeline, identify_pipeline=identify(),
                              repair_pipeline=RepairResamplePipeline(), steps=["ignored"])
    pipeline.run()
    return pipeline


def test_both_sub_pipelines_repair_refit_and_measure(both, data_pipeline):
    assert both.state is PipelineState.COMPLETE and both.name.startswith("DebiasPipeline")
    assert [type(step) for step in both.steps[2:]] == [FitRepairedModelStep, CalculateRepairedMetricsStep,
                                                      CalculatePipelineChangeStatsStep, DebiasPipelineKPIsStep]
    repaired = data_pipeline.store.repaired_datasets
    assert len(repaired) == 1 and both.get_repaired_dataset() is repaired[0]
    assert set(data_pipeline.store.computed_metrics) == {data_pipeline.name, both.name}
    assert both.get_kpis() is data_pipeline.store.kpis and "nr_issues_found" in both.get_kpis()
    assert both.store.tags is data_pipeline.store.tags and both.store.tags == [
        "data pipeline", "debias pipeline", "Repair - Resample unbiased groups"]
    assert "thresholds" not in data_pipeline.store._db and both.store.compared_pred_metrics
    assert both.get_model_fit() is not None and both.get_dataset() is data_pipeline.get_dataset()


@pytest.mark.parametrize(
    "with_identify, with_repair, kinds",
    [
        (True, False, [Pipeline, FitModelStep, CalculateMetricsStep, DebiasPipelineKPIsStep]),
        (False, True, [RepairResamplePipeline, FitRepairedModelStep, CalculateRepairedMetricsStep,
                       CalculatePipelineChangeStatsStep]),
    ],
)
def test_steps_follow_the_given_sub_pipelines(data_pipeline, with_identify, with_repair, kinds):
    pipeline = DebiasPipeline(data_pipeline, identify_pipeline=identify() if with_identify else None,
                              repair_pipeline=RepairResamplePipeline() if with_repair else None, steps=["x"])
    assert [type(step) for step in pipeline.steps] == kinds
    assert pipeline.metrics == [true_pos_rate] and pipeline.model is data_pipeline.model


def test_explicit_steps_and_store(data_pipeline):
    empty = DebiasPipeline(data_pipeline, steps=[])
    empty.run()
    assert empty.state is PipelineState.COMPLETE and empty.get_issues_output() == []
    broken = DebiasPipeline(data_pipeline)
    with pytest.raises(TypeError):
        broken.run()
    assert broken.state is PipelineState.FAILED
    with pytest.raises(AttributeError, match="dataset"):
        DebiasPipeline(data_pipeline, store=Store(), identify_pipeline=identify())
    with pytest.raises(ValueError, match="The DebiasPipeline needs a DataPipeline object"):
        DebiasPipeline(metrics=[])


def test_sub_pipelines_get_a_parent_unless_they_have_one(data_pipeline):
    own, adopted = Pipeline(steps=[], parent_pipeline=data_pipeline), identify()
    pipeline = DebiasPipeline(data_pipeline, identify_pipeline=adopted, repair_pipeline=own)
    assert adopted.parent_id == pipeline.id and own.parent_id == data_pipeline.id
    assert pipeline.parent_id == data_pipeline.id


def test_leak_warning_only_for_a_fitted_model(caplog):
    data = DataPipeline(credit_dataset(), bias_params=BIAS, model=credit_model())
    with caplog.at_level(logging.WARNING):
        DebiasPipeline(data, steps=[])
        data.model.fit(data.get_dataset().features_training, data.get_dataset().target_training)
        DebiasPipeline(data, steps=[])
    assert sum(r.getMessage().startswith("Warning: potential data leak") for r in caplog.records) == 1


def test_thresholds_table_keeps_distinct_known_settings(both):
    table = both.get_thresholds()
    assert list(table.columns) == ["threshold", "value", "definition"]
    rows = sorted(zip(table["threshold"], table["value"]))
    assert rows == [("group_threshold", 30), ("group_threshold", 50), ("index_threshold", 0.2)]
    assert list(table.index) == [0, 1, 2] and table["definition"].str.len().min() > 40
    assert pd.get_option("display.max_colwidth") == 200
    parsed = json.loads(both.get_thresholds_json())
    assert parsed["columns"] == ["threshold", "value", "definition"] and len(parsed["data"]) == 3


def test_empty_thresholds_give_an_empty_table(data_pipeline):
    pipeline = DebiasPipeline(data_pipeline, steps=[])
    parsed = json.loads(pipeline.get_thresholds_json())
    assert parsed["columns"] == ["threshold", "value", "definition"] and parsed["data"] == []


def test_segment_views(both, data_pipeline):
    dataset = data_pipeline.get_dataset()
    labels = both.get_identify_segment_all_labels()
    features, target, protected = both.get_identify_segment_by_label(labels[0])
    mask = both.store.segment_masks[labels[0]]
    assert len(features) == len(target) == len(protected) == mask.sum() > 0
    assert (np.asarray(features["housing"]) == np.asarray(dataset.features_training["housing"])[mask]).all()
    with pytest.raises(ValueError, match="^7 not in the segments definedby the identify method$"):
        both.get_identify_segment_by_label(7)
    bare = DebiasPipeline(data_pipeline, steps=[])
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        bare.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        bare.get_identify_segment_by_label(0)
    bare.store.all_segment_labels = [0]
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        bare.get_identify_segment_by_label(0)


@pytest.fixture(scope="module")
def evaluated(both):
    pipeline = EvaluateDebiasPipeline(debias_pipeline=both)
    before = pipeline.get_issues_list_after_repair()
    pipeline.run()
    return pipeline, before


def test_evaluation_reruns_the_search_on_the_first_repaired_dataset(evaluated, both, data_pipeline):
    pipeline, before = evaluated
    assert before == [] and pipeline.state is PipelineState.COMPLETE
    assert pipeline.parent_id == both.id and pipeline.name.startswith("EvaluateDebiasPipeline")
    assert pipeline.data_pipeline is data_pipeline and pipeline.identify_pipeline is both.identify_pipeline
    repaired = both.get_repaired_dataset()
    # the re-run segments the repaired training rows
    assert len(pipeline.get_identify_segment_labels()[0]) == repaired.number_of_training_samples
    assert pipeline.get_issues_list_after_repair().loc[0, "rows"] == repaired.number_of_training_samples
    assert pipeline.get_issues_list_before_repair().loc[0, "rows"] == data_pipeline.get_dataset().number_of_training_samples
    for results in (pipeline.get_metrics_for_pipeline(), pipeline.get_diff_metrics(), pipeline.get_protected_metrics()):
        assert pipeline.name in results and len(results) == 2
        assert not any(name.startswith("DebiasPipeline") for name in results)
    assert pipeline.store.segment_business_rules == [] and pipeline.store.compared_pred_metrics == {}


def test_evaluation_segment_rows_come_from_the_dataset_the_rerun_used(evaluated, both, data_pipeline):
    pipeline, _ = evaluated
    label = pipeline.get_identify_segment_all_labels()[0]
    features, target, protected = pipeline.get_identify_segment_by_label(label)
    mask = pipeline.store.segment_masks[label]
    repaired = both.get_repaired_dataset()
    assert len(features) == int(mask.sum()) == len(target) == len(protected)
    np.testing.assert_array_equal(np.asarray(features["housing"]),
                                  np.asarray(repaired.features_training["housing"])[mask])
    # a store chained to the data pipeline's shows the unrepaired dataset, but the rows still come from the rerun's
    chained = EvaluateDebiasPipeline(debias_pipeline=both, store=Store(parent_store=data_pipeline.store))
    chained.run()
    assert chained.get_dataset() is data_pipeline.get_dataset()
    rows = chained.get_identify_segment_by_label(label)[0]
    pd.testing.assert_frame_equal(rows, features)


def test_evaluation_errors_name_what_is_missing(both):
    pipeline = EvaluateDebiasPipeline(debias_pipeline=both, steps=[])
    assert [type(step) for step in pipeline.steps] == [EvaluateSourcesBiasStep]
    with pytest.raises(ValueError, match="^3 not in the segments definedby the identify method$"):
        pipeline.get_identify_segment_by_label(3)
    for getter, key in ((pipeline.get_dataset, "dataset"), (pipeline.get_debias_params_all, "bias_params")):
        with pytest.raises(AttributeError, match=f"^{key}: .*chained to the data pipeline's store"):
            getter()
    pipeline.store.all_segment_labels = [0]
    pipeline.store.segment_masks = {0: np.ones(3, bool)}
    with pytest.raises(AttributeError, match="^There is no mask available for the segment \\(dataset: "):
        pipeline.get_identify_segment_by_label(0)
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline(debias_pipeline=0)


def test_evaluation_without_repaired_data_fails_the_run(data_pipeline):
    debias = DebiasPipeline(data_pipeline, identify_pipeline=identify())
    data_pipeline.store.repaired_datasets, kept = [], data_pipeline.store.repaired_datasets
    try:
        pipeline = EvaluateDebiasPipeline(debias_pipeline=debias)
        with pytest.raises(IndexError):
            pipeline.run()
        assert pipeline.state is PipelineState.FAILED and pipeline.store.all_segment_labels == []
    finally:
        data_pipeline.store.repaired_datasets = kept


def test_bias_sources_built_from_a_real_debias_pipeline(both):
    identify_module = pytest.importorskip("vemo_ostrel.core.pipelines.identify_pipeline")
    sources = identify_module.IdentifyBiasSources.from_debias_pipeline(both)
    assert sources.store.dataset is both.store.repaired_datasets[-1]
    assert sources.store.bias_params is both.get_debias_params_all()
    assert sources.store.all_segment_labels is both.store.all_segment_labels
