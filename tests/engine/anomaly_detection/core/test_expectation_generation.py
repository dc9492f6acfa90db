"""Expectation generation: the recommender's call on the credit samples, measures that hold on the
original frame, remapped columns, early returns, the optimiser branch, the filters and the triple."""
import logging
import re
from importlib import resources
import warnings

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("niaarm")
from niaarm import Feature, Rule  # noqa: E402

from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc  # noqa: E402
from vemo_ostrel.engine.anomaly_detection.core.rule_utils import (  # noqa: E402
    feature_to_logical_str,
    rule_to_logical_expression,
)
from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine  # noqa: E402
from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest  # noqa: E402
from vemo_ostrel.engine.implementations.vemo_tests.python.rule_grammar import check_rule  # noqa: E402

LOGGER = "vemo_ostrel.engine.anomaly_detection.core.wrapper_classes"
MEASURES = re.compile(r"Confidence: (\S+), Support: (\S+)\.$")


def credit(name):
    return pd.read_csv(resources.files("vemo_ostrel.core") / "sample_data" / name)


def holds(frame, items):
    mask = np.ones(len(frame), dtype=bool)
    for item in items:
        mask &= frame.eval(feature_to_logical_str(item)).to_numpy(dtype=bool)
    return mask


def check_measures_on(frame, engine, expectations, min_support, min_confidence):
    """Every expectation's stated support and confidence, recomputed on the frame from its rule text."""
    selected = [r for r in engine.rules if r.support >= engine.min_support and r.fitness >= engine.min_fitness][:9]
    assert len(expectations) == len(selected) <= 9
    for test, rule in zip(expectations, selected):
        assert isinstance(test, EntityTest) and test.name == "pandas_logic_test"
        assert test.parameters["rule_logic"] == rule_to_logical_expression(rule)
        ante, cons = holds(frame, rule.antecedent), holds(frame, rule.consequent)
        support = (ante & cons).sum() / len(frame)
        confidence = (ante & cons).sum() / ante.sum()
        stated_confidence, stated_support = map(float, MEASURES.search(test.description).groups())
        assert (stated_support, stated_confidence) == pytest.approx((support, confidence), abs=1e-12)
        assert stated_support >= min_support and stated_confidence >= min_confidence
        # the built-in test accepts the text and its query selects exactly the rows that break the rule
        check_rule(test.parameters["rule_logic"])
        broken = frame.query("not (" + test.parameters["rule_logic"] + ")")
        assert broken.index.tolist() == frame.index[ante & ~cons].tolist()


@pytest.mark.parametrize("name", ["credit.csv", "credit_drifted.csv"])
def test_the_recommenders_call_on_the_credit_samples(name):
    frame = credit(name)
    engine = RuleEngine(dataframe=frame)
    expectations = engine.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    assert isinstance(expectations, list) and expectations is engine.expectations
    check_measures_on(frame, engine, expectations, 0.05, 0.9)


def test_measures_hold_on_the_original_frame_with_a_lower_confidence():
    frame = credit("credit.csv")
    engine = RuleEngine(dataframe=frame)
    expectations = engine.generate_expectations(min_confidence_threshold=0.7, min_support_threshold=0.05)
    assert expectations  # not vacuous
    check_measures_on(frame, engine, expectations, 0.05, 0.7)


@pytest.fixture(scope="module")
def coded_frame():
    # "tier" has three integer values in 4000 rows: mined as categories, written back as integers
    rng = np.random.default_rng(4)
    tier = rng.choice(np.array([10, 20, 30], dtype=np.int64), size=4000)
    return pd.DataFrame(
        {
            "tier": tier,
            "amount": tier * 10.0 + rng.normal(scale=5.0, size=4000),
            "noise": rng.normal(size=4000),
        }
    )


def test_rules_on_remapped_columns_keep_their_measures(coded_frame):
    engine = RuleEngine(dataframe=coded_frame, max_iters=25)
    expectations, cleaned, _ = engine.generate_expectations(debugging=True, min_support_threshold=0.05)
    assert engine.cat_col_mappings == {"tier": {str(v): int(v) for v in pd.unique(coded_frame["tier"])}}
    coded = [i for r in cleaned for i in r.antecedent + r.consequent if i.name == "tier"]
    assert coded and all(isinstance(c, int) for i in coded for c in i.categories)
    assert any("`tier` ==" in t.parameters["rule_logic"] for t in expectations)
    check_measures_on(coded_frame, engine, expectations, 0.05, 0.0)


class StubAlgorithm:
    """Mines exactly the rules a test hands it."""

    make = staticmethod(lambda transactions: [])

    def __init__(self, lam=1, seed=None):
        self.seed = seed

    def run(self, task):
        task.problem.rules.extend(self.make(task.problem.transactions))


@pytest.fixture
def stub(monkeypatch):
    monkeypatch.setitem(wc.algorithm_mapping, "Stub", StubAlgorithm)
    monkeypatch.setattr(StubAlgorithm, "make", staticmethod(lambda transactions: []))
    return StubAlgorithm


SMALL = pd.DataFrame(
    {"x": np.arange(20, dtype=float), "y": np.arange(20, dtype=float) % 5, "c": list("ab") * 10, "d": ["z"] * 20}
)


def mined(transactions, spec):
    rules = []
    for ante, cons, fitness in spec:
        rule = Rule(ante, cons, transactions=transactions)
        rule.fitness = fitness
        rules.append(rule)
    return rules


def test_no_mined_rule_gives_empty_results_and_no_warning(stub):
    engine = RuleEngine(SMALL, algorithm_name="Stub")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert engine.generate_expectations(debugging=True) == ([], [], [])
        assert engine.generate_expectations() == []
    assert engine.rules == [] and engine.exception_rules == []


def test_cutoff_filters_ordering_top_k_and_the_triple(stub):
    def make(t):
        x_lo = Feature("x", "float", 0.0, 9.0)
        return mined(
            t,
            [
                ([x_lo], [Feature("c", "cat", categories=["a"])], 0.2),
                ([x_lo], [Feature("y", "float", 0.0, 2.0)], 0.9),
                ([Feature("x", "float", 10.0, 19.0)], [Feature("y", "float", 0.0, 3.0)], 0.8),
                ([x_lo, Feature("c", "cat", categories=["a"]), Feature("y", "float", 0.0, 3.0)],
                 [Feature("y", "float", 1.0, 4.0), Feature("d", "cat", categories=["z"])], 0.95),  # five items
                ([x_lo], [Feature("d", "cat", categories=["z"])], 0.85),  # rhs_support 1.0: filtered out
            ],
        )

    stub.make = staticmethod(make)
    engine = RuleEngine(SMALL, algorithm_name="Stub")
    expectations, cleaned, pruned = engine.generate_expectations(debugging=True, cutoff_percentage=0)
    assert expectations is engine.expectations
    assert [r.fitness for r in cleaned] == [0.95, 0.9, 0.85, 0.8, 0.2]
    assert [r.fitness for r in engine.rules] == [0.9, 0.8, 0.2]
    engine = RuleEngine(SMALL, algorithm_name="Stub")
    engine.generate_expectations(cutoff_percentage=100)  # only the fittest survive the cut-off
    assert engine.rules == []
    engine.generate_expectations(cutoff_percentage=0, top_k=0)
    assert engine.rules == [] and engine.expectations == []
    engine.generate_expectations(cutoff_percentage=0, top_k=2, min_confidence_threshold=0.5)
    assert [r.fitness for r in engine.rules] == [0.9, 0.8]


def test_exceptions_split_off_low_support_confident_rules(stub):
    def make(t):
        # five rules of support 0.2 and one of 0.05: the threshold mean - 1.5 sd is about 0.091
        wide = [([Feature("x", "float", lo, lo + 3.0)], [Feature("y", "float", 0.0, 4.0)], 0.5) for lo in (0, 4, 8, 12, 16)]
        rare = ([Feature("x", "float", 0.0, 0.0)], [Feature("d", "cat", categories=["z"])], 0.4)
        return mined(t, wide + [rare])

    stub.make = staticmethod(make)
    engine = RuleEngine(SMALL, algorithm_name="Stub", allow_exceptions=True, exception_conf_threshold=0.9)
    _, _, pruned = engine.generate_expectations(debugging=True, cutoff_percentage=0)
    rare = [r for r in pruned if r.support == 0.05]
    assert rare and engine.exception_rules == rare
    assert all(r.support != 0.05 for r in engine.rules)


@pytest.mark.parametrize("estimate, mines", [(300.0, True), (300.0000001, False)])
def test_run_time_guard(stub, estimate, mines):
    engine = RuleEngine(SMALL, algorithm_name="Stub", estimated_time=estimate)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = engine.generate_expectations(debugging=True)
    if mines:
        assert result == ([], [], []) and not caught
    else:
        assert result == {} and engine.rules is None
        assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, "Time threshold exceeded; returning empty.")]


class FakeOptimizer:
    def __init__(self, best):
        self.best = best
        self.frames = []

    def recommend_parameters(self, data):
        self.frames.append(data)
        return self.best


def test_optimiser_branch(stub, monkeypatch):
    engine = RuleEngine(SMALL, algorithm_name="Stub", optimizer=FakeOptimizer({}))
    params = dict(engine.algorithm_params)
    with pytest.warns(RuntimeWarning, match="Time threshold exceeded; returning empty."):
        assert engine.generate_expectations(optimize=True, time_threshold=12.0) == {}
    assert engine.optimizer.time_threshold == 12.0 and engine.algorithm_params == params

    best = {"lam": 5, "max_iters": 3, "frac_rows": 0.5, "frac_columns": 1.0, "_predicted_time": 0.7}
    engine = RuleEngine(SMALL, algorithm_name="Stub", optimizer=FakeOptimizer(best))
    built = []
    real = wc.Dataset
    monkeypatch.setattr(wc, "Dataset", lambda df: built.append(df) or real(df))
    assert engine.generate_expectations(optimize=True) == []
    assert engine.algorithm_params is best and engine.estimated_time == 0.7
    mined_frame = built[-1]
    assert len(mined_frame) == 10
    assert mined_frame.index.tolist() == SMALL.reset_index(drop=True).sample(frac=0.5, random_state=42).index.tolist()

    # without optimisation no fraction applies, and a missing optimiser skips the branch silently
    built.clear()
    RuleEngine(SMALL, algorithm_name="Stub", algorithm_params=best).generate_expectations()
    assert len(built[-1]) == 20
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert RuleEngine(SMALL, algorithm_name="Stub").generate_expectations(optimize=True) == []


def test_unknown_algorithm_fails_after_remapping():
    frame = pd.DataFrame({"k": np.zeros(1500, dtype=np.int64), "v": np.arange(1500.0)})
    engine = RuleEngine(frame, algorithm_name="Nope")
    with pytest.raises(ValueError, match="^Algorithm 'Nope' not supported.$"):
        engine.generate_expectations()
    assert engine.cat_col_mappings == {"k": {"0": 0}}


@pytest.mark.parametrize("name, reason", [
    ("odd`name", "backtick"),
    # pandas' query tokenizer reads a comment after #, and a string after a lone quote
    ("history#2", "character pandas cannot read"),
    ('a"b', "character pandas cannot read"),
    ("a'b", "character pandas cannot read"),
])
def test_a_column_a_rule_cannot_quote_is_left_out_of_mining(stub, caplog, name, reason):
    frame = SMALL.assign(**{name: np.arange(20.0), "fine name": np.arange(20.0)})
    seen = []
    stub.make = staticmethod(lambda t: seen.append(list(t.columns)) or [])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert RuleEngine(frame, algorithm_name="Stub").generate_expectations() == []
    assert seen == [["x", "y", "c", "d", "fine name"]]
    assert any(repr(name) in m and reason in m for m in caplog.messages)
