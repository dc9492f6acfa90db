"""The multi-fraction engine: sampling, the single pass, runs in worker processes and runs that give up."""
from importlib import resources

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("niaarm")
from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc  # noqa: E402
from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import MultiFractionRuleEngine  # noqa: E402

FRAME = pd.DataFrame({f"c{j}": np.arange(7) * 10 + j for j in range(5)}, index=list("abcdefg"))


def test_constructor_merges_extra_parameters():
    engine = MultiFractionRuleEngine(FRAME, population_size=8, extra_algorithm_params={"lam": 3, "population_size": 4})
    assert engine.algorithm_params == {"population_size": 4, "max_iters": 15, "lam": 3}
    assert engine.population_size == 8 and engine.metrics_mode is None


@pytest.mark.parametrize(
    "frac_rows, frac_columns, rows, columns",
    [
        (0.5, 0.3, 3, 1),  # int(3.5) rows, int(1.5) columns
        (0.01, 0.01, 1, 1),  # never fewer than one
        (1.0, 0.6, 7, 3),
        (0.5, 1.0, 3, 5),
    ],
)
def test_sample_sizes_and_draw_order(frac_rows, frac_columns, rows, columns):
    engine = MultiFractionRuleEngine(FRAME, frac_rows=frac_rows, frac_columns=frac_columns)
    sample = engine._sample_dataframe(np.random.default_rng(3))
    assert sample.shape == (rows, columns)
    rng = np.random.default_rng(3)
    positions = rng.choice(7, size=rows, replace=False)
    assert sample.index.tolist() == FRAME.index[positions].tolist()  # drawn order, labels kept
    if columns < 5:
        assert sample.columns.tolist() == FRAME.columns[rng.choice(5, size=columns, replace=False)].tolist()
    else:
        assert sample.columns.tolist() == FRAME.columns.tolist()
    sample.iloc[0, 0] = -1
    assert (FRAME.to_numpy() >= 0).all()


class StubAlgorithm:
    def __init__(self, seed=None):
        pass

    def run(self, task):
        pass


def test_single_pass_returns_the_rule_engines_result(monkeypatch):
    monkeypatch.setitem(wc.algorithm_mapping, "Stub", StubAlgorithm)
    engine = MultiFractionRuleEngine(pd.DataFrame({"x": np.arange(10.0)}), algorithm_name="Stub", n_runs=0)
    assert engine.generate_aggregated_expectations(min_support_threshold=0.0, min_confidence_threshold=0.0) == (
        [],
        [],
        [],
    )
    assert engine.generate_aggregated_expectations(
        debugging=False, smart_adjustment=False, min_support_threshold=0.0, min_confidence_threshold=0.0
    ) == []


def test_a_run_that_hits_the_time_limit_contributes_no_rules():
    engine = MultiFractionRuleEngine(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0)}), frac_rows=0.5)
    assert engine._run_single(0, False, 0.0, 0.0, None, time_threshold=0.0) == []


@pytest.fixture(scope="module")
def credit_head():
    return pd.read_csv(resources.files("vemo_ostrel.core") / "sample_data" / "credit.csv").head(300)


def test_sampled_runs_in_worker_processes_join_in_run_order(credit_head):
    engine = MultiFractionRuleEngine(credit_head, frac_rows=0.6, frac_columns=0.8, n_runs=2, max_iters=5)
    expectations, all_rules, final_rules = engine.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.05, min_confidence_threshold=0.5
    )
    in_process = engine._run_single(0, False, 0.05, 0.5, None) + engine._run_single(1, False, 0.05, 0.5, None)
    assert [repr(r) for r in all_rules] == [repr(r) for r in in_process]
    assert all(r.support >= 0.05 and r.confidence >= 0.5 for r in final_rules)
    assert [r.fitness for r in final_rules] == sorted((r.fitness for r in final_rules), reverse=True)
    assert len(expectations) <= 9
    assert all(t.name == "pandas_logic_test" for t in expectations)
