"""Column checks of a comparison frame against a base frame."""

from typing import Any, List, Optional

import numpy as np


def _is_missing(value: Any) -> bool:
    # NaN (of any float kind) is the one value unequal to itself.
    return value is None or value != value


def sorted_values(values) -> List[Any]:
    """Ascending order with missing values last, so a text column holding NaN still sorts."""
    present = [value for value in values if not _is_missing(value)]
    missing = [value for value in values if _is_missing(value)]
    return sorted(present) + missing


def missing_features(base_dataset, comparison_dataset) -> List[str]:
    return sorted(set(base_dataset.columns) - set(comparison_dataset.columns))


def unknown_features(base_dataset, comparison_dataset) -> List[str]:
    return sorted(set(comparison_dataset.columns) - set(base_dataset.columns))


def categorical_feature_missing(base_dataset, comparison_dataset, afeature) -> List[Any]:
    return sorted_values(set(base_dataset[afeature]) - set(comparison_dataset[afeature]))


def categorical_feature_unrecognized(base_dataset, comparison_dataset, afeature) -> List[Any]:
    return sorted_values(set(comparison_dataset[afeature]) - set(base_dataset[afeature]))


def continuous_feature_below_base_min(base_dataset, comparison_dataset, afeature) -> Optional[Any]:
    base_min = np.min(base_dataset[afeature])
    comparison_min = np.min(comparison_dataset[afeature])
    return comparison_min if comparison_min < base_min else None


def continuous_feature_above_base_max(base_dataset, comparison_dataset, afeature) -> Optional[Any]:
    base_max = np.max(base_dataset[afeature])
    comparison_max = np.max(comparison_dataset[afeature])
    return comparison_max if comparison_max > base_max else None


def identical_values(base_dataset, comparison_dataset, afeature) -> bool:
    if afeature not in base_dataset.columns or afeature not in comparison_dataset.columns:
        return False
    if base_dataset.shape[0] != comparison_dataset.shape[0]:
        return False
    # By position: frames with different row labels still compare row for row.
    base = np.asarray(base_dataset[afeature])
    comparison = np.asarray(comparison_dataset[afeature])
    equal = np.asarray(np.equal(base, comparison), dtype=bool)
    # None == None holds for objects, yet a missing value equals nothing.
    equal &= ~base_dataset[afeature].isna().to_numpy() & ~comparison_dataset[afeature].isna().to_numpy()
    return bool(np.all(equal))
