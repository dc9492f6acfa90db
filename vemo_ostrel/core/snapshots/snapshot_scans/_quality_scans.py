"""What the data-quality scans share: the whole-data segment, the hook through which another data
back-end supplies a statistic, and the per-column count of cells that are null or zero."""

from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core._cell_buffers import numeric_buffer
from vemo_ostrel.core.calculation_handlers import get_calculation_handler
from vemo_ostrel.core.datasets import DataBackend
from vemo_ostrel.core.issues import Issue, IssueAggregate, IssueBuilder, Segment, SegmentBuilder


def whole_data_segment(tag: str) -> Segment:
    return SegmentBuilder().reset().add_name("all").add_tag({tag}).add_business_rule("all").add_mask([]).build()


def threshold_issues(issue_name: str, threshold: float, measured: Mapping[Optional[str], Any],
                     raised: Callable[[Any], bool]) -> Tuple[List[Issue], IssueAggregate]:
    """An issue for every measured feature (None: the whole dataset) whose value is raised, and the aggregate
    that counts each of them as tested once."""
    aggregate = IssueAggregate(name=issue_name, threshold=(0, threshold))
    issues = []
    for feature, value in measured.items():
        if raised(value):
            issue = (
                IssueBuilder().reset().add_issue_name(issue_name).add_feature_name(feature).add_segment("all")
                .add_measure(None, value).add_threshold((0, threshold)).build()
            )  # fmt: skip
            issues.append(issue)
            aggregate.add_issue_found(issue)
        else:
            aggregate.add_issue_tested()
    return issues, aggregate


def handled_statistic(calculation_name: str, dataset: Any, accepts: Callable[[Any], bool], wrong_result: str,
                      no_handler: str, *args, **kwargs) -> Optional[Any]:
    """The statistic from the handler registered under `calculation_name` for the dataset's exact type,
    checked by `accepts`; None when the dataset is a pandas one without a handler, which the scan then
    computes itself. Any other back-end without a handler is refused."""
    handler = get_calculation_handler(calculation_name, type(dataset))
    if handler is not None:
        result = handler(dataset, *args, **kwargs)
        if not accepts(result):
            raise ValueError(f"{wrong_result} Handler {handler.__name__} returned a {type(result)}.")
        return result
    if dataset.data_backend != DataBackend.PANDAS:
        raise TypeError(f"{no_handler} {dataset.data_backend}.")
    return None


def feature_and_target_columns(dataset: Any, features: Optional[Sequence[Any]] = None) -> List[pd.Series]:
    """The examined columns without copying them: every feature then the target when `features` is
    None; else the listed features in their order, the target (when listed) last."""
    frame = dataset.all_features
    target_name = dataset.target_name
    if features is None:
        names, with_target = list(frame.columns), True
    else:
        names = [name for name in features if name != target_name]
        with_target = len(names) < len(features)
    positions = frame.columns.get_indexer_for(names)
    if (positions < 0).any():
        frame[names]  # pandas' own missing-key error
    columns = [frame.iloc[:, position] for position in positions]
    if with_target:
        columns.append(dataset.target)
    return columns


def _pandas_null_or_zero(values: pd.Series) -> int:
    # pandas' element-wise == keeps Python's semantics on objects: "0" is no zero, False is
    zero = (values == 0).to_numpy(dtype=bool, na_value=False)
    return int(np.count_nonzero(values.isna().to_numpy(dtype=bool) | zero))


def null_or_zero_counts(columns: Sequence[pd.Series]) -> np.ndarray:
    """Per column: the cells that pandas deems missing (NaN, None, NaT) or that equal 0."""
    counts = np.zeros(len(columns), dtype=np.int64)
    in_place, buffers, rules = [], [], []
    for position, values in enumerate(columns):
        held = numeric_buffer(values)
        if held is None:
            counts[position] = _pandas_null_or_zero(values)
        else:
            in_place.append(position)
            buffers.append(held[0])
            rules.append(held[1])
    if in_place:
        counts[in_place] = _native.null_or_zero_counts(buffers, rules, len(columns[0]))
    return counts
