"""Which columns of a table can be used as numbers: the check behind the metrics and scans that take
distances between rows or correlate columns, so that they can say which columns they cannot take
instead of failing inside a numeric library."""
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Iterable, Iterator, List, NamedTuple, Optional

import numpy as np
import pandas as pd

_ARRAY_COLUMNS: ContextVar[Optional[List[Any]]] = ContextVar("array_columns", default=None)


@contextmanager
def array_columns(names: Iterable[Any]) -> Iterator[None]:
    """Name the columns of the bare arrays checked inside the block (a segment tree hands its metrics
    the rows as arrays), so that a column is named by its feature and not by its position."""
    token = _ARRAY_COLUMNS.set(list(names))
    try:
        yield
    finally:
        _ARRAY_COLUMNS.reset(token)


class NumericColumns(NamedTuple):
    matrix: Optional[np.ndarray]  # float64, one column per column of the table; None when a column is text
    text: List[Any]  # columns whose values are not numbers
    non_finite: List[Any]  # numeric columns holding a missing or infinite value


def numeric_columns(table: Any) -> NumericColumns:
    """Split a table's columns into numbers and the rest.

    A table is a data frame, a two-dimensional array (columns named by position, or as `array_columns`
    names them) or a series (one column under its name). Missing values of a column are NaN in the matrix; booleans count as numbers."""
    if isinstance(table, pd.Series):
        table = table.to_frame(name=0 if table.name is None else table.name)
    values = np.asarray(table)
    if isinstance(table, pd.DataFrame):
        names = list(table.columns)
    else:
        names = _ARRAY_COLUMNS.get()
        if names is None or len(names) != values.shape[1]:
            names = list(range(values.shape[1]))
    text: List[Any] = []
    if values.dtype.kind in "biuf":
        matrix = values.astype(np.float64, copy=False)
        converted = names
    else:
        columns, converted = [], []
        # one conversion per column, none per row
        for name, (_, column) in zip(names, pd.DataFrame(table).items()):
            try:
                if column.dtype.kind in "mM":  # dates and durations would pass as nanoseconds
                    raise TypeError
                columns.append(column.to_numpy(dtype=np.float64, na_value=np.nan))
                converted.append(name)
            except (TypeError, ValueError):
                text.append(name)
        matrix = np.column_stack(columns) if columns else np.empty((len(values), 0))
    return NumericColumns(None if text else matrix, text, non_finite_columns(matrix, converted))


def non_finite_columns(matrix: np.ndarray, names: List[Any]) -> List[Any]:
    """The names of the matrix's columns that hold a missing or infinite value."""
    return [names[j] for j in np.flatnonzero(~np.isfinite(matrix).all(axis=0))]
