"""Test logs written to and read back from the engine store (SQLite file per test)."""

import uuid
from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.implementations.db import SQLiteStorageTestLogs

T0 = datetime(2026, 1, 1, 12, 0, 0)


def _result(name="t", started=T0, result=None, project=None, pipeline=None):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={"dataset": 7}, test_started=started,
                            test_finished=started, result=result, project=project, pipeline=pipeline)  # fmt: skip


@pytest.fixture
def logs(engine_sqlite_store):
    store = SQLiteStorageTestLogs()
    # stored out of start order: reads come back oldest first
    rows = [
        _result("b", T0 + timedelta(hours=2), project="p"),
        _result("a", T0, pipeline="x"),
        _result("c", T0 + timedelta(hours=1), project="q", pipeline="y"),
    ]
    store.store(rows)
    return store


def test_a_row_holds_the_identifier_bytes_and_the_three_tables(engine_sqlite_store):
    segments = pd.DataFrame({"name": ["all"], "rule": ["all"]})  # no "mask" column: still stored
    issues = pd.DataFrame({"name": ["i"], "feature": ["a"], "value": [np.nan], "metric": [np.mean]})
    summary = pd.DataFrame({"name": ["i"], "measure": [np.std]})
    result = _result(result=(segments, issues, summary))
    store = SQLiteStorageTestLogs()
    store.store(result)
    empty = _result(result=(pd.DataFrame({"mask": [[]], "n": [1]}), "not a table", None))
    store.store([empty, _result()])
    rows = {row.run_id: row for row in store.get()}
    row = rows[result.run_id.bytes]
    assert list(row.result) == ["segments", "issues", "issue_summary"]
    assert row.result["segments"] == [{"name": "all", "rule": "all"}]
    assert row.result["issues"] == [{"name": "i", "feature": "a", "value": None, "metric": "mean"}]
    assert row.result["issue_summary"] == [{"name": "i", "measure": "std"}]
    assert rows[empty.run_id.bytes].result == {"segments": [{"n": 1}], "issues": {}, "issue_summary": {}}
    assert len(rows) == 3 and row.to_json()["test_params"] == {"dataset": 7}


@pytest.mark.parametrize(
    "filters, names",
    [
        ({}, ["a", "c", "b"]),
        ({"test_name": "c"}, ["c"]),
        ({"test_name_eq": "c"}, ["c"]),
        ({"project": None}, ["a"]),
        ({"test_started_gt": T0, "test_started_lt": T0 + timedelta(hours=2)}, ["c"]),
        ({"test_started_between": (T0, T0 + timedelta(hours=1))}, ["a", "c"]),
        ({"test_started_ge": T0 + timedelta(hours=1)}, ["c", "b"]),
        ({"pipeline_in": ["x", "y"]}, ["a", "c"]),
        ({"pipeline_in": []}, []),
        ({"test_name": "nothing"}, []),
        # operands are bound values: text that looks like SQL matches nothing and changes nothing
        ({"test_name": "a' OR '1'='1"}, []),
        ({"test_name_in": ["a') OR 1=1 --"]}, []),
    ],
)
def test_filters_select_rows_oldest_first(logs, filters, names):
    assert [row.test_name for row in logs.get("ignored", **filters)] == names
    assert len(logs.get()) == 3


@pytest.mark.parametrize(
    "filters, error, message",
    [
        ({"foo": 1}, TypeError, "get() got unexpected keyword argument 'foo'"),
        ({"foo_gt": 1}, TypeError, "get() got unexpected keyword argument 'foo_gt'"),
        ({"test_name_like": "a"}, TypeError, "get() got unexpected keyword argument 'test_name_like'"),
        ({"eq": 1}, TypeError, "get() got unexpected keyword argument 'eq'"),
        ({"_test_name": 1}, TypeError, "get() got unexpected keyword argument '_test_name'"),
        ({"1test_name": 1}, TypeError, "get() got unexpected keyword argument '1test_name'"),
        ({"test_started_between": T0}, ValueError, "needs a pair"),
        ({"test_started_between": (T0, T0, T0)}, ValueError, "needs a pair"),
        ({"test_name_in": "abc"}, ValueError, "needs a list"),
        ({"test_name_in": 3}, ValueError, "needs a list"),
    ],
)
def test_bad_filters_fail_before_any_query(logs, filters, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        logs.get(**filters)


@pytest.mark.parametrize("plain_session", [False, True], ids=["engine session", "plain session"])
def test_store_refuses_other_arguments_and_recovers_from_a_failed_commit(logs, engine_sqlite_store, plain_session):
    from sqlalchemy.orm import Session

    session = Session(engine_sqlite_store.get_engine()) if plain_session else None
    store = SQLiteStorageTestLogs(session)
    with pytest.raises(ValueError, match=r"^'EntityTestResult' required as input, '<class 'tuple'>' provided$"):
        store.store((_result(),))
    duplicate = _result("dup")
    store.store(duplicate)
    with pytest.raises(Exception):
        store.store([_result("lost"), duplicate])
    # the session was rolled back: the next log through it is stored
    store.store(_result("later"))
    names = [row.test_name for row in store.get()]
    assert "later" in names and "lost" not in names and names.count("dup") == 1
