"""What the property tests of the kernels share."""
import warnings

import numpy as np
import pytest


def _outcome(call, *args, **kwargs):
    """("value", result) of a call, or ("error", the type of its exception); warnings silenced, since
    the extreme inputs make both sides warn."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return "value", call(*args, **kwargs)
    except (ArithmeticError, LookupError, MemoryError, TypeError, ValueError) as err:
        return "error", type(err)


@pytest.fixture(scope="session")
def outcome():
    return _outcome
