"""Test results as rows of the engine store's "test_logs" table, and the filtered read back."""

import json
import re
from collections.abc import Sequence
from typing import Any, List, Union

import pandas as pd
from sqlalchemy import select

from vemo_ostrel.engine.db.models.model_test import ModelTestLogs
from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult, _names_by_function
from vemo_ostrel.engine.interfaces.db.storage_test_logs import StorageTestLogs, parse_log_filters

_FILTER_NAME = re.compile(r"[a-zA-Z]+(_[a-zA-Z]+)*")
_COLUMNS = tuple(column.name for column in ModelTestLogs.__table__.columns)
_FUNCTION_COLUMNS = ("metric", "measure")


def _records(table: Any, drop_mask: bool = False) -> Any:
    if not isinstance(table, (pd.DataFrame, pd.Series)):
        return {}
    if isinstance(table, pd.DataFrame):
        if drop_mask:
            table = table.drop(columns="mask", errors="ignore")
        present = [column for column in _FUNCTION_COLUMNS if column in table.columns]
        if present:
            # functions are not JSON: they are written by name
            table = table.copy()
            for column in present:
                table[column] = _names_by_function(table[column], strict=False)
    return json.loads(table.to_json(orient="records"))


def _pair(value: Any) -> bool:
    return isinstance(value, Sequence) and not isinstance(value, (str, bytes)) and len(value) == 2


def _collection(value: Any) -> bool:
    return isinstance(value, (Sequence, set, frozenset)) and not isinstance(value, (str, bytes))


class SQLiteStorageTestLogs(StorageTestLogs):
    operator_map = {
        "eq": "__eq__",
        "ge": "__ge__",
        "gt": "__gt__",
        "le": "__le__",
        "lt": "__lt__",
        "between": "between",
        "in": "in_",
    }

    def __init__(self, db_session=None) -> None:
        if db_session is None:
            from vemo_ostrel.engine.db.db import get_session

            db_session = get_session()
        self.db_session = db_session

    # -- writing ------------------------------------------------------------------------------------

    @staticmethod
    def _get_model_from_entity(entity: EntityTestResult) -> ModelTestLogs:
        result = entity.result
        if isinstance(result, tuple):
            result = {
                "segments": _records(result[0], drop_mask=True),
                "issues": _records(result[1]),
                "issue_summary": _records(result[2]),
            }
        return ModelTestLogs(
            run_id=entity.run_id.bytes,
            test_name=entity.test_name,
            test_params=entity.test_params,
            test_started=entity.test_started,
            test_finished=entity.test_finished,
            result=result,
            project=entity.project,
            pipeline=entity.pipeline,
        )

    def store(self, test_results: Union[EntityTestResult, List[EntityTestResult]]) -> None:
        if isinstance(test_results, EntityTestResult):
            rows = [self._get_model_from_entity(test_results)]
        elif isinstance(test_results, list):
            rows = [self._get_model_from_entity(entity) for entity in test_results]
        else:
            raise ValueError(f"'EntityTestResult' required as input, '{type(test_results)}' provided")
        try:
            self.db_session.add_all(rows)
            self.db_session.commit()
        except Exception:
            # the session is shared by the thread: a failed transaction must not block the next log
            self.db_session.rollback()
            raise

    # -- reading ------------------------------------------------------------------------------------

    @staticmethod
    def _validate_query_kwarg(arg: str) -> None:
        if not isinstance(arg, str) or _FILTER_NAME.match(arg) is None:
            raise TypeError(f"get() got unexpected keyword argument '{arg}'")
        parse_log_filters({arg: None}, _COLUMNS)

    def _kwargs_to_operators(self, **kwargs: Any) -> list:
        conditions = []
        for name, value in kwargs.items():
            self._validate_query_kwarg(name)
            ((column_name, operator, _),) = parse_log_filters({name: value}, _COLUMNS)
            column = getattr(ModelTestLogs, column_name)
            # operands are always bound parameters of the column operation, never SQL text
            if operator == "between":
                if not _pair(value):
                    raise ValueError(f"Filter '{name}' needs a pair (lower, upper)")
                conditions.append(column.between(value[0], value[1]))
            elif operator == "in":
                if not _collection(value):
                    raise ValueError(f"Filter '{name}' needs a list of values")
                conditions.append(column.in_(list(value)))
            else:
                conditions.append(getattr(column, self.operator_map[operator])(value))
        return conditions

    def _build_select_query(self, **kwargs: Any):
        statement = select(ModelTestLogs)
        conditions = self._kwargs_to_operators(**kwargs)
        if conditions:
            statement = statement.where(*conditions)
        return statement.order_by(ModelTestLogs.test_started)

    def get(self, *args: Any, **kwargs: Any) -> List[ModelTestLogs]:
        statement = self._build_select_query(**kwargs)
        try:
            return list(self.db_session.execute(statement).scalars().all())
        except Exception:
            self.db_session.rollback()
            raise
