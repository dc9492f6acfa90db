"""Trees grown side by side: the same segments, issues and log lines as one after another."""
import logging
import re

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.builders import SimpleDatasetBuilder
from vemo_ostrel.core.measures.drift_measures import jensen_shannon, jensen_shannon_distance, psi
from vemo_ostrel.core.pipelines import _tree_jobs
from vemo_ostrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vemo_ostrel.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
    RCASegmentSearchStep,
)


def dataset(rows, seed, drift, name):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 3, rows), "c": rng.normal(size=rows),
                          "d": rng.choice([0.5, 1.5, np.nan], rows)})
    segment = (frame["a"] > 0.3) & (frame["b"] == 1)
    target = (frame["c"] > 0).astype(int)
    if drift:
        frame.loc[segment, "c"] += 2.0
        target[segment] = 1 - target[segment]
    return (
        SimpleDatasetBuilder().add_name(name).add_feature_names(list(frame.columns)).add_feature_data(frame)
        .add_target_name("t").add_target_data(target.rename("t")).add_categorical_features(["b"])
        .add_train_test_valid_splits().build()
    )  # fmt: skip


@pytest.fixture(scope="module")
def pair():
    return dataset(1500, 1, False, "base"), dataset(1400, 2, True, "comparison")


def outcome(pipeline_class, pair, measures, workers, monkeypatch, caplog):
    monkeypatch.setattr(RCASegmentSearchStep, "tree_workers", lambda self: workers)
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        made = pipeline_class(base_dataset=pair[0], comparison_dataset=pair[1], drift_measures=measures,
                              threshold_lower=0.02, threshold_upper=0.2, ignore_lower_threshold=False,
                              ignore_upper_threshold=False, max_tree_depth=3, min_segment_size=40,
                              record_to_db=False)
        made.run()
    threads = {r.threadName for r in caplog.records}
    # each pipeline's logger is numbered; the rest of the name must match
    lines = [(re.sub(r"Pipeline\d+$", "Pipeline", r.name), r.levelno, r.getMessage()) for r in caplog.records]
    segments = [(s.name, s.business_rule, s.number_of_samples) for s in made.get_segments()]
    issues = [(i.name, i.feature, i.segment, i.measure_value) for i in made.get_issues_output()]
    aggregates = [(a.name, a.total_issues_tested, a.issues_found, sorted(a.features))
                  for a in made.get_aggregate_issues()]
    return (segments, issues, aggregates, lines), threads


@pytest.mark.parametrize("pipeline_class, measures", [
    (IdentifyFeatureDriftIssuesRCA, [psi, jensen_shannon]),
    (IdentifyTargetDriftIssuesRCA, [psi]),
    (IdentifyConceptDriftIssuesRCA, [jensen_shannon_distance]),
])
def test_side_by_side_trees_record_as_a_serial_run(pair, monkeypatch, caplog, pipeline_class, measures):
    serial, _ = outcome(pipeline_class, pair, measures, 1, monkeypatch, caplog)
    parallel, threads = outcome(pipeline_class, pair, measures, 3, monkeypatch, caplog)
    assert parallel == serial
    segments, issues, _, lines = serial
    assert issues and len(segments) > 2
    assert any(name.startswith("Vemo") and "Expanding node" in text for name, _, text in lines)
    # the trees really grew on workers: their lines were made there, and replayed in order
    assert any(name.startswith("vemo-tree") for name in threads)


def _jobs(log, fail_at=None, fail_in=None):
    for i in range(6):
        log.info("prepare %d", i)
        if fail_in == "prepare" and i == fail_at:
            raise RuntimeError("prepare failed")
        yield i, lambda i: _grow(log, i, fail_at if fail_in == "grow" else None)


def _grow(log, i, fail_at):
    log.info("grow %d", i)
    if i == fail_at:
        raise RuntimeError("grow failed")
    return i * 10


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("fail_in", [None, "prepare", "grow"])
def test_jobs_record_and_log_in_order_and_stop_at_a_failure(caplog, workers, fail_in):
    log = logging.getLogger("jobs-test")
    recorded = []

    def record(prepared, grown):
        log.info("record %d", prepared)
        recorded.append((prepared, grown))

    with caplog.at_level(logging.INFO, logger="jobs-test"):
        if fail_in is None:
            _tree_jobs.run_in_order(_jobs(log), record, workers)
        else:
            with pytest.raises(RuntimeError, match=fail_in):
                _tree_jobs.run_in_order(_jobs(log, 3, fail_in), record, workers)
    done = 6 if fail_in is None else 3
    assert recorded == [(i, i * 10) for i in range(done)]
    expected = [f"{what} {i}" for i in range(done) for what in ("prepare", "grow", "record")]
    if fail_in is not None:
        expected += ["prepare 3"] + (["grow 3"] if fail_in == "grow" else [])
    assert caplog.messages == expected
    # nothing stays held: later records go straight to the handlers
    assert logging.Logger.handle is _tree_jobs._plain_handle
