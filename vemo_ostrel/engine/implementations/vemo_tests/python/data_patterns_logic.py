"""A row rule checked against every row of a captured frame."""

import dataclasses
import logging
from typing import List, Optional

import numpy as np
import pandas as pd
from pandas.io.formats import format as pandas_format
from pandas.io.formats.printing import pprint_thing

from vemo_ostrel import _native
from vemo_ostrel.core.issues.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, SegmentBuilder
from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import check_rule
from vemo_ostrel.engine.interfaces.vemo_tests.base_test import VemoV2Test

ISSUE_NAME = "Data Pattern Violation"
_ESCAPES = ("\t", "\r", "\n")


def _object_row_texts(rows: pd.DataFrame) -> Optional[List[str]]:
    """``f"{row}"`` of every pair ``rows.iterrows()`` gives, or None where only pandas' own
    printing of each row gives the same text.

    A row of a frame of mixed kinds is an object series, whose repr formats every value on its
    own: each column's values are formatted once, by pandas' element formatter, and each row is
    laid out as its repr lays it out (labels left-aligned, values right-aligned to the row's
    widest, cut at the column width option). Printing thousands of rows one by one costs far more
    than the rule itself. Rows of one kind (all floats, all dates...) are formatted as a whole by
    pandas and are left to it, like options this layout does not follow.
    """
    n_rows, n_cols = rows.shape
    columns = rows.columns
    max_rows = pd.get_option("display.max_rows")
    if (
        n_rows == 0
        or n_cols == 0
        or isinstance(columns, pd.MultiIndex)
        or max_rows == 0
        or (max_rows is not None and n_cols > max_rows)
        or pd.get_option("display.unicode.east_asian_width")
    ):
        return None
    values = rows.values  # what iterrows reads each row from
    if values.dtype != object or values.ndim != 2:
        return None
    float_format = pd.get_option("display.float_format")
    digits = pd.get_option("display.precision")
    cells = []
    for j, dtype in enumerate(rows.dtypes):
        numbers = _number_texts(rows.iloc[:, j].to_numpy(), dtype, digits) if float_format is None else None
        if numbers is None:
            numbers = pandas_format._GenericArrayFormatter(
                np.ascontiguousarray(values[:, j]),
                digits=digits,
                na_rep="NaN",
                float_format=float_format,
                leading_space=True,
            )._format_strings()
        cells.append(numbers)
    index_lines = columns._format_flat(include_name=True)
    width = max(map(len, index_lines[1:])) + 3
    prefixes = [label.ljust(width) for label in index_lines[1:]]
    head = index_lines[0] + "\n" if columns.name is not None else ""
    show_length = pd.get_option("display.show_dimensions") is True
    tail = (f", Length: {n_cols}" if show_length else "") + ", dtype: object"
    limit = pd.get_option("display.max_colwidth")
    labels = rows.index.tolist()
    if rows.index.dtype == np.int64:
        names = [str(label) for label in labels]  # both the repr and the printed name of an int
        openings = [f"({name}, {head}" for name in names]
    else:
        names = [None if label is None else pprint_thing(label, escape_chars=_ESCAPES) for label in labels]
        openings = [f"({label!r}, {head}" for label in labels]
    closings = ["\n" + (tail[2:] if name is None else "Name: " + name + tail) + ")" for name in names]
    return _native.lay_out_rows(cells, prefixes, openings, closings, -1 if limit is None else limit)


def _number_texts(column: np.ndarray, dtype, digits: int) -> Optional[List[str]]:
    """The element formatter's texts of a column of NumPy floats, integers or plain texts: a float
    as "% .{digits}f" without trailing zeros (one kept after the point), NaN as " NaN", an integer
    as its digits after a space, a text after a space with tabs and line ends escaped. None for
    other columns."""
    if dtype == np.float64 and 0 <= digits <= 64:
        return _native.fixed_float_texts(column, digits)
    if dtype == np.int64:
        return _native.spaced_int_texts(column)
    if dtype == object and all(type(value) is str for value in column):
        # pprint_thing of a str: the str with its tabs, returns and line feeds escaped
        return [" " + value.replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n") for value in column]
    return None


def _row_texts(rows: pd.DataFrame) -> List[str]:
    """``f"{row}"`` of every pair ``rows.iterrows()`` gives: the printed form of a failing row."""
    texts = _object_row_texts(rows)
    return texts if texts is not None else [f"{row}" for row in rows.iterrows()]


class PandasLogicTest(VemoV2Test):
    """PandasLogicTest is a test class for validating logical data patterns."""

    name = "pandas_logic_test"

    def __call__(self, dataset, rule_logic: str, **kwargs):
        logger = logging.getLogger(__name__)
        check_rule(rule_logic)
        data = dataset.dataframe
        n = len(data)
        failing = data.query("not (" + rule_logic + ")")
        segment = (
            SegmentBuilder()
            .reset()
            .add_name("global")
            .add_business_rule(rule_logic)
            .add_global_tag(global_tag=True)
            .add_number_of_samples(n)
            .build()
        )
        found = len(failing)
        logger.info("Found " + str(found) + " rows which violate data pattern.")
        # One issue (with the row's printed form) per failing row up to the issue limit; the summary
        # keeps the true count.
        # The issues differ in their record alone: one issue's fields, as the frame of issues
        # reads them, serve every row.
        fields = dataclasses.asdict(
            Issue(name=ISSUE_NAME, feature="all", segment="global", threshold=(1.0, 1.0), record="")
        )
        issues = [{**fields, "record": text} for text in _row_texts(failing.head(DEFAULT_ISSUE_LIMIT))]
        summary = IssueAggregate(name=ISSUE_NAME, total_issues_tested=n, issues_found=found, threshold=(1.0, 1.0))
        return pd.DataFrame([segment]), pd.DataFrame(issues), pd.DataFrame([summary])
