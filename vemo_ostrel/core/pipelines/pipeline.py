"""Base class of the analysis pipelines: members run in order on one shared store."""

from __future__ import annotations

import collections
import itertools
import logging
import threading
import weakref
from datetime import datetime, timezone
from enum import Enum
from typing import Any, Sequence

import pandas as pd

from vemo_ostrel.core.issues import DEFAULT_ISSUE_LIMIT, DataIssue, Issue, IssueAggregate, Segment
from vemo_ostrel.core.store import Store

logger = logging.getLogger(__name__)

# Weak: the registry never keeps a pipeline alive.
_pipelines_by_id: weakref.WeakValueDictionary = weakref.WeakValueDictionary()

# Default names number pipelines in construction order, so two default names never
# meet; names held by a live pipeline of this process are skipped.
_default_name_numbers = itertools.count(1)
# Ids stay integers, but each pipeline of the process gets its own, so a parent lookup
# finds the real parent and never an unrelated pipeline or the pipeline itself.
_pipeline_ids = itertools.count(1)

# Names of live pipelines, counted (pipelines may share a given name). A dead pipeline's
# finaliser only queues its name; the next registration takes it out under the lock,
# so the collector never waits for the lock.
_live_names: dict[str, int] = {}
_released_names: collections.deque = collections.deque()
_names_lock = threading.Lock()

# Pipelines whose algorithm name is being asked for on this thread; a parent chain
# that loops back stops here instead of recursing forever.
_asking = threading.local()


def _drop_released_names() -> None:
    # Caller holds _names_lock.
    while _released_names:
        name = _released_names.popleft()
        left = _live_names[name] - 1
        if left:
            _live_names[name] = left
        else:
            del _live_names[name]


def _hold_name(pipeline: Pipeline, name: str) -> None:
    with _names_lock:
        _drop_released_names()
        _live_names[name] = _live_names.get(name, 0) + 1
    weakref.finalize(pipeline, _released_names.append, name).atexit = False


class _PipelineLogger(logging.Logger):
    """The child of the module logger named after one pipeline, held by that pipeline only.

    logging.getLogger keeps every logger it makes for the life of the process; this one
    goes with its pipeline. Its records carry the child's name; levels and handlers come
    from the module logger's chain, as for a registered child.
    """

    def __init__(self, pipeline_name: str):
        super().__init__(f"{logger.name}.{pipeline_name}")
        self.parent = logger

    def isEnabledFor(self, level: int) -> bool:
        # Not cached: level changes clear the caches of registered loggers only.
        return not self.disabled and self.manager.disable < level and level >= self.getEffectiveLevel()


class PipelineState(Enum):
    IDLE = 0
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


class Pipeline:
    TYPE = "base"

    def __init__(
        self,
        name: str | None = None,
        steps: Sequence | None = None,
        store: Store | None = None,
        inherit_store: Store | None = None,
        parent_pipeline: Pipeline | None = None,
        record_to_db: bool = True,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ):
        """
        :param inherit_store: A store to inherit from. This pipeline will be able to read from this store.
            New data will be stored separately.
        """
        self.name = name if name else self.default_pipeline_name()
        _hold_name(self, self.name)
        self.steps = steps
        if store is not None:
            self.store = store
        elif inherit_store is not None:
            self.store = Store(parent_store=inherit_store)
        elif not hasattr(self, "store"):
            self.store = Store()
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines: list[Pipeline] = []
        # Opaque and unique, so the registry can tell every pipeline apart.
        self.id = next(_pipeline_ids)
        self.log = _PipelineLogger(self.name)
        self.parent_id = parent_pipeline.id if parent_pipeline is not None else None
        self.start_date: datetime | None = None
        self.record_to_db = record_to_db
        self.issues: list[Issue] = []
        self.dataissues: list[DataIssue] = []
        self.aggregate_issues: list[IssueAggregate] = []
        self.segments: list[Segment] = []
        self.issue_storage_limit = issue_storage_limit
        if not hasattr(self, "model"):
            self.model = None
        _pipelines_by_id[self.id] = self

    def default_pipeline_name(self) -> str:
        base = self.TYPE.title().replace("-", "") + "Pipeline"
        with _names_lock:
            _drop_released_names()
            while True:
                candidate = f"{base}{next(_default_name_numbers):04d}"
                if candidate not in _live_names:
                    return candidate

    def init_steps(self) -> None:
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")

    def run(self) -> None:
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.now(timezone.utc)
        self.state = PipelineState.RUNNING
        self.issues.clear()
        self.dataissues.clear()
        self.segments.clear()
        self.aggregate_issues.clear()
        try:
            for member in self.steps:
                if isinstance(member, Pipeline):
                    self.log.info("Start Phase " + member.name)
                    if not member.parent_id:
                        member.parent_id = self.id if self.id else self.parent_id
                    member.store = self.store
                    member.run()
                    self.log.info("Completed Phase " + member.name)
                else:
                    member.execute(self.log, self)
            self.state = PipelineState.COMPLETE
        finally:
            if self.state == PipelineState.RUNNING:
                self.state = PipelineState.FAILED
        self.log.info("Completed pipeline")

    # ------------------------------------------------------------------ results

    def add_issue(self, aissue: Issue) -> None:
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(aissue)

    def add_dataissue(self, aissue: DataIssue) -> None:
        self.dataissues.append(aissue)

    def add_aggregate_issue(self, aIssueAggregate: IssueAggregate) -> None:
        self.aggregate_issues.append(aIssueAggregate)

    def add_segment(self, segment: Segment) -> str:
        for kept in self.segments:
            if kept.business_rule == segment.business_rule:
                kept.tags.update(segment.tags)
                return kept.name
        self.segments.append(segment)
        return segment.name

    def get_issues_output(self) -> list[Issue]:
        return self.issues

    def get_dataissues_output(self) -> list[DataIssue]:
        return self.dataissues

    def get_aggregate_issues(self) -> list[IssueAggregate]:
        return self.aggregate_issues

    def get_segments(self) -> list[Segment]:
        return self.segments

    def get_issues(self) -> pd.DataFrame:
        return pd.DataFrame()

    def get_metrics_for_pipeline(self) -> dict:
        return self.store.get("computed_metrics", {})

    def get_diff_metrics(self) -> dict:
        return self.store.get("diff_metrics", {})

    def get_protected_metrics(self) -> dict:
        return self.store.get("protected_metrics", {})

    # ------------------------------------------------------ identity and bookkeeping

    @property
    def parent(self) -> Pipeline | None:
        if self.parent_id is None:
            return None
        return _pipelines_by_id.get(self.parent_id)

    def get_algorithm_class_name(self) -> str | None:
        if self.model is not None:
            return getattr(self.model, "NAME", "Unknown")
        parent = self.parent
        if parent is None:
            return None
        asking = getattr(_asking, "pipelines", None)
        if asking is None:
            asking = _asking.pipelines = set()
        if id(self) in asking:
            return None
        asking.add(id(self))
        try:
            return parent.get_algorithm_class_name()
        finally:
            asking.discard(id(self))

    def add_tag(self, tag: str) -> None:
        self.store.set_default("tags", [])
        self.store.get_attribute("tags").append(tag)

    def delete(self) -> None:
        self.deleted = True
        for child in self.child_pipelines:
            child.delete()
        if self.child_pipelines:
            self.log.warning(
                "Also deleted child pipelines: " + ", ".join(child.name for child in self.child_pipelines)
            )

    def undelete(self, data_pipeline_id) -> Pipeline | None:
        if data_pipeline_id == self.id:
            self.deleted = False
            return self
        for child in self.child_pipelines:
            found = child.undelete(data_pipeline_id)
            if found is not None:
                return found
        return None

    def __getstate__(self) -> dict:
        state = self.__dict__.copy()
        state.pop("log", None)
        return state

    def __setstate__(self, state: dict) -> None:
        if "name" in state:
            state["log"] = _PipelineLogger(state["name"])
            _hold_name(self, state["name"])
        for key, value in state.items():
            setattr(self, key, value)

    def __repr__(self) -> str:
        return f"<{self.name} ({self.id})>"

    __str__ = __repr__
