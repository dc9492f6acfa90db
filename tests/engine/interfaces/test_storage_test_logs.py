import pytest

from vemo_ostrel.engine.interfaces.db.storage_test_logs import parse_log_filters

COLUMNS = ("run_id", "test_name", "test_params", "test_started", "test_finished", "result", "project", "pipeline")


@pytest.mark.parametrize(
    "filters, parsed",
    [
        ({}, []),
        ({"test_name": "z_score"}, [("test_name", "eq", "z_score")]),
        ({"test_name_eq": "z_score"}, [("test_name", "eq", "z_score")]),
        ({"project": "churn", "test_started_ge": "2024-01-01", "run_id_in": [b"a", b"b"]},
         [("project", "eq", "churn"), ("test_started", "ge", "2024-01-01"), ("run_id", "in", [b"a", b"b"])]),
        ({"test_finished_between": ("t0", "t1"), "pipeline_lt": "p", "result_le": 1, "test_params_gt": 0},
         [("test_finished", "between", ("t0", "t1")), ("pipeline", "lt", "p"), ("result", "le", 1),
          ("test_params", "gt", 0)]),
    ],
    ids=["none", "bare-column", "eq-suffix", "mixed", "every-operator"],
)  # fmt: skip
def test_keywords_become_column_operator_operand(filters, parsed):
    assert parse_log_filters(filters, COLUMNS) == parsed


@pytest.mark.parametrize("keyword", ["name", "test", "test_name_like", "project_", "_eq", "owner_eq", "result_in_eq"])
def test_a_keyword_naming_no_column_is_refused(keyword):
    with pytest.raises(TypeError) as err:
        parse_log_filters({"project": "churn", keyword: 1}, COLUMNS)
    assert str(err.value) == f"get() got unexpected keyword argument '{keyword}'"


def test_a_column_named_like_an_operator_stays_a_column():
    assert parse_log_filters({"score_in": 1, "score_in_in": [1]}, ("score", "score_in")) == [
        ("score_in", "eq", 1), ("score_in", "in", [1]),
    ]  # fmt: skip
