import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import ModelState, UnstructuredState
from vemo_ostrel.engine.rca.data_diff.helpers_differential import (
    NoModelError, extract_cv_significance, extract_target_corr_info, gather_parent_chain, get_model_chains,
    print_moments_significance)

from .conftest import frame_state


def _df():
    return pd.DataFrame({"x": [1.0, 2.0]})


def test_parent_chain_walks_data_parents_only():
    assert gather_parent_chain(None) == []
    a = frame_state(_df(), line_no=1)
    b = frame_state(_df(), line_no=2, parent=a)
    c = frame_state(_df(), line_no=3, parent=b)
    assert [s.line_no for s in gather_parent_chain(c)] == [3, 2, 1]
    assert gather_parent_chain(c)[0] is c
    other = UnstructuredState(value=[1], line_no=0)
    d = frame_state(_df(), line_no=4, parent=other)
    assert gather_parent_chain(d) == [d]


def test_parent_chain_stops_before_a_state_already_in_it():
    a = frame_state(_df(), line_no=1)
    b = frame_state(_df(), line_no=2, parent=a)
    a.parent = {b}
    assert [s.line_no for s in gather_parent_chain(b)] == [2, 1]
    a.parent = {a}
    assert [s.line_no for s in gather_parent_chain(a)] == [1]


class _Result:
    def __init__(self, models):
        self.models = models

    def get_models(self):
        return list(self.models)

    def get_model_state(self, name, line_number=None):
        return next((m for m in self.models if name in m.names), None)


def test_model_chains_use_the_last_model_state():
    parent = frame_state(_df(), line_no=1)
    train = frame_state(_df(), line_no=2, parent=parent)
    val_a, val_b = frame_state(_df(), line_no=3), frame_state(_df(), line_no=4)
    early = ModelState(value=LogisticRegression(), line_no=5, names={"m"})
    late = ModelState(value=LogisticRegression(), line_no=6, names={"m"}, training_dataset=train,
                      validation_dataset=[val_a, val_b], validation_labels=[])
    model, vds, vls, tds, tls = get_model_chains(_Result([early, late]))
    assert model is late
    assert vds == [val_a] and vls == [] and tds == [train, parent] and tls == []


def test_no_model_is_a_clear_error():
    with pytest.raises(NoModelError, match="no model state"):
        get_model_chains(_Result([]))


def _cv_table(features, p):
    return pd.DataFrame({"feature": features, "cv_parent": 1.0, "cv_child": 1.0, "cv_diff": 0.0, "z_stat": 0.0,
                         "p_value": p, "significant_10": [int(v < 0.1) for v in p]})


def test_cv_extraction_keeps_every_row_in_chain_and_step_order():
    raw = {
        "c1": {0: {"diffs": {"cv": _cv_table(["a", "b"], [0.5, 0.01])}},
               1: {"child_state": None, "info": "No parent above index 1"}},
        "c2": {0: {"diffs": {"cv": pd.DataFrame()}}, 1: {"diffs": {"cv": "text"}}, 2: {"diffs": {}},
               3: {"diffs": {"cv": pd.DataFrame({"x": [1]})}}},
    }
    table = extract_cv_significance(raw)
    assert list(table.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    assert table.values.tolist()[:2] == [["c1", 0, "a", 0.5, 0], ["c1", 0, "b", 0.01, 1]]
    assert table.iloc[2][["chain", "step", "feature", "significant_10"]].tolist() == ["c2", 3, "?", 0]
    assert np.isnan(table.iloc[2]["p_value"])
    assert extract_cv_significance({"c": {0: {"info": "x"}}}).shape == (0, 0)


def test_target_corr_extraction_reads_rows_as_floats_and_fills_missing_columns():
    table = pd.DataFrame({"feature": ["a", "b"], "child_corr": [0.1, 0.2], "parent_corr": [0.0, 0.1],
                          "z_diff": [0.1, 0.1], "p_value": [0.3, 0.4], "n_child": [25, 30],
                          "n_parent": [26, 31]}).set_index("feature")
    raw = {"c": {0: {"diffs": {"target_corr": table}}, 1: {"diffs": {"target_corr": pd.DataFrame()}}}}
    out = extract_target_corr_info(raw)
    assert list(out.columns) == ["chain", "step", "feature", "child_corr", "parent_corr", "z_diff", "z_stat",
                                 "p_value", "n_child", "n_parent"]
    assert out["feature"].tolist() == ["a", "b"] and out["z_stat"].isna().all()
    assert out["n_child"].tolist() == [25.0, 30.0] and out["n_child"].dtype == float
    assert extract_target_corr_info({"c": {}}).shape == (0, 0)


def test_moment_significance_report_goes_to_the_module_log(caplog):
    caplog.set_level(logging.INFO, logger="vemo_ostrel.engine.rca.data_diff.helpers_differential")
    table = pd.DataFrame({"feature": ["x"], "mean_p_value": [0.5]})
    print_moments_significance({"chain": {0: table, 1: pd.DataFrame()}})
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===", "\nChain: chain, Step: 0",
                        "\n" + str(table), "Chain: chain, Step: 1 -> No data or no parent above this step"]
    caplog.clear()
    print_moments_significance({"chain": {}})
    assert len(caplog.records) == 1
