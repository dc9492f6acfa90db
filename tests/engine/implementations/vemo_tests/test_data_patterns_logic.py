import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.issues.issues import Issue, IssueAggregate, Segment
from vemo_ostrel.engine.implementations.vemo_tests.python import data_patterns_logic
from vemo_ostrel.engine.implementations.vemo_tests.python.data_patterns_logic import PandasLogicTest
from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import RuleError

LOGGER = "vemo_ostrel.engine.implementations.vemo_tests.python.data_patterns_logic"
FIELDS = {frame: list(cls.__dataclass_fields__) for frame, cls in
          (("segments", Segment), ("issues", Issue), ("summary", IssueAggregate))}  # fmt: skip


@pytest.fixture
def frame():
    return pd.DataFrame(
        {"age": [25, 40, np.nan, 70], "loan amount": [100.0, 5000.0, 300.0, 50.0], "city": ["a", "b", "a", "c"]},
        index=[10, 11, 12, 13],
    )


def test_failing_rows_become_issues_and_the_whole_frame_one_segment(make_state, frame, caplog):
    state = make_state(frame)
    rule = "age < 60 and `loan amount` <= 1000"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        segments, issues, summary = PandasLogicTest()(dataset=state, rule_logic=rule, description="ignored")
    assert [list(segments), list(issues), list(summary)] == [FIELDS["segments"], FIELDS["issues"], FIELDS["summary"]]
    assert segments.to_dict("records") == [{
        "name": "global", "business_rule": rule, "mask": [], "tags": set(), "is_global": True,
        "number_of_samples": 4, "total_number_of_samples": 0, "raw_business_rule": None,
        "parent_segment_business_rule": None,
    }]  # fmt: skip
    # row 11 breaks the amount, row 12's missing age fails its comparison, row 13 is too old
    failing = frame.loc[[11, 12, 13]]
    assert list(issues.index) == [0, 1, 2]
    assert issues["record"].tolist() == [f"{pair}" for pair in failing.iterrows()]
    assert issues["record"][0].startswith("(11, age ")
    row = issues.iloc[0]
    assert (row["name"], row["feature"], row["segment"], row["threshold"], row["measure_value"]) == (
        "Data Pattern Violation", "all", "global", (1.0, 1.0), float("inf"))
    assert summary.to_dict("records") == [{
        "name": "Data Pattern Violation", "metric": None, "measure": None, "features": set(), "segments": set(),
        "total_issues_tested": 4, "issues_found": 3, "threshold": (1.0, 1.0),
    }]  # fmt: skip
    assert caplog.messages == ["Found 3 rows which violate data pattern."]
    assert state.value.equals(frame) and list(state.value.index) == [10, 11, 12, 13]


@pytest.mark.parametrize("rule, found", [("age > 0 or age != age", 0), ("age > 1000", 4)])
def test_rules_holding_everywhere_or_nowhere(make_state, frame, rule, found):
    _, issues, summary = PandasLogicTest()(dataset=make_state(frame), rule_logic=rule)
    assert len(issues) == found == summary["issues_found"][0]
    if not found:
        assert issues.shape == (0, 0)


def test_a_frame_without_rows(make_state, frame, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        segments, issues, summary = PandasLogicTest()(dataset=make_state(frame.iloc[:0]), rule_logic="age > 1")
    assert segments["number_of_samples"][0] == 0 and issues.shape == (0, 0)
    assert (summary["total_issues_tested"][0], summary["issues_found"][0]) == (0, 0)
    assert caplog.messages == ["Found 0 rows which violate data pattern."]


def test_issues_stop_at_the_issue_limit_while_the_count_stays_true(make_state, monkeypatch):
    monkeypatch.setattr(data_patterns_logic, "DEFAULT_ISSUE_LIMIT", 3)
    _, issues, summary = PandasLogicTest()(dataset=make_state({"x": range(8)}), rule_logic="x > 100")
    assert len(issues) == 3 and summary["issues_found"][0] == 8
    assert issues["record"][2].startswith("(2, ")


@pytest.mark.parametrize(
    "rule",
    [
        "age >= 30",
        "`loan amount` > 200 and not (city == 'a')",
        "25.0 <= `age` <= 45.0 or city in ['c', \"x`y\"]",
        "city not in ('a', 'b') or age == -25",
        "not (age > 0) or (`city` == \"b\")",
    ],
)
def test_rules_of_the_grammar_run_as_pandas_queries(make_state, frame, rule):
    _, _, summary = PandasLogicTest()(dataset=make_state(frame), rule_logic=rule)
    assert summary["issues_found"][0] == len(frame.query(f"not ({rule})"))


@pytest.mark.parametrize(
    "rule, says",
    [
        ("age.sum() > 1", "function call"),
        ("`loan amount`.abs() > 1", "function call"),
        ("city.str > 'a'", "attribute access"),
        ("__import__('os').getpid() > 0", "function call"),
        ("age > @limit", "not a condition"),
        ("age + 1 > 2", "arithmetic"),
        ("(age > 1) & (city == 'a')", "bitwise"),
        ("city[0] == 'a'", "indexing"),
        ("(lambda: 1)() == 1", "function call"),
        ("city == f'{age}'", "JoinedStr"),
        ("age > 1; age < 2", "not a condition"),
        ("`age > 1", "closing backtick"),
        ("", "non-empty"),
        ("not () or (age > 1)", "empty parentheses"),
        # names pandas cannot read in a query, though the grammar's own parse accepts them
        ("not (`history#2` == 1) or (age > 1)", "pandas cannot read"),
        ('not (`a"b` == "x") or (`a"b` in ["y"])', "pandas cannot read"),
        ("`a'b` == 'x'", "pandas cannot read"),
        ("`a\\b` > 1", "pandas cannot read"),
    ],
)
def test_rules_outside_the_grammar_are_refused_before_anything_runs(make_state, monkeypatch, rule, says):
    queried = []
    monkeypatch.setattr(pd.DataFrame, "query", lambda self, *a, **k: queried.append(a))
    with pytest.raises(RuleError, match=says) as refused:
        PandasLogicTest()(dataset=make_state({"age": [1], "city": ["a"]}), rule_logic=rule)
    assert isinstance(refused.value, ValueError) and queried == []


@pytest.mark.parametrize("name", ["loan amount", 'a"b"c', "{x}", "é"])
def test_quoted_names_pandas_reads_run(make_state, name):
    rule = f'not (`{name}` == "x") or (`{name}` in ["y"])'
    _, _, summary = PandasLogicTest()(dataset=make_state({name: ["x", "y", "z"]}), rule_logic=rule)
    assert summary["issues_found"][0] == 1


def test_pandas_errors_of_an_accepted_rule_pass_through(make_state, frame):
    with pytest.raises(Exception, match="not_a_column"):
        PandasLogicTest()(dataset=make_state(frame), rule_logic="not_a_column > 1")
    with pytest.raises(AttributeError):
        PandasLogicTest()(dataset=None, rule_logic="age > 1")
    with pytest.raises(TypeError):
        PandasLogicTest()(dataset=make_state(frame))


def _kinds(n=60, seed=4):
    rng = np.random.default_rng(seed)
    floats = rng.normal(size=n) * 10.0 ** rng.integers(-9, 22, n)
    floats[::7], floats[1::11], floats[2::13], floats[3::17] = np.nan, np.inf, -np.inf, -0.0
    texts = np.array(["a", "two words", "tab\there", "line\nbreak", None, "x" * 70, "é # 'q'", ""], dtype=object)
    dates = pd.Series(pd.date_range("1999-12-31 23:00", periods=n, freq="37h"))
    dates[::5] = pd.NaT
    return pd.DataFrame({
        "f": floats, "small": rng.normal(size=n) * 1e-7, "i": rng.integers(-10**15, 10**15, n),
        "t": texts[rng.integers(0, len(texts), n)], "d": dates, "b": rng.random(n) < 0.5,
        "mixed": np.array([1, 2.5, "s", None, float("nan"), pd.Timestamp("2020-01-01")], dtype=object)[np.arange(n) % 6],
    })  # fmt: skip


FRAMES = {
    "every kind": lambda: _kinds(),
    "floats and texts": lambda: _kinds()[["f", "small", "t"]],
    "floats and texts without None": lambda: _kinds()[["f", "t"]].fillna({"t": "tab\tcr\rlf\n"}),
    "ints and texts, text labels": lambda: _kinds()[["i", "t"]].set_axis([f"r{k}" for k in range(60)]),
    "names with quotes, #, spaces, ints": lambda: _kinds().set_axis(["a # 'b'", 7, "long name " * 3, "", "é", "x", "m"],
                                                                    axis=1),
    "named columns, None row labels": lambda: _kinds().rename_axis("cols", axis=1).set_axis([None] * 60),
    "nullable and categorical": lambda: _kinds().assign(n=pd.array([1, None] * 30, dtype="Int64"),
                                                        c=pd.Categorical(["u", "v", "u"] * 20)),
    # rows of one kind are left to pandas: all floats, all ints, all dates, all texts
    "floats only": lambda: _kinds()[["f", "small"]],
    "ints only": lambda: _kinds()[["i"]],
    "dates only": lambda: _kinds()[["d"]],
    "texts only": lambda: _kinds()[["t"]],
    "more columns than the printed rows": lambda: pd.concat([_kinds()] * 10, axis=1).set_axis(range(70), axis=1),
}  # fmt: skip
OPTIONS = {
    "defaults": {"display.max_rows": 60},
    "precision 2, narrow columns": {"display.precision": 2, "display.max_colwidth": 12},
    "precision 0": {"display.precision": 0},
    "float format, lengths": {"display.float_format": "{:.3e}".format, "display.show_dimensions": True},
    "few printed rows": {"display.max_rows": 4},
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=list(OPTIONS))
@pytest.mark.parametrize("make_frame", FRAMES.values(), ids=list(FRAMES))
def test_stored_rows_read_as_pandas_prints_each_row(make_frame, options):
    data = make_frame()
    with pd.option_context(*[item for pair in options.items() for item in pair]):
        assert data_patterns_logic._row_texts(data) == [f"{pair}" for pair in data.iterrows()]
