"""The rows a detector that cannot take missing values works on."""

import logging

import numpy as np
import pandas as pd

logger = logging.getLogger(__name__)


def complete_rows(values: pd.DataFrame, detector: str) -> np.ndarray:
    """Mask of the rows whose values are all present and finite; how many were left out is logged."""
    matrix = values.to_numpy(dtype=np.float64, na_value=np.nan)
    keep = np.isfinite(matrix).all(axis=1)
    left_out = int(len(keep) - keep.sum())
    if left_out:
        logger.warning("%s: %d of %d rows with missing or infinite values left out", detector, left_out, len(keep))
    return keep
