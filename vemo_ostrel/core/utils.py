"""General data utilities: column guessing, splitting, safe correlations,
biased-group flagging, sample data and pickle persistence."""

from __future__ import annotations

import pickle
from pathlib import Path
from typing import Any, Dict, Hashable, List, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel import _native

__all__ = [
    "abscorrcoef",
    "flag_biased_groups",
    "guess_cont_cat_col",
    "load_obj",
    "load_sample",
    "safecorrcoef",
    "save_obj",
    "split_dataset",
]

# Element types that count as numeric when guessing column roles. Other
# types (8-bit and unsigned integers, booleans, objects, categories, dates)
# are treated as categorical.
NUMERIC_DTYPE_NAMES = ("int16", "int32", "int64", "float16", "float32", "float64")

# A column whose distinct values are fewer than this share of the rows is
# categorical whatever its type.
FEW_VALUES_RATIO = 0.001

SAMPLE_DATA_FOLDER = "sample_data"
SAMPLE_EXTENSIONS = ("pkl", "csv")


def _is_numeric_dtype(dtype: Any) -> bool:
    return any(dtype == name for name in NUMERIC_DTYPE_NAMES)


def _distinct_limit(n_rows: int) -> int:
    """The smallest count of distinct values whose ratio to ``n_rows`` is not below
    FEW_VALUES_RATIO, in float division as the rule states it: a column is few-valued
    exactly when it holds fewer distinct values than this. No rows: ZeroDivisionError."""
    limit = int(n_rows * FEW_VALUES_RATIO)
    while limit > 0 and (limit - 1) / n_rows >= FEW_VALUES_RATIO:
        limit -= 1
    while limit / n_rows < FEW_VALUES_RATIO:
        limit += 1
    return limit


def _few_values(table: np.ndarray, limit: int) -> np.ndarray:
    """Per row of a 2-D numeric table (any strides): fewer than ``limit`` distinct values.
    Equality as pandas' and NumPy's unique: one NaN, -0.0 equal to 0.0."""
    if table.dtype == np.float16:
        table = table.astype(np.float32)  # exact; the kernel reads 32- and 64-bit floats
    return _native.few_distinct(table, limit)


def column_blocks(frame: pd.DataFrame):
    """(column positions, values) per storage block of a frame: a 2-D array holding one row
    per column for NumPy blocks (the block's own memory), else a 1-D extension array."""
    # pandas 2.2's block manager; a column at a time would cost a lookup per column.
    for block in frame._mgr.blocks:
        yield block.mgr_locs.as_array, block.values


def categorical_mask(frame: pd.DataFrame) -> np.ndarray:
    """Per column position of ``frame``: judged categorical (see guess_cont_cat_col)."""
    mask = np.ones(frame.shape[1], dtype=bool)
    if frame.shape[1] == 0:
        return mask
    limit = _distinct_limit(frame.shape[0])
    for positions, values in column_blocks(frame):
        # Any other type is categorical whatever its values: only these are counted.
        if isinstance(values, np.ndarray) and values.ndim == 2 and _is_numeric_dtype(values.dtype):
            mask[positions] = _few_values(values, limit)
    return mask


def guess_cont_cat_col(data=None, names_col=None) -> Tuple[np.ndarray, np.ndarray]:
    """Sort column names into (categorical, continuous) text arrays.

    A column is categorical when its distinct values are fewer than 0.1% of the
    rows or, for a frame, when its element type is not a common numeric type;
    a NumPy array is wholly categorical when its element type is not numeric.
    For a frame the continuous side is ``names_col`` minus the categorical
    labels. The order inside each array is not defined.
    """
    cat_col: List[Any] = []
    if isinstance(data, pd.DataFrame):
        cat_col = list(data.columns[categorical_mask(data)])
    elif isinstance(data, np.ndarray):
        n_rows, n_cols = data.shape[0], data.shape[1]
        limit = _distinct_limit(n_rows) if n_cols else 0
        if not _is_numeric_dtype(data.dtype):
            cat_col = list(names_col)
        elif n_cols:
            few = _few_values(data.T, limit)
            cat_col = [names_col[position] for position in np.flatnonzero(few)]
    categorical = set(cat_col)
    continuous = set(names_col) - categorical
    return np.array(list(categorical), dtype=str), np.array(list(continuous), dtype=str)


def split_dataset(df, splits, random_seed) -> Tuple[tuple, tuple, tuple]:
    """Split the row positions of ``df`` into (training, validation, test).

    Only the validation share ``splits[1]`` and the test share ``splits[2]``
    are read; training takes what is left. A validation share of 0 makes the
    last row the validation part, a share of 1 makes every row validation.
    """
    # scikit-learn loads in ~0.7 s: only splitting needs it, not every importer of this module
    from sklearn.model_selection import train_test_split as sklearn_split

    n_rows = len(df)

    def train_test_split(rows, test_size, random_state):
        try:
            return sklearn_split(rows, test_size=test_size, random_state=random_state)
        except ValueError as error:
            raise ValueError(f"The frame's {n_rows} rows are too few to split into training, validation and test "
                             f"parts of the shares {tuple(splits)}: each part with a share needs a row.") from error

    validation_share = splits[1]
    test_share = splits[2]

    if validation_share == 0:
        validation = (n_rows - 1,)
        training, test = train_test_split(
            np.arange(n_rows - 1), test_size=test_share, random_state=random_seed
        )
        return _positions(training), validation, _positions(test)

    if validation_share == 1:
        return (), tuple(range(n_rows)), ()

    positions = np.arange(n_rows)
    if test_share == 0:
        remaining, test = positions, positions[:0]
    else:
        remaining, test = train_test_split(
            positions, test_size=test_share, random_state=random_seed
        )
    # The validation share is of all rows; re-express it as a share of the rows
    # the test part leaves.
    adjusted_share = validation_share / (1 - test_share)
    training, validation = train_test_split(
        remaining, test_size=adjusted_share, random_state=random_seed
    )
    return _positions(training), _positions(validation), _positions(test)


def _positions(array: np.ndarray) -> tuple:
    return tuple(np.asarray(array).tolist())


def safecorrcoef(x, y):
    """Pearson correlation of ``x`` and ``y``; 0.0 when it is undefined."""
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    coefficient = np.corrcoef(x, y)[0][1]
    if np.isnan(coefficient):
        return 0.0
    return coefficient


def abscorrcoef(x, y):
    """Absolute Pearson correlation of ``x`` and ``y``; 0.0 when it is undefined."""
    return abs(safecorrcoef(x, y))


def flag_biased_groups(metric_group: Dict[Hashable, float], cutoff: float) -> List[Hashable]:
    """Labels of the most biased groups, largest bias first.

    Among the groups with a value (NaN dropped), the top ``int(count * cutoff)``
    by value are considered, ties in mapping order; of those, the ones with a
    value above 0 are returned.
    """
    valued = {label: value for label, value in metric_group.items() if not np.isnan(value)}
    group_size_biased = int(len(valued) * cutoff)
    top_biased = sorted(valued, key=valued.__getitem__, reverse=True)[:group_size_biased]
    return [label for label in top_biased if valued[label] > 0]


def _get_sample_data_path(folder_name: str = SAMPLE_DATA_FOLDER) -> Path:
    """Folder ``folder_name`` next to this module (inside the ``core`` package)."""
    module_path = Path(__file__)
    if module_path.name.endswith(".py"):
        return module_path.parent / folder_name
    return module_path.parent / "vemo_ostrel" / folder_name


def load_sample(filename: str) -> Any:
    """Load the sample ``filename`` from the package's sample folder.

    ``filename.pkl`` wins over ``filename.csv``; otherwise ``filename`` is taken
    as a file name with its extension. Only files that resolve inside the
    sample folder are read.
    """
    folder = _get_sample_data_path().resolve()

    def inside(candidate: Path) -> bool:
        return candidate.is_relative_to(folder)

    def exists(extension: str) -> bool:
        candidate = (folder / f"{filename}.{extension}").resolve()
        return inside(candidate) and candidate.is_file()

    name = str(filename)
    for extension in SAMPLE_EXTENSIONS:
        if exists(extension):
            name = f"{filename}.{extension}"
            break

    path = (folder / name).resolve()
    if not inside(path):
        raise ValueError("The sample name " + repr(str(filename)) + " does not name a file in the sample folder")
    if not name.endswith((".pkl", ".csv")) and path.exists():
        raise ValueError("The sample " + repr(str(filename)) + " is neither a .pkl nor a .csv file")

    with open(path, "rb") as handle:
        if name.endswith(".pkl"):
            return pickle.load(handle)
        return pd.read_csv(handle)


def save_obj(obj: Any, name: str, path: str) -> None:
    """Pickle ``obj`` to the file ``path + name + ".pkl"`` (``path`` is text
    ending with a separator), replacing any existing file."""
    with open(path + name + ".pkl", "wb") as handle:
        pickle.dump(obj, handle, protocol=4)


def load_obj(name: str, path: Path) -> Any:
    """Unpickle the object in ``path / (name + ".pkl")``.

    Unpickling runs code chosen by whoever wrote the file: only pass a file that
    comes from a trusted source, such as one written by ``save_obj`` yourself.
    """
    with open(path / (name + ".pkl"), "rb") as handle:
        return pickle.load(handle)
