"""Columns as the C++ cell kernels read them in place: the column's own buffer and its rule for
missing cells (NaN for floats, NaT ticks for dates and durations, negative factorised codes)."""
from typing import Optional, Tuple

import numpy as np
import pandas as pd

NAN_ONLY, NAT, NEGATIVE = 0, 1, 2


def numeric_buffer(values: pd.Series) -> Optional[Tuple[np.ndarray, int]]:
    """The column's buffer and missing rule when NumPy holds it as floats, integers, bools or
    date/duration ticks (a view, no copy but for half floats); None for every other column:
    objects, text, categories and pandas' nullable types, which keep pandas' own semantics."""
    dtype = values.dtype
    if isinstance(dtype, pd.DatetimeTZDtype):
        return values.array._ndarray.view(np.int64), NAT
    if not isinstance(dtype, np.dtype):
        return None
    if dtype.kind in "mM":
        return values.to_numpy().view(np.int64), NAT
    if dtype.kind in "iub" or (dtype.kind == "f" and dtype.itemsize in (4, 8)):
        return values.to_numpy(), NAN_ONLY
    if dtype.kind == "f" and dtype.itemsize == 2:
        return values.to_numpy().astype(np.float32), NAN_ONLY
    return None
