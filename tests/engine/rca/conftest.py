import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataframeState


class LazyFrameState(DataframeState):
    @property
    def is_lazy(self) -> bool:
        return True


def frame_state(frame, line_no=1, parent=None, name=None):
    state = DataframeState(value=frame, line_no=line_no, state_name=name, names={name or f"df{line_no}"})
    if parent is not None:
        state.parent = {parent}
    return state


def correlated(n, r, seed):
    """Two columns of n rows whose Pearson correlation is exactly r (to rounding)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    x -= x.mean()
    e = rng.normal(size=n)
    e -= e.mean()
    e -= (e @ x) / (x @ x) * x
    x /= np.linalg.norm(x)
    e /= np.linalg.norm(e)
    return pd.DataFrame({"target": x, "f": r * x + np.sqrt(1 - r * r) * e})


@pytest.fixture
def make_state():
    return frame_state
