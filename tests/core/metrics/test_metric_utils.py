"""Dispatch of metric calls to back-end handlers."""
import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.metrics.utils import with_handler


class Frame(pd.DataFrame):
    pass


def make(registry, **settings):
    def lookup(name, atype):
        return registry.get(name, {}).get(atype)

    calls = []

    @with_handler(lookup, **settings)
    def metric(*args, **kwargs):
        calls.append((args, kwargs))
        return "own"

    return metric, calls


@pytest.mark.parametrize(
    "args, kwargs, chosen",
    [
        ((), dict(data=pd.DataFrame(), pred=np.zeros(2)), pd.DataFrame),
        ((), dict(data=None, pred=np.zeros(2)), np.ndarray),
        (([1], "x"), dict(other=np.zeros(2)), list),
        (("x",), dict(pred=[1]), list),
    ],
)
def test_dispatch_argument_order(args, kwargs, chosen):
    seen = []
    handler = lambda *a, **k: seen.append((a, k)) or "handled"  # noqa: E731
    metric, calls = make({"metric": {chosen: handler}})
    assert metric(*args, **kwargs) == "handled"
    assert seen == [(args, kwargs)] and calls == []


def test_no_dispatch_argument_raises_before_anything_runs():
    metric, calls = make({})
    with pytest.raises(ValueError, match=r"^None of the specified argument names \('data', 'pred'\) were found in kwargs\.$"):
        metric(label=[1], data=None)
    assert calls == []


def test_handler_skips_type_enforcement_and_is_found_when_registered_late():
    registry = {}
    metric, calls = make(registry, enforce_type=pd.DataFrame)
    with pytest.raises(TypeError, match=r"^Argument pred must be of type <class 'pandas.core.frame.DataFrame'>\.$"):
        metric(pred=np.zeros(2))
    with pytest.raises(TypeError, match=r"^First positional argument must be of type <class 'pandas.core.frame.DataFrame'>\.$"):
        metric(np.zeros(2))
    registry["metric"] = {np.ndarray: lambda *a, **k: "handled"}
    assert metric(pred=np.zeros(2)) == "handled"
    # a subclass finds no handler for its base class but passes the isinstance test
    registry["metric"][pd.DataFrame] = lambda *a, **k: "base handler"
    assert metric(data=Frame()) == "own"


def test_only_the_chosen_keyword_is_type_checked():
    metric, _ = make({}, arg_names=("base", "comparison"), enforce_type=pd.DataFrame)
    assert metric(base=pd.DataFrame(), comparison="not a frame") == "own"


@pytest.mark.parametrize("metric_name, looked_up", [("custom", "custom"), ("", "metric"), (None, "metric")])
def test_lookup_name_and_wrapping(metric_name, looked_up):
    names = []

    def metric(**kwargs):
        """Doc."""
        return 1

    wrapped = with_handler(lambda name, atype: names.append(name), metric_name=metric_name)(metric)
    assert wrapped(pred=[1]) == 1
    assert names == [looked_up]
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("metric", "Doc.", metric)
