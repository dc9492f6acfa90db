"""Define user facing project API"""

import html
import json
from typing import Any, Dict, List, Mapping, Optional

import pandas as pd
from sqlalchemy import exists, or_

from vemo_ostrel.core.charting import generate_summary_histograms
from vemo_ostrel.core.db.events import Events, handle_event
from vemo_ostrel.core.db.locking import PROJECT_LOCK_KEY, exclusive_transaction
from vemo_ostrel.core.db.models import Contributor, User, get_session
from vemo_ostrel.core.db.models import Project as ProjectRecord
from vemo_ostrel.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager
from vemo_ostrel.core.snapshots.recommender_snapshots import RecommenderSnapshotManager
from vemo_ostrel.core.snapshots.snapshots import SnapshotManager
from vemo_ostrel.core.snapshots.timeseries_snapshot import TimeseriesSnapshotManager

__all__ = ["open", "get_all_projects"]

_DATA_RUN_KEYS = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
)
_DEBIAS_RUN_KEYS = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)


def _default_kpis() -> Dict[str, Any]:
    # Fresh lists for every project.
    return {
        "nr_issues_found": 0,
        "nr_issues_tested": 0,
        "nr_pipelines_run": 0,
        "types_pipeline_run": [],
        "data_pipeline_kpis": [],
        "debias_pipeline_kpis": [],
        "percentage_fn_privileged": 0,
        "percentage_fn_unprivileged": 0,
        "diff_priv_unpriv_due_mislabel": 0,
        "additional_good_customers_potential_gain": 0,
        "decrease_in_diff_priv_unpriv_due_mislabel": 0,
        "decrease_in_nr_customers_mislabeled_due_bias": 0,
        "percentage_capture_additional_good_customers": 0,
    }


class Project:
    def __init__(
        self,
        name: str,
        _id: Optional[str] = None,
        _kpis: Optional[Dict[str, Any]] = None,
        selection_criteria: Optional[str] = None,
    ):
        self._name = name
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.recommender_snapshots = RecommenderSnapshotManager(self)
        self.embeddings_snapshots = EmbeddingsSnapshotManager(self)
        self.timeseries_snapshots = TimeseriesSnapshotManager(self)
        self.run_validated = False
        self.kpis = _kpis if _kpis else {}
        for key, value in _default_kpis().items():
            self.kpis.setdefault(key, value)
        self._selection_criteria = selection_criteria
        if _id is None:
            # The handler stores the project and gives it its id before this returns.
            handle_event(Events.PROJECT_CREATED, self)

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    def name(self, new_value: str) -> None:
        self._set_and_announce("_name", new_value)

    @property
    def selection_criteria(self) -> Optional[str]:
        return self._selection_criteria

    @selection_criteria.setter
    def selection_criteria(self, new_value: str) -> None:
        self._set_and_announce("_selection_criteria", new_value)

    def _set_and_announce(self, attribute: str, new_value: Any) -> None:
        # An unchanged value raises nothing; a change is announced, and the handler stores it.
        if new_value != getattr(self, attribute):
            setattr(self, attribute, new_value)
            handle_event(Events.PROJECT_UPDATED, self)

    def __repr__(self) -> str:
        return f'<VEMO:Project [{self.id}] "{self.name}">'

    def _repr_html_(self) -> str:
        return f"\n<h3>{html.escape(str(self.name))}</h3>\n<p>Project ID: {html.escape(str(self.id))}</p>\n"

    @classmethod
    def from_record(cls, record: ProjectRecord) -> "Project":
        return cls(name=record.name, _id=record.id, selection_criteria=record.selection_criteria)

    @classmethod
    def from_json(cls, record: Mapping[str, Any]) -> "Project":
        return cls(name=record["name"], _id=record["id"])

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, o: object) -> bool:
        if not isinstance(o, Project):
            return False
        return self.name == o.name

    def _get_project_record(self, session) -> Optional[ProjectRecord]:
        return session.get(ProjectRecord, self.id)

    def get_initial_pipeline(self):
        return None

    def get_final_pipeline(self):
        return None

    def update_kpis(
        self,
        types_pipeline_run: Optional[List[str]] = None,
        nr_pipelines_run: Optional[int] = None,
        nr_issues_found: Optional[int] = None,
        nr_issues_tested: Optional[int] = None,
        data_pipeline_kpis: Optional[Dict[str, Any]] = None,
        debias_pipeline_kpis: Optional[Dict[str, Any]] = None,
        pipeline_object: Any = None,
    ) -> None:
        kpis = self.kpis
        if types_pipeline_run:
            kpis["types_pipeline_run"].extend(types_pipeline_run)
        kpis["types_pipeline_run"] = list(dict.fromkeys(kpis["types_pipeline_run"]))
        if nr_pipelines_run:
            kpis["nr_pipelines_run"] += nr_pipelines_run
        if nr_issues_found:
            kpis["nr_issues_found"] += nr_issues_found
        if nr_issues_tested:
            kpis["nr_issues_tested"] += nr_issues_tested
        if data_pipeline_kpis:
            kpis["data_pipeline_kpis"].append(data_pipeline_kpis)
        if debias_pipeline_kpis:
            kpis["debias_pipeline_kpis"].append(debias_pipeline_kpis)
        if debias_pipeline_kpis and self.get_final_pipeline() is None:
            pipeline_object.assign_final()
            for key in _DEBIAS_RUN_KEYS:
                kpis[key] = debias_pipeline_kpis[key]
        if data_pipeline_kpis and self.get_initial_pipeline() is None:
            for key in _DATA_RUN_KEYS:
                kpis[key] = data_pipeline_kpis[key]
        handle_event(Events.PROJECT_KPIS_UPDATED, self, self.kpis)

    def get_kpis(self) -> str:
        return json.dumps(self.kpis, indent=2)

    def get_kpis_dataframe(self) -> pd.DataFrame:
        frames = [
            pd.DataFrame(runs)
            for runs in (self.kpis.get("data_pipeline_kpis"), self.kpis.get("debias_pipeline_kpis"))
            if runs
        ]
        if not frames:
            return pd.DataFrame()
        return pd.concat(frames, ignore_index=True)

    def submit_data_summary(self, data) -> None:
        generate_summary_histograms(data)


def get_all_projects() -> List[Project]:
    session = get_session()
    user = User.get_current_user(session)
    contributes = exists().where(Contributor.project_id == ProjectRecord.id, Contributor.user_id == user.id)
    records = (
        session.query(ProjectRecord)
        .filter(or_(ProjectRecord.deleted.is_(False), ProjectRecord.deleted.is_(None)))
        .filter(or_(ProjectRecord.owner_id == user.id, contributes))
        .order_by(ProjectRecord.created, ProjectRecord.id)
    )
    projects: Dict[Project, None] = {}
    for record in records:
        project = Project.from_record(record)
        if project not in projects:
            projects[project] = None
    return list(projects)


def _find(name: str) -> Optional[Project]:
    for project in get_all_projects():
        if project.name == name:
            return project
    return None


def open(name: str, create_if_missing: bool = True) -> Project:
    project = _find(name)
    if project is not None:
        return project
    if not create_if_missing:
        raise FileNotFoundError(f"No existing project '{name}'")
    # Other threads or processes may be opening it for the first time too: look again
    # under the store's write lock, so that all of them end with the first project.
    with exclusive_transaction(get_session(), PROJECT_LOCK_KEY):
        project = _find(name)
        if project is None:
            project = Project(name)
    return project
