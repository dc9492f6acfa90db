"""Handle events within the library, storing things to DB as needed.

This isolates our database code from the data science objects.
"""

import copy
import logging
import numbers
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Tuple, TypeVar, Union

import numpy as np
import pandas as pd
from sqlalchemy import func, select
from sqlalchemy.exc import IntegrityError

import vemo_ostrel.core
import vemo_ostrel.core.charting
import vemo_ostrel.core.issues
from vemo_ostrel.core import config as _config
from vemo_ostrel.core.config import get_config, get_function_config
from vemo_ostrel.core.db.events import Events, handle_event, register_handler
from vemo_ostrel.core.db.models import (
    Contributor,
    Data,
    DataConfig,
    Model,
    Scan,
    ScanType,
    Snapshot,
    User,
    get_session,
)
from vemo_ostrel.core.db.models import Project as ProjectRecord
from vemo_ostrel.core.db.models.scan import Issue, IssueAggregate, Metric, ScanConfig, ScanStatus, Segment

if TYPE_CHECKING:  # pragma: no cover
    from vemo_ostrel.core.projects import Project

__all__ = ["register_db_handlers"]

log = logging.getLogger(__name__)

T = TypeVar("T")

# How often a write that lost a unique-key race to another writer is redone from a fresh read.
CONFLICT_ATTEMPTS = 3


def _now() -> datetime:
    return datetime.now(timezone.utc)


def _store(build: Callable[[Any], T]) -> T:
    """Run `build` on the thread's session and commit it.

    Any failure rolls the session back, so that nothing half-built stays
    pending for the thread's next commit. A unique-key conflict means another
    writer stored the same key first: `build` runs again, and its lookups then
    find that writer's rows.
    """
    session = get_session()
    for attempt in range(CONFLICT_ATTEMPTS):
        try:
            result = build(session)
            session.commit()
            return result
        except IntegrityError:
            session.rollback()
            if attempt == CONFLICT_ATTEMPTS - 1:
                raise
        except BaseException:
            session.rollback()
            raise
    raise AssertionError("unreachable")  # pragma: no cover


def _store_and_announce(build: Callable[[Any], T]) -> T:
    """`_store` what `build` makes, then announce the stored record."""
    record = _store(build)
    handle_event(Events.DB_RECORD_CREATED, record)
    return record


def _redacted_copy(value: Any) -> Any:
    """A deep copy of a configuration value with secret-looking entries masked at every level."""
    if isinstance(value, Mapping):
        return {
            key: _config._REDACTED if _config._is_secret_name(key) and item is not None else _redacted_copy(item)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return [_redacted_copy(item) for item in value]
    return copy.deepcopy(value)


def _recorded_config(use_function_config: bool = True) -> Any:
    """The configuration to keep with a stored dataset or scan.

    A redacted copy: what is stored (and filled in) never changes the live configuration.
    """
    config = get_function_config() if use_function_config else None
    if config is None:
        config = get_config()
    return _redacted_copy(config)


def _as_float(value: Any) -> Optional[float]:
    # Drivers do not all take NumPy scalars: store plain floats.
    if value is None:
        return None
    if isinstance(value, (numbers.Real, np.number)) and not isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, (pd.Timestamp, pd.Timedelta)):
        # a date or duration in a number column: the nanoseconds it holds, as the profiles store it
        return None if value is pd.NaT else float(value.value)
    return value


def get_metric_from_pipeline(pipeline, metric_type: str) -> List[dict]:
    """Get Metrics from a pipeline"""
    if pipeline is None:
        return []
    metrics = pipeline.store.get(f"{metric_type}_metrics", {})
    if pipeline.name not in metrics:
        return []
    return metrics[pipeline.name]


def _dataset_key(adataset) -> Dict[str, Any]:
    name = adataset.name
    if name == "":
        name = adataset.id
    return {"name": name, "hash": adataset.overall_checksum}


def store_created_dataset(adataset) -> None:
    """Save newly created dataset to database"""
    key = _dataset_key(adataset)
    dataset_config = _recorded_config()
    if isinstance(dataset_config, dict):
        section = dataset_config.get("dataset")
        if isinstance(section, dict) and section.get("label") is None:
            section["label"] = adataset.target_name

    def build(session):
        data_record = get_or_create(session, Data, **key)
        data_record.config = DataConfig(config_details=dataset_config)
        session.add(data_record)
        return data_record

    _store_and_announce(build)


def store_created_project(project: "Project") -> None:
    """Save newly created project to database"""

    def build(session):
        record = ProjectRecord.to_db(session, project)
        session.add(record)
        return record

    record = _store(build)
    project.id = record.id
    handle_event(Events.DB_RECORD_CREATED, record)


def _load_project_record(session, project: "Project") -> ProjectRecord:
    record = session.get(ProjectRecord, project.id)
    if record is None:
        raise ValueError(f"No stored project has the id {project.id!r}")
    return record


def store_updated_project(project: "Project") -> None:
    """Update a project record"""

    def build(session):
        record = _load_project_record(session, project)
        record.name = project.name
        record.selection_criteria = project._selection_criteria
        return record

    _store_and_announce(build)


def assign_final_pipeline(pipeline) -> None:
    """Assign the given pipeline to the current pipeline"""

    def build(session):
        record = session.get(ProjectRecord, pipeline.project_id)
        # Not a column: the project table keeps no final pipeline.
        record.final_pipeline_id = pipeline.id
        return record

    _store_and_announce(build)


def store_updated_kpis(project: "Project", kpis: dict) -> None:
    """Update the KPIs on the project record"""

    def build(session):
        record = _load_project_record(session, project)
        # The table has no KPI column: the dictionary rides on the row object only.
        record.kpis = kpis
        return record

    _store_and_announce(build)


def push_content_to_dashboard(record) -> None:
    pass


def validate_permissions_to_run_pipeline(project: "Project") -> None:
    session = get_session()
    user = User.get_current_user(session)
    if not project.id:
        return
    project.run_validated = False
    record = session.query(ProjectRecord).filter(ProjectRecord.id == project.id).first()
    if record is None:
        raise ValueError(f"No stored project has the id {project.id!r}")
    is_owner = record.owner_id == user.id
    contributions = (
        session.query(Contributor)
        .filter(
            Contributor.project_id == record.id,
            Contributor.user_id == user.id,
            Contributor.read_only.is_(False),
        )
        .count()
    )
    project.run_validated = True if is_owner else contributions


def get_or_create(session, record_type, **kwargs):
    """Get an existing record or create a new one with the given kwargs"""
    record = get_record(session, record_type, **kwargs)
    if record is not None:
        return record
    # Not added here: the caller adds and commits, and a unique-key conflict at that
    # commit makes the caller read again (see `_store`).
    return record_type(**kwargs)


def get_record(session, record_type, **kwargs):
    return session.query(record_type).filter_by(**kwargs).one_or_none()


def store_created_snapshot(snapshot) -> None:
    """Store a created snapshot"""
    dataset = snapshot.dataset
    if dataset is None:
        raise ValueError("A snapshot needs a dataset to be stored")
    data_key = _dataset_key(dataset)
    comparison_key = _dataset_key(snapshot.comparison_dataset) if snapshot.comparison_dataset is not None else None
    model = snapshot.model
    model_key = {"architecture": model.NAME, "label": model.model_label} if model is not None else None
    significant_features = ",".join(snapshot.significant_features)
    project_id = snapshot.project.id

    def build(session):
        data_record = get_or_create(session, Data, **data_key)
        comparison_record = None
        if comparison_key is not None:
            # The same key must map to one row object, not to two new ones.
            comparison_record = data_record if comparison_key == data_key else get_or_create(session, Data, **comparison_key)
        model_record = get_or_create(session, Model, **model_key) if model_key is not None else None
        record = Snapshot(
            name=snapshot.name,
            pipeline_id=snapshot.pipeline_id,
            run_id=snapshot.run_id,
            data=data_record,
            comparison_data=comparison_record,
            model=model_record,
            project_id=project_id,
            stage=snapshot.stage,
            status=snapshot.status,
            significant_features=significant_features,
        )
        session.add(record)
        return record

    record = _store(build)
    snapshot.id = record.id
    handle_event(Events.DB_RECORD_CREATED, record)


def scan_started(snapshot, scan_ref: Dict[str, Scan], scan_type) -> None:
    """Create a scan record for a starting pipeline"""
    snapshot_id = snapshot.id

    def build(session):
        type_record = get_or_create(session, ScanType, name=scan_type.value)
        count = session.scalar(select(func.count()).select_from(Scan).filter_by(snapshot_id=snapshot_id))
        record = Scan(
            name=f"Scan {count + 1}",
            snapshot_id=snapshot_id,
            start_time=_now(),
            status=ScanStatus.STARTED,
            type=type_record,
        )
        session.add(record)
        return record

    record = _store(build)
    scan_ref["scan"] = record
    handle_event(Events.DB_RECORD_CREATED, record)


def _scan_config_record(scan_function: Optional[str]) -> ScanConfig:
    return ScanConfig(config=_recorded_config(use_function_config=scan_function is not None))


def scan_finished(_, scan_record: Scan, pipelines: List, scan_function: Optional[str] = None) -> None:
    """A scan has finished. Record the results"""
    from vemo_ostrel.core.pipelines.pipeline import PipelineState

    config_record = _scan_config_record(scan_function)

    def build(session):
        scan_record.end_time = _now()
        status = ScanStatus.COMPLETED
        for pipeline in pipelines:
            if pipeline.state != PipelineState.COMPLETE:
                status = ScanStatus.FAILED
        scan_record.status = status

        segment_records = []
        for pipeline in pipelines:
            segments = pipeline.get_segments()
            by_rule = {}
            for asegment in segments:
                segment_record = create_segment_record(asegment)
                by_rule[asegment.business_rule] = segment_record
                segment_records.append(segment_record)
            links = []
            for asegment in segments:
                parent = vemo_ostrel.core.issues.find_segment_parent(asegment, segments)
                parent_record = by_rule[parent.business_rule] if parent is not None else None
                links.append((by_rule[asegment.business_rule], parent_record))
            _link_segment_parents(links)
        scan_record.segments = segment_records
        segment_index = _segment_index(segment_records)

        metric_records, issue_records, aggregate_records = [], [], []
        for pipeline in pipelines:
            for name, value in pipeline.store.get("metrics", {}).items():
                metric_records.append(Metric(name=name, value=_as_float(value)))
            for metric_type in ("computed", "diff", "protected"):
                for metric_dict in get_metric_from_pipeline(pipeline, metric_type):
                    metric_records.append(create_metric_record(metric_dict))
            for aissue in pipeline.get_issues_output():
                issue_records.append(_issue_record(segment_index, aissue))
            for aggregate in pipeline.get_aggregate_issues():
                aggregate_records.append(create_issueaggregate_record(aggregate))
        scan_record.metrics = metric_records
        scan_record.issues = issue_records
        scan_record.issuesaggregate = aggregate_records
        scan_record.config = config_record
        session.add(scan_record)
        return scan_record

    _store_and_announce(build)


def _link_segment_parents(links: List[Tuple[Segment, Optional[Segment]]]) -> None:
    """Give each segment its parent, in order, leaving out every link that would close a loop.

    A rule can name itself or a descendant as its parent; the store cannot write a loop
    of rows, and the scan's results would be lost with it.
    """
    parent_of: Dict[Segment, Optional[Segment]] = {}
    for child, parent in links:
        ancestor = parent
        while ancestor is not None and ancestor is not child:
            ancestor = parent_of.get(ancestor)
        if ancestor is child:
            parent = None
        parent_of[child] = parent
        child.parent = parent


def scan_execution_finished(_, scan_record: Scan, scan_result, scan_function: Optional[str] = None) -> None:
    """A scan has finished. Record the results"""
    config_record = _scan_config_record(scan_function)

    def build(session):
        scan_record.end_time = _now()
        # A finished scan must not read as still running.
        scan_record.status = ScanStatus.COMPLETED
        segment_records = [create_segment_record(asegment) for asegment in scan_result.segments]
        scan_record.segments = segment_records
        scan_record.metrics = [create_metric_record({name: value}) for name, value in scan_result.metrics.items()]
        segment_index = _segment_index(segment_records)
        scan_record.issues = [_issue_record(segment_index, aissue) for aissue in scan_result.issues]
        scan_record.issuesaggregate = [create_issueaggregate_record(a) for a in scan_result.aggregate_issues]
        scan_record.config = config_record
        session.add(scan_record)
        return scan_record

    _store_and_announce(build)


def mark_scan_failed(scan_record: Scan) -> None:
    """A started scan that will not finish: keep it as FAILED, with its end time."""

    def build(session):
        scan_record.end_time = _now()
        scan_record.status = ScanStatus.FAILED
        session.add(scan_record)
        return scan_record

    _store_and_announce(build)


def record_dataprofile(snapshot) -> None:
    """Record and submit data profiles for datasets belonging to a snapshot"""
    if not snapshot.generate_data_profiles:
        return
    if snapshot.dataset is None:
        log.warning("Snapshot has no base dataset")
        return
    vemo_ostrel.core.charting.generate_data_profile(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        log.info("Generating profile for comparison dataset")
        vemo_ostrel.core.charting.generate_data_profile(snapshot.comparison_dataset)


def record_distributions(snapshot) -> None:
    """Record and submit data distributions for data belonging to a scan"""
    if snapshot.dataset is None:
        log.warning("Dataset has no snapshot")
        return
    vemo_ostrel.core.charting.generate_summary_histograms(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        vemo_ostrel.core.charting.generate_summary_histograms(snapshot.comparison_dataset)


def create_segment_record(asegment) -> Segment:
    """Create an segment record from a given segment"""
    return Segment(
        name=str(asegment.name),
        business_rule=str(asegment.business_rule),
        volume=_as_float(asegment.volume),
        volume_percent_total=_as_float(asegment.volume_percent_total),
        metric_tag=":" + ":".join(asegment.tags) + ":",
    )


def metric_name(issue_metric: Union[Callable, str, None]) -> str:
    """Normalise metric into a string name"""
    if issue_metric is None or issue_metric == "":
        return ""
    if isinstance(issue_metric, str):
        return issue_metric
    return issue_metric.__name__


def _segment_index(segments: List[Segment]) -> Dict[str, Segment]:
    # First row of each name, as a walk of the list in order would find it.
    index: Dict[str, Segment] = {}
    for segment in segments:
        index.setdefault(str(segment.name), segment)
    return index


def _issue_record(segment_index: Dict[str, Segment], aissue) -> Issue:
    segment = segment_index.get(str(aissue.segment))
    return Issue(
        issue=str(aissue.name),
        feature=aissue.feature if aissue.feature else "",
        metric=metric_name(aissue.metric),
        metric_value=_as_float(aissue.metric_value),
        measure=aissue.measure.__name__ if aissue.measure else "",
        measure_value=_as_float(aissue.measure_value),
        segment=segment,
        lower_threshold=_as_float(aissue.threshold[0]),
        upper_threshold=_as_float(aissue.threshold[1]),
        value="" if aissue.value is None else str(aissue.value),
        record="" if aissue.record is None else str(aissue.record),
    )


def create_issue_record(segments: List[Segment], aissue) -> Issue:
    """Create an issue record from a given issue"""
    return _issue_record(_segment_index(segments), aissue)


def create_issueaggregate_record(aissue_aggregate) -> IssueAggregate:
    """Create an issue aggregate record from a given issue aggregate"""
    return IssueAggregate(
        issue_name=str(aissue_aggregate.name),
        feature_count=float(len(aissue_aggregate.features)),
        segment_count=float(len(aissue_aggregate.segments)),
        issues_tested_count=_as_float(aissue_aggregate.total_issues_tested),
        issues_found_count=_as_float(aissue_aggregate.issues_found),
        metric=metric_name(aissue_aggregate.metric),
        measure=aissue_aggregate.measure.__name__ if aissue_aggregate.measure else "",
        lower_threshold=_as_float(aissue_aggregate.threshold[0]),
        upper_threshold=_as_float(aissue_aggregate.threshold[1]),
        params=list(aissue_aggregate.features),
    )


def _is_real(value: Any) -> bool:
    return isinstance(value, (numbers.Real, np.number)) and not isinstance(value, (bool, np.bool_, np.complexfloating))


def create_metric_record(metric_dict: Dict[str, Union[float, Tuple]]) -> Metric:
    """Create a metric db record"""
    if not metric_dict:
        raise ValueError(f"Empty Metric: {metric_dict}")
    name, value = next(iter(metric_dict.items()))
    record = Metric(name=name)
    # Any real number (ints and NumPy scalars included) or None is a metric value.
    if value is None or _is_real(value):
        record.value = _as_float(value)
    elif isinstance(value, tuple) and len(value) == 4:
        record.privileged = _as_float(value[1])
        record.unprivileged = _as_float(value[3])
    else:
        raise ValueError(f"Metric {name} has unknown value: {value!r} (expected float or tuple)")
    return record


def register_db_handlers() -> None:
    register_handler(Events.PROJECT_CREATED, store_created_project)
    register_handler(Events.PROJECT_UPDATED, store_updated_project)
    register_handler(Events.PROJECT_KPIS_UPDATED, store_updated_kpis)
    register_handler(Events.DB_RECORD_CREATED, push_content_to_dashboard)
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate_permissions_to_run_pipeline)
    register_handler(Events.SNAPSHOT_CREATED, store_created_snapshot)
    register_handler(Events.SNAPSHOT_CREATED, record_distributions)
    register_handler(Events.SNAPSHOT_CREATED, record_dataprofile)
    register_handler(Events.SCAN_STARTED, scan_started)
    register_handler(Events.SCAN_FINISHED, scan_finished)
    register_handler(Events.SCAN_EXECUTION_FINISHED, scan_execution_finished)
    register_handler(Events.SUMMARY_CREATED, push_content_to_dashboard)
    register_handler(Events.DATA_PROFILE_CREATED, push_content_to_dashboard)
    register_handler(Events.DATASET_CREATED, store_created_dataset)
