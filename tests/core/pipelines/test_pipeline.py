import copy
import gc
import logging
import pickle
import re
import tracemalloc
from datetime import timezone

import pandas as pd
import pytest

import vemo_ostrel.core.pipelines as pipelines_pkg
from vemo_ostrel.core.issues import DataIssue, IssueAggregate, IssueBuilder, SegmentBuilder
from vemo_ostrel.core.pipelines import pipeline as pipeline_mod
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState, _pipelines_by_id
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.store import Store

MODULE_LOGGER = "vemo_ostrel.core.pipelines.pipeline"


class Recorder(Step):
    """Adds one of each finding and writes what it saw into the store."""

    def __init__(self, tag, fail=False):
        self.tag = tag
        self.fail = fail

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("seen", [])
        pipeline.store.seen.append((self.tag, pipeline.name, log is pipeline.log, kwargs))
        pipeline.add_issue(IssueBuilder().add_issue_name(self.tag).build())
        pipeline.add_dataissue(DataIssue(self.tag, None, 1, None))
        pipeline.add_aggregate_issue(IssueAggregate(self.tag))
        pipeline.add_segment(segment(self.tag, rule=self.tag))
        if self.fail:
            raise RuntimeError(self.tag)


def segment(name, rule, tags=()):
    return SegmentBuilder().add_name(name).add_business_rule(rule).add_tag(set(tags)).build()


def pipeline_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name.startswith(MODULE_LOGGER)]


def test_package_exports_framework_names():
    assert pipelines_pkg.__all__[-2:] == ["PipelineState", "Pipeline"] and "GEPipeline" in pipelines_pkg.__all__
    assert pipelines_pkg.Pipeline is Pipeline and pipelines_pkg.PipelineState is PipelineState
    assert [(s.name, s.value) for s in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]


# ----------------------------------------------------------------- construction


def test_construction_defaults():
    p = Pipeline(name="My Pipe")
    assert p.name == "My Pipe" and p.steps is None
    assert isinstance(p.store, Store) and p.store._parent_store is None
    assert p.store.get_attribute("my pipe") is p.store
    assert p.state is PipelineState.IDLE and p.deleted is False and p.child_pipelines == []
    assert p.parent_id is None and p.start_date is None and p.record_to_db is True
    assert p.issues == [] and p.dataissues == [] and p.aggregate_issues == [] and p.segments == []
    assert p.issue_storage_limit == 10000 and p.model is None
    assert p.log.name == MODULE_LOGGER + ".My Pipe"
    assert isinstance(p.id, int) and p.id > 0 and Pipeline(name="other").id != p.id
    assert repr(p) == str(p) == f"<My Pipe ({p.id})>"
    steps = [Recorder("a")]
    assert Pipeline("n", steps, record_to_db=False, issue_storage_limit=3, unknown=1).steps is steps


@pytest.mark.parametrize(
    "type_, prefix",
    [("base", "BasePipeline"), ("identify-feature-drift", "IdentifyFeatureDriftPipeline"), ("dATA", "DataPipeline")],
)
def test_default_names_are_unique_and_formatted(type_, prefix):
    cls = type("Typed", (Pipeline,), {"TYPE": type_})
    names = [cls(name=given).name for given in (None, "", None)]
    for name in names:
        assert re.fullmatch(re.escape(prefix) + r"\d{4,}", name)
    assert len(set(names)) == 3


@pytest.mark.parametrize("holder_alive", [True, False])
def test_default_name_skips_a_name_of_a_live_pipeline_only(holder_alive):
    probe = Pipeline().name
    upcoming = f"BasePipeline{int(probe[len('BasePipeline'):]) + 1:04d}"
    holders = [Pipeline(name=upcoming)]
    if not holder_alive:
        holders.clear()
        gc.collect()
    assert (Pipeline().name == upcoming) is not holder_alive


def test_dead_pipelines_leave_no_names_or_loggers_behind():
    def churn(count):
        for _ in range(count):
            Pipeline().log.info("short-lived")

    churn(100)  # first-use allocations out of the way
    gc.collect()
    loggers = len(logging.Logger.manager.loggerDict)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        churn(5000)
        gc.collect()
        retained = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # kept for good, each dead pipeline held its name and a logger: some 600 bytes apiece
    assert retained < 100_000 and len(logging.Logger.manager.loggerDict) == loggers


def test_store_choice():
    given, inherited = Store(), Store()
    inherited.shared = 1

    p = Pipeline(name="A", store=given, inherit_store=inherited)
    assert p.store is given and given._parent_store is None

    p = Pipeline(name="B", inherit_store=inherited)
    assert p.store._parent_store is inherited and p.store.shared == 1
    p.store.written = 2
    assert not hasattr(inherited, "written")

    class Preset(Pipeline):
        def __init__(self, **kwargs):
            self.store = given
            self.model = "wrapper"
            super().__init__(**kwargs)

    q = Preset(name="Claims")
    assert q.store is given and q.model == "wrapper"
    assert given.claims is given  # the last pipeline built on a shared store owns the alias
    with pytest.raises(AttributeError):
        given.get_attribute("a")


# ------------------------------------------------------------------------- runs


def test_run_executes_members_in_order_and_logs(caplog):
    caplog.set_level(logging.INFO, logger=MODULE_LOGGER)
    p = Pipeline(name="P", steps=[Recorder("a"), Recorder("b")])
    issues = p.get_issues_output()
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert p.start_date.tzinfo is timezone.utc
    assert [s[:3] for s in p.store.seen] == [("a", "P", True), ("b", "P", True)]
    assert all(s[3] == {} for s in p.store.seen)
    assert p.get_issues_output() is issues and [i.name for i in issues] == ["a", "b"]
    assert [s.name for s in p.get_segments()] == ["a", "b"]
    assert len(p.get_dataissues_output()) == 2 and len(p.get_aggregate_issues()) == 2
    assert pipeline_messages(caplog) == ["Starting pipeline", "Completed pipeline"]
    assert all(r.name == MODULE_LOGGER + ".P" for r in caplog.records if r.name.startswith(MODULE_LOGGER))

    p.run()  # a rerun empties the same lists first
    assert p.get_issues_output() is issues and len(issues) == 2


def test_pipeline_log_follows_later_level_changes_of_the_module_logger(caplog):
    p = Pipeline(name="Late")
    caplog.set_level(logging.WARNING, logger=MODULE_LOGGER)
    p.log.info("hidden")
    caplog.set_level(logging.INFO, logger=MODULE_LOGGER)
    p.log.info("shown")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(MODULE_LOGGER + ".Late", "shown")]


def test_failing_step_fails_the_run_and_keeps_earlier_results(caplog):
    caplog.set_level(logging.INFO, logger=MODULE_LOGGER)
    p = Pipeline(name="F", steps=[Recorder("a"), Recorder("b", fail=True), Recorder("c")])
    with pytest.raises(RuntimeError, match="b"):
        p.run()
    assert p.state is PipelineState.FAILED
    assert [i.name for i in p.issues] == ["a", "b"]
    assert pipeline_messages(caplog) == ["Starting pipeline"]


def test_member_without_execute_fails_the_run():
    p = Pipeline(name="X", steps=[object()])
    with pytest.raises(AttributeError):
        p.run()
    assert p.state is PipelineState.FAILED


@pytest.mark.parametrize("steps", [None, []])
def test_run_without_steps_raises_before_anything(steps, caplog):
    caplog.set_level(logging.INFO, logger=MODULE_LOGGER)
    p = Pipeline(name="E", steps=[Recorder("a")])
    p.run()
    p.steps = steps
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        p.run()
    assert p.state is PipelineState.COMPLETE  # untouched since the last run
    assert [i.name for i in p.issues] == ["a"]
    caplog.clear()
    fresh = Pipeline(name="Fresh", steps=steps)
    with pytest.raises(NotImplementedError):
        fresh.run()
    assert fresh.state is PipelineState.IDLE and fresh.start_date is None
    assert pipeline_messages(caplog) == []


def test_init_steps_hook_builds_members():
    class Built(Pipeline):
        TYPE = "built"

        def init_steps(self):
            if not self.steps:
                self.steps = [Recorder("built")]

    p = Built()
    p.run()
    first = p.steps[0]
    p.run()
    assert p.steps[0] is first and [i.name for i in p.issues] == ["built"]


def test_nested_pipelines_share_the_outer_store_and_find_their_parent(caplog):
    caplog.set_level(logging.INFO, logger=MODULE_LOGGER)
    inner = Pipeline(name="Inner", steps=[Recorder("in")])
    preset_parent = Pipeline(name="Elsewhere", steps=[Recorder("x")])
    preset = Pipeline(name="Preset", steps=[Recorder("pre")], parent_pipeline=preset_parent)
    outer = Pipeline(name="Outer", steps=[Recorder("out"), inner, preset])
    inner_store = inner.store
    outer.run()

    assert outer.state is inner.state is PipelineState.COMPLETE
    assert inner.store is outer.store is preset.store
    assert inner_store.get("seen", None) is None
    assert outer.store.get("inner", None) is None  # the run makes no new claim of the store
    assert [s[:2] for s in outer.store.seen] == [("out", "Outer"), ("in", "Inner"), ("pre", "Preset")]
    assert [i.name for i in outer.issues] == ["out"] and [i.name for i in inner.issues] == ["in"]
    assert inner.parent_id == outer.id and inner.parent is outer
    assert preset.parent is preset_parent  # a given parent stays
    assert pipeline_messages(caplog) == [
        "Starting pipeline",
        "Start Phase Inner",
        "Starting pipeline",
        "Completed pipeline",
        "Completed Phase Inner",
        "Start Phase Preset",
        "Starting pipeline",
        "Completed pipeline",
        "Completed Phase Preset",
        "Completed pipeline",
    ]


def test_failing_nested_pipeline_fails_both():
    inner = Pipeline(name="Inner", steps=[Recorder("boom", fail=True)])
    outer = Pipeline(name="Outer", steps=[inner, Recorder("never")])
    with pytest.raises(RuntimeError):
        outer.run()
    assert inner.state is outer.state is PipelineState.FAILED
    assert outer.issues == []


# -------------------------------------------------------------------- results


@pytest.mark.parametrize("limit, kept", [(2, ["i0", "i1"]), (0, []), (-1, []), (5, ["i0", "i1", "i2"])])
def test_issue_storage_limit(limit, kept):
    p = Pipeline(name="L", issue_storage_limit=limit)
    for k in range(3):
        p.add_issue(IssueBuilder().add_issue_name(f"i{k}").build())
    assert [i.name for i in p.issues] == kept


def test_add_segment_merges_equal_rules_exactly():
    p = Pipeline(name="S")
    assert p.add_segment(segment("1", "age > 3", {"a"})) == "1"
    assert p.add_segment(segment("2", "age > 3", {"b"})) == "1"
    assert p.add_segment(segment("3", "Age > 3")) == "3"
    assert p.add_segment(segment("4", "age >  3")) == "4"
    assert [s.name for s in p.segments] == ["1", "3", "4"]
    assert p.segments[0].tags == {"a", "b"}


def test_getters():
    p = Pipeline(name="G")
    assert isinstance(p.get_issues(), pd.DataFrame) and p.get_issues().empty
    for getter in (p.get_metrics_for_pipeline, p.get_diff_metrics, p.get_protected_metrics):
        got = getter()
        got["G"] = [1]
        assert got == {"G": [1]} and getter() == {}
    assert p.store._db == {}

    parent = Store()
    parent.computed_metrics = {"G": []}
    child = Pipeline(name="C", inherit_store=parent)
    assert child.get_metrics_for_pipeline() is parent.computed_metrics


# ------------------------------------------------------------ registry and parents


def test_registry_holds_every_live_pipeline_weakly():
    a = Pipeline(name="A")
    b = Pipeline(name="B", parent_pipeline=a)
    assert a.id != b.id
    assert _pipelines_by_id[a.id] is a and _pipelines_by_id[b.id] is b
    assert b.parent is a and a.parent is None
    c = Pipeline(name="C", parent_pipeline=b)
    assert c.parent is b  # never itself nor the latest pipeline
    b_id = b.id
    del b
    gc.collect()
    assert b_id not in _pipelines_by_id and a.id in _pipelines_by_id
    assert c.parent is None


class Named:
    NAME = "forest"


def test_algorithm_class_name():
    assert Pipeline(name="N").get_algorithm_class_name() is None

    with_name = Pipeline(name="M")
    with_name.model = Named()
    assert with_name.get_algorithm_class_name() == "forest"

    unknown = Pipeline(name="U")
    unknown.model = object()
    assert unknown.get_algorithm_class_name() == "Unknown"

    child = Pipeline(name="C", parent_pipeline=with_name)
    grandchild = Pipeline(name="GC", parent_pipeline=child)
    assert grandchild.get_algorithm_class_name() == "forest"
    del child
    gc.collect()
    assert grandchild.get_algorithm_class_name() is None  # the registry keeps no parent alive


def test_algorithm_class_name_stops_on_a_parent_loop():
    a = Pipeline(name="A")
    b = Pipeline(name="B", parent_pipeline=a)
    a.parent_id = b.id
    assert a.get_algorithm_class_name() is None
    a.parent_id = a.id
    assert a.get_algorithm_class_name() is None
    a.model = Named()
    assert b.get_algorithm_class_name() == "forest"


def test_add_tag_appends_where_the_list_is_found():
    p = Pipeline(name="T")
    p.add_tag("x")
    p.add_tag("x")
    assert p.store.tags == ["x", "x"]

    parent = Store()
    parent.tags = ["data pipeline"]
    child = Pipeline(name="D", inherit_store=parent)
    child.add_tag("debias pipeline")
    assert parent.tags == ["data pipeline", "debias pipeline"]
    assert "tags" not in child.store._db


def test_delete_cascades_and_undelete_finds_by_id(caplog):
    caplog.set_level(logging.WARNING, logger=MODULE_LOGGER)
    root, a, b, grand = (Pipeline(name=n) for n in ("root", "a", "b", "g"))
    root.child_pipelines = [a, b]
    b.child_pipelines = [grand]

    a.delete()
    assert a.deleted and pipeline_messages(caplog) == []
    root.delete()
    assert all(p.deleted for p in (root, a, b, grand))
    assert pipeline_messages(caplog) == ["Also deleted child pipelines: g", "Also deleted child pipelines: a, b"]
    assert {r.levelno for r in caplog.records} == {logging.WARNING}

    assert root.undelete(grand.id) is grand and not grand.deleted and b.deleted
    assert root.undelete(root.id) is root and not root.deleted and a.deleted
    assert root.undelete("missing") is None and a.undelete(b.id) is None


def test_serialised_state_drops_the_logger_and_restores_it():
    p = Pipeline(name="Ser", steps=[Recorder("a")])
    p.store.dataset = object()
    p.store.kept = [1]
    p.run()

    state = p.__getstate__()
    assert "log" not in state and state["name"] == "Ser" and state["id"] == p.id
    assert "log" in p.__dict__

    for restored in (pickle.loads(pickle.dumps(p)), copy.copy(p)):
        assert restored.log.name == MODULE_LOGGER + ".Ser" and restored.log.parent is pipeline_mod.logger
        assert _pipelines_by_id[p.id] is p  # the registry keeps the original
        assert [i.name for i in restored.issues] == ["a"]
    restored = pickle.loads(pickle.dumps(p))
    assert restored.store.kept == [1] and not hasattr(restored.store, "dataset")
    restored.run()
    assert restored.state is PipelineState.COMPLETE

    nameless = Pipeline.__new__(Pipeline)
    nameless.__setstate__({"id": "x"})
    assert nameless.id == "x" and not hasattr(nameless, "log")


def test_module_items():
    assert pipeline_mod.logger.name == MODULE_LOGGER
    assert Pipeline.TYPE == "base"
