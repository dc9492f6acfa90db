import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import DataframeState, ModelState
from vemo_ostrel.engine.rca.data_diff.chain_differential import ChainDifferential, SingleChainDifferential
from vemo_ostrel.engine.rca.data_diff.data_differential import DataDifferential as DD

from .conftest import LazyFrameState, frame_state

CHAINS = ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain", "training_labs_chain"]


def _frame(seed, n=40, label="target"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({"x": x, "z": rng.normal(size=n), label: (x > 0).astype(int)})


@pytest.fixture
def abc():
    c = frame_state(_frame(3), line_no=3)
    b = frame_state(_frame(2), line_no=2, parent=c)
    a = frame_state(_frame(1), line_no=1, parent=b)
    return a, b, c


def _lazy(frame):
    return LazyFrameState(value=frame, line_no=9)


def _shape(steps):
    return {i: ("info" if "info" in r else "pair", r["child_state"].line_no,
                r.get("parent_state").line_no if "parent_state" in r else None) for i, r in steps.items()}


@pytest.mark.parametrize("chain_of, expected", [
    (lambda a, b, c: [a, b, c], {0: ("pair", 1, 2), 1: ("pair", 2, 3), 2: ("info", 3, None)}),
    (lambda a, b, c: [a, _lazy(b.value), c], {0: ("pair", 1, 3), 1: ("info", 3, None)}),
    (lambda a, b, c: [c], {0: ("info", 3, None)}),
    (lambda a, b, c: [_lazy(a.value)], {}),
    (lambda a, b, c: [], {}),
])
def test_both_classes_build_the_same_step_mapping(abc, chain_of, expected):
    chain = chain_of(*abc)
    single = SingleChainDifferential.run_full_chain_analysis(chain)
    assert _shape(single) == expected
    assert list(single) == sorted(single)
    full = ChainDifferential(chain, [], chain, [], model=None).run_full_chain_analysis()
    assert list(full) == CHAINS and full["validation_labs_chain"] == {}
    assert _shape(full["validation_dataset_chain"]) == expected == _shape(full["training_dataset_chain"])
    if expected:
        last = max(expected)
        assert single[last]["info"] == f"No parent above index {last}"
    for record in single.values():
        if "info" not in record:
            assert list(record) == ["child_state", "parent_state", "raw_child_metrics", "raw_parent_metrics", "diffs"]
            assert list(record["diffs"]) == ["moments"]
            pd.testing.assert_frame_equal(
                record["diffs"]["moments"], DD.diff_moments(record["child_state"].dataframe,
                                                            record["parent_state"].dataframe, "target"))


@pytest.mark.parametrize("metrics, keys", [
    ([], []),
    (["moments", "bogus"], ["moments", "bogus"]),
    (["mi", "mi"], ["mi"]),
    (["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"],
     ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]),
])
def test_metric_list_decides_the_differences(abc, metrics, keys):
    steps = SingleChainDifferential.run_full_chain_analysis(list(abc), metrics=metrics)
    record = steps[0]
    assert list(record["diffs"]) == keys
    assert list(record["raw_child_metrics"]) == ["moments", "mi"]
    if "bogus" in keys:
        assert record["diffs"]["bogus"] == "Unknown metric 'bogus'"
    if "target_corr" in keys:
        assert isinstance(record["diffs"]["corr_det"], float)
        assert list(record["diffs"]["target_corr"].index) == ["x", "z"]


@pytest.mark.parametrize("metrics, computed", [(["moments"], False), (["mi"], True)])
def test_mutual_information_is_estimated_only_when_asked_for(abc, monkeypatch, metrics, computed):
    calls = []
    real = DD.calc_mi

    def spy(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    monkeypatch.setattr(DD, "calc_mi", staticmethod(spy))
    record = SingleChainDifferential.run_full_chain_analysis(list(abc), metrics=metrics)[0]
    assert bool(calls) is computed
    raw_mi = record["raw_child_metrics"]["mi"]
    assert isinstance(raw_mi, pd.Series) and raw_mi.name == "MI"
    assert raw_mi.empty is not computed


@pytest.mark.parametrize("exclude_col, target_name, column", [
    (None, None, "target"),
    ("", "label", "label"),
    ("z", "label", "z"),
])
def test_target_column_reaches_every_statistic(abc, monkeypatch, exclude_col, target_name, column):
    seen = []
    for name, keyword in [("diff_moments", "exclude_col"), ("diff_mi", "label_col"), ("diff_target_corr_fisher", "target")]:
        monkeypatch.setattr(DD, name, staticmethod(lambda c, p, _kw=keyword, **kw: seen.append(kw[_kw])))
    SingleChainDifferential.run_full_chain_analysis(
        list(abc), metrics=["moments", "mi", "target_corr"], exclude_col=exclude_col, target_name=target_name)
    assert set(seen) == {column}


def test_chain_differential_takes_its_target_from_the_training_labels():
    labels_parent = frame_state(pd.DataFrame({"y": [0, 1, 0, 1, 1, 0]}), line_no=1)
    labels = frame_state(pd.DataFrame({"y": [0, 1, 0, 1]}), line_no=2, parent=labels_parent)
    model = ModelState(value=LogisticRegression(), line_no=3, names={"m"}, training_labels=labels)
    cd = ChainDifferential([], [], [], [labels, labels_parent], model=model)
    assert cd.target_name == "y"
    assert ChainDifferential([], [], [], [], model=None).target_name == "target"
    # the label column is the target: no moment row for it
    result = cd.run_full_chain_analysis()
    assert result["training_labs_chain"][0]["diffs"]["moments"].empty


def test_chains_of_different_lengths_stop_at_their_own_end(abc):
    a, b, c = abc
    results = ChainDifferential([a, b, c], [c], [], [b, c]).run_full_chain_analysis()
    assert [len(results[name]) for name in CHAINS] == [3, 1, 0, 2]
    assert results["training_labs_chain"][1]["info"] == "No parent above index 1"
