import json
import math
import threading

import pandas as pd
import pytest

from vemo_ostrel.core import projects
from vemo_ostrel.core.db.events import Events
from vemo_ostrel.core.db.models import ChartSubmission, Contributor, User
from vemo_ostrel.core.db.models import Project as ProjectRecord
from vemo_ostrel.core.projects import Project
from vemo_ostrel.core.snapshots import (
    EmbeddingsSnapshotManager,
    RecommenderSnapshotManager,
    SnapshotManager,
    TimeseriesSnapshotManager,
)
from vemo_ostrel_store_test_support import run_python, start_python


def test_open_creates_once_and_then_finds(session, raised):
    created = projects.open("credit")
    assert created.id and [e for e, _ in raised].count(Events.PROJECT_CREATED) == 1
    raised.clear()
    found = projects.open("credit")
    assert found == created and found is not created and found.id == created.id and raised == []
    assert session.query(ProjectRecord).count() == 1
    assert isinstance(found.snapshots, SnapshotManager) and found.snapshots._project is found
    assert isinstance(found.recommender_snapshots, RecommenderSnapshotManager)
    assert isinstance(found.embeddings_snapshots, EmbeddingsSnapshotManager)
    assert isinstance(found.timeseries_snapshots, TimeseriesSnapshotManager)
    with pytest.raises(FileNotFoundError, match="No existing project 'Credit'$"):
        projects.open("Credit", create_if_missing=False)
    assert session.query(ProjectRecord).count() == 1
    assert projects.__all__ == ["open", "get_all_projects"]


def test_only_live_projects_of_the_current_user_are_listed(session):
    """Mended: deleted projects and projects of other users are not offered."""
    mine = Project("mine")
    for name in ("gone", "shared", "read-only", "private"):
        Project(name)
    demo = User.get_current_user(session)
    other = User(username="other")
    session.add(other)
    records = {r.name: r for r in session.query(ProjectRecord)}
    records["gone"].deleted = True
    for name in ("shared", "read-only", "private"):
        records[name].owner = other
    session.add(Contributor(user=demo, project=records["shared"]))
    session.add(Contributor(user=demo, project=records["read-only"], read_only=True))
    session.add(Contributor(user=other, project=records["private"]))
    session.commit()
    assert {p.name for p in projects.get_all_projects()} == {"mine", "shared", "read-only"}
    for hidden in ("gone", "private"):
        with pytest.raises(FileNotFoundError):
            projects.open(hidden, create_if_missing=False)
    assert projects.open("mine").id == mine.id


def test_the_first_record_of_a_name_wins(session):
    first = Project("twin")
    Project("twin")
    listed = projects.get_all_projects()
    assert len(listed) == 1 and listed[0].id == first.id and projects.open("twin").id == first.id


def test_a_new_process_finds_the_project_again(store_url, backend, tmp_path):
    code = "from vemo_ostrel.core import projects\nprint(projects.open('credit').id)\n"
    if backend == "sqlite":  # the default store: the per-user SQLite file
        env = {"XDG_DATA_HOME": str(tmp_path / "user_data"), "VEMO_OSTREL_DSN": ""}
    else:
        env = {"VEMO_OSTREL_DSN": store_url}
    first = run_python(code, env, tmp_path)
    assert first.returncode == 0, first.stderr
    second = run_python(code, env, tmp_path)
    assert second.returncode == 0, second.stderr
    assert first.stdout.split()[-1] == second.stdout.split()[-1] != "None"
    if backend == "sqlite":
        assert (tmp_path / "user_data" / "vemo_ostrel" / "vemo_ostrel_core.db").is_file()


CONTENDERS = 4


def test_concurrent_first_opens_from_threads_converge_on_one_project(store, monkeypatch):
    real = projects.get_all_projects
    barrier = threading.Barrier(CONTENDERS)
    local = threading.local()

    def listing():
        found = real()
        if not getattr(local, "listed", False):
            local.listed = True
            barrier.wait(timeout=60)  # every thread has found nothing before any creates
        return found

    monkeypatch.setattr(projects, "get_all_projects", listing)
    store.get_session()  # migrated before the race
    opened, errors = [], []

    def first_open():
        try:
            opened.append(projects.open("credit").id)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            store.get_session().remove()

    threads = [threading.Thread(target=first_open) for _ in range(CONTENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(opened) == CONTENDERS and len(set(opened)) == 1
    assert [r.id for r in store.get_session().query(ProjectRecord)] == opened[:1]


OPEN_IN_A_RACE = """
import os, pathlib, sys, time
from vemo_ostrel.core import projects
from vemo_ostrel.core.db.models import get_session

get_session()  # migrated before the race
folder, contenders = pathlib.Path(sys.argv[1]), int(sys.argv[2])
real = projects.get_all_projects
listed = []

def listing():
    found = real()
    if not listed:  # every process has found nothing before any creates
        listed.append(1)
        (folder / str(os.getpid())).touch()
        deadline = time.monotonic() + 60
        while len(list(folder.iterdir())) < contenders and time.monotonic() < deadline:
            time.sleep(0.01)
    return found

projects.get_all_projects = listing
print(projects.open("credit").id)
"""


def test_concurrent_first_opens_from_processes_converge_on_one_project(store_url, tmp_path):
    folder = tmp_path / "listed"
    folder.mkdir()
    env = {"VEMO_OSTREL_DSN": store_url}
    started = [start_python(OPEN_IN_A_RACE, env, tmp_path, str(folder), str(CONTENDERS)) for _ in range(CONTENDERS)]
    outcomes = [process.communicate(timeout=300) + (process.returncode,) for process in started]
    assert all(code == 0 for _, _, code in outcomes), [err for _, err, _ in outcomes]
    opened = {out.split()[-1] for out, _, _ in outcomes}
    assert len(opened) == 1 and len(list(folder.iterdir())) == CONTENDERS
    found = run_python("from vemo_ostrel.core import projects\nprint(projects.open('credit').id)\n", env, tmp_path)
    assert found.stdout.split()[-1] == opened.pop()


def test_identity_and_text_forms(session, raised):
    project = Project("<b>&", _id="x")
    assert raised == []  # a project with an id is not stored again
    assert Project("p", _id="").id == "" and raised == []
    assert project == Project("<b>&", _id="other") and hash(project) == hash("<b>&")
    assert project != "<b>&" and project != Project("b", _id="x")
    assert repr(project) == '<VEMO:Project [x] "<b>&">'
    assert project._repr_html_() == "\n<h3>&lt;b&gt;&amp;</h3>\n<p>Project ID: x</p>\n"
    assert repr(Project.from_json({"name": "n", "id": "i"})) == '<VEMO:Project [i] "n">'
    fresh = Project.from_json({"name": "j", "id": None})
    assert fresh.id and session.get(ProjectRecord, fresh.id).name == "j"
    assert fresh._get_project_record(session).id == fresh.id and project._get_project_record(session) is None
    with pytest.raises(KeyError):
        Project.from_json({"name": "n"})


def test_kpis(session, raised):
    given = {"nr_issues_found": 5}
    project = Project("k", _kpis=given)
    raised.clear()
    assert project.kpis is given and list(given)[0] == "nr_issues_found" and len(given) == 13
    assert given["types_pipeline_run"] == [] and given["types_pipeline_run"] is not Project("o", _id="o").kpis["types_pipeline_run"]
    assert project.get_kpis_dataframe().shape == (0, 0)

    class Final:
        calls = 0

        def assign_final(self):
            Final.calls += 1

    project.update_kpis()
    assert [e for e, _ in raised].count(Events.PROJECT_KPIS_UPDATED) == 1
    project.update_kpis(types_pipeline_run=["data", "data"], nr_pipelines_run=2, nr_issues_found=0, nr_issues_tested=3)
    project.update_kpis(types_pipeline_run=["data", "debias"], nr_pipelines_run=3)
    data_run = dict(a=1, b=2, percentage_fn_privileged=0.1, percentage_fn_unprivileged=0.2,
                    diff_priv_unpriv_due_mislabel=0.3, additional_good_customers_potential_gain=0.4)  # fmt: skip
    debias_run = dict(b=3, c=4, decrease_in_diff_priv_unpriv_due_mislabel=0.5,
                      decrease_in_nr_customers_mislabeled_due_bias=0.6, percentage_capture_additional_good_customers=0.7)  # fmt: skip
    project.update_kpis(data_pipeline_kpis=data_run, debias_pipeline_kpis=debias_run, pipeline_object=Final())
    kpis = project.kpis
    assert sorted(kpis["types_pipeline_run"]) == ["data", "debias"]
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (5, 5, 3)
    assert kpis["percentage_fn_unprivileged"] == 0.2 and kpis["percentage_capture_additional_good_customers"] == 0.7
    assert Final.calls == 1 and [e for e, _ in raised].count(Events.PROJECT_KPIS_UPDATED) == 4

    frame = project.get_kpis_dataframe()
    assert list(frame.index) == [0, 1] and list(frame.columns[:3]) == ["a", "b", "percentage_fn_privileged"]
    assert "c" in frame.columns and math.isnan(frame.loc[0, "c"]) and math.isnan(frame.loc[1, "a"])
    assert json.loads(project.get_kpis()) == kpis and project.get_kpis().startswith('{\n  "nr_issues_found": 5,')

    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis={"x": 1})  # needs a pipeline that takes the final role


def test_submit_data_summary_stores_the_datasets_histograms(session):
    class Tiny:
        overall_checksum = "tiny"
        all_feature_names = ("a",)
        target_name = "y"
        prediction_name = None
        has_predictions = False
        date_feature_names = ()
        id_feature_names = ()

        def histogram(self, name, bins=15):
            return [["0"], [bins]]

    Project("s", _id="s").submit_data_summary(Tiny())
    assert session.query(ChartSubmission).one().summary == {"a": [["0"], [15]], "y": [["0"], [15]]}
    assert isinstance(Project("s", _id="s").get_kpis_dataframe(), pd.DataFrame)
