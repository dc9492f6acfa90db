import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataStateFactory


@pytest.fixture
def make_state():
    """A captured data state of `frame` (a dict of columns or a frame)."""

    def make(frame):
        value = frame if isinstance(frame, (pd.DataFrame, pd.Series)) else pd.DataFrame(frame)
        return DataStateFactory.create_datastate(line_no=1, value=value)

    return make
