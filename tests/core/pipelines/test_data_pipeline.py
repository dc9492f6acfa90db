import logging

import pytest
from steps_host import BIAS, credit_dataset, credit_model

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.metrics.accuracy import true_pos_rate
from vemo_ostrel.core.models import DefaultRandomForestClassifier
from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.pipeline import PipelineState
from vemo_ostrel.core.pipelines.repair_pipeline import RepairResamplePipeline
from vemo_ostrel.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    DataPipelineKPIsStep,
    FitModelStep,
    ResampleUnbiasedSegmentsStep,
)
from vemo_ostrel.core.store import Store


@pytest.fixture(scope="module")
def dataset():
    return credit_dataset()


@pytest.fixture(scope="module")
def ran(dataset):
    pipeline = DataPipeline(dataset, bias_params=BIAS, model=credit_model())
    pipeline.run()
    return pipeline


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "A DataPipeline object needs a Dataset object to read data from"),
        ({"bias_params": BIAS}, "A DataPipeline object needs a Dataset object to read data from"),
        ({"dataset": "ds"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
        ({"dataset": "ds", "bias_params": 0},
         "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    ],
)
def test_missing_dataset_is_reported_before_missing_bias_params(kwargs, message):
    with pytest.raises(ValueError, match=message):
        DataPipeline(**kwargs)


def test_run_fits_measures_writes_kpis_and_bins(ran, dataset):
    store = ran.store
    assert ran.state is PipelineState.COMPLETE
    assert ran.name.startswith("DataPipeline") and ran.TYPE == "data"
    assert [type(step) for step in ran.steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                                  BinningStep]
    assert ran.get_model_fit() is not None
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        assert list(getattr(store, key)) == [ran.name]
    assert store.kpis["nr_pipelines_run"] == 1 and store.tags == ["data pipeline"]
    assert store.binned_dataset is not None and store.feature_thresholds is not None
    assert ran.get_dataset() is dataset and ran.get_debias_params_all() is BIAS
    steps = list(ran.steps)
    ran.run()
    assert ran.steps == steps and all(a is b for a, b in zip(ran.steps, steps))


def test_defaults_and_store_entries(dataset):
    metrics = []
    pipeline = DataPipeline(dataset, "enc", BIAS, metrics=metrics)
    assert isinstance(pipeline.get_model(), DefaultRandomForestClassifier)
    assert pipeline.store.model is None and pipeline.store.encoder == "enc" and pipeline.encoder == "enc"
    assert pipeline.metrics == [true_pos_rate] and pipeline.metrics is not metrics
    given = [true_pos_rate]
    assert DataPipeline(dataset, bias_params=BIAS, metrics=given).metrics is given
    assert pipeline.get_debias_params_by_key("x") is None and pipeline.auto_debias() is None
    pipeline.model = None
    assert pipeline.get_model_fit() is None and pipeline.get_model_architecture() is None


def test_existing_entries_survive_and_the_given_fields_are_overwritten(dataset):
    parent = Store()
    parent.computed_metrics = {"old": 1}
    parent.dataset = "old"
    store = Store(parent_store=parent)
    pipeline = DataPipeline(dataset, bias_params=BIAS, store=store)
    assert pipeline.store is store
    assert store.computed_metrics is parent.computed_metrics
    assert store.dataset is dataset and parent.dataset == "old"


@pytest.mark.parametrize("protected, removed_warning", [("gender", True), ("age", False)])
def test_construction_warnings(dataset, caplog, protected, removed_warning):
    model = credit_model()
    model.fit(dataset.features_training, dataset.target_training)
    fitted = model.model_fitted
    bias = BiasParams(protected=protected, privileged="male", unprivileged="female",
                      positive_outcome_label=1, negative_outcome_label=0)
    with caplog.at_level(logging.WARNING):
        pipeline = DataPipeline(dataset, bias_params=bias, model=model)
    texts = [record.getMessage() for record in caplog.records]
    assert sum(text.startswith("Warning: potential data leak.") for text in texts) == 1
    assert any(text.startswith("Vemo removed the column") for text in texts) is removed_warning
    pipeline.steps = [FitModelStep(dataset.features_training, dataset.target_training, refit=pipeline.refit)]
    pipeline.run()
    assert model.model_fitted is fitted


def test_repair_pipeline_chains_to_the_given_pipeline(ran, dataset):
    bare = RepairResamplePipeline()
    assert bare.TYPE == "repair" and bare.random_seed == 4 and bare.parent_id is None
    assert bare.store.computed_metrics == {} and bare.store.protected_metrics == {}
    assert [(type(s), s.ratio_resample) for s in bare.steps] == [(ResampleUnbiasedSegmentsStep, 1)]
    chained = RepairResamplePipeline(ran, steps=[])
    assert chained.get_dataset() is dataset and chained.parent_id == ran.id
    assert chained.store.computed_metrics is ran.store.computed_metrics
    assert len(chained.steps) == 1
    own = Store()
    explicit = RepairResamplePipeline(ran, store=own)
    assert explicit.store is own and explicit.parent_id == ran.id
    with pytest.raises(AttributeError):
        explicit.get_dataset()
    first = chained.get_debias_params_all()
    assert first == [] and chained.get_debias_params_all() is not first
    assert chained.get_debias_params_by_key("k") is None and chained.auto_debias() is None
