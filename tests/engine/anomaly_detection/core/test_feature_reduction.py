"""Feature reduction: which columns survive each statistic, the caps, the fallbacks and repeatability."""
import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("niaarm")
from vemo_ostrel.engine.anomaly_detection.core import wrapper_classes as wc  # noqa: E402
from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine  # noqa: E402

LOGGER = "vemo_ostrel.engine.anomaly_detection.core.wrapper_classes"


def associated_frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    c1 = rng.choice(list("abc"), size=n)
    shift = pd.Series(c1).map({"a": 0.0, "b": 3.0, "c": 6.0}).to_numpy()
    n1 = shift + rng.normal(size=n)
    return pd.DataFrame(
        {
            "n1": n1,
            "c1": c1,
            "n2": n1 + rng.normal(scale=0.3, size=n),
            "n3": rng.normal(size=n),
            "c2": pd.Series(c1).map({"a": "x", "b": "y", "c": "y"}).to_numpy(),
            "n4": np.full(n, 7.0),
            "c3": rng.choice(list("pq"), size=n),
        }
    )


def test_associated_columns_survive_in_frame_order_with_their_types(caplog):
    frame = associated_frame()
    engine = RuleEngine(frame)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert engine.reduce_features() is None
    assert list(engine.dataframe.columns) == ["n1", "c1", "n2", "c2"]
    assert engine.dataframe.dtypes.equals(frame[["n1", "c1", "n2", "c2"]].dtypes)
    assert engine.dataframe.index.equals(frame.index)
    assert "Reduced features from 7 to 4." in caplog.messages


@pytest.mark.parametrize(
    "options, kept",
    [
        ({"use_spearman_corr": False}, ["n1", "c1", "n2", "c2"]),  # n3 and n4 now reach Kruskal-Wallis and fail
        ({"use_kruskal": False}, ["n1", "c1", "n2", "c2"]),
        ({"use_cramers_v": False}, ["n1", "c1", "n2", "c2", "c3"]),
        ({"kruskal_pvalue_threshold": 0.0}, ["c1", "c2"]),  # nothing is below 0
        ({"spearman_corr_threshold": 1.01, "use_kruskal": False}, ["c1", "c2"]),
    ],
)
def test_switches_and_thresholds(options, kept):
    engine = RuleEngine(associated_frame())
    engine.reduce_features(**options)
    assert list(engine.dataframe.columns) == kept


def test_spearman_at_the_threshold_is_strong():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.0, 4.0, 3.0], "z": [1.0, 1.0, 1.0, 1.0]})
    rho = abs(np.corrcoef([1, 2, 3, 4], [1, 2, 4, 3])[0, 1])
    engine = RuleEngine(frame)
    engine.reduce_features(spearman_corr_threshold=rho, use_kruskal=False)
    assert list(engine.dataframe.columns) == ["a", "b"]


def test_nothing_kept_in_twenty_columns_keeps_all_and_in_twenty_one_restores_the_prepared_copy(caplog):
    rng = np.random.default_rng(3)
    twenty = pd.DataFrame({f"n{i}": rng.normal(size=40) for i in range(20)})
    engine = RuleEngine(twenty)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features(spearman_corr_threshold=1.01)
    assert list(engine.dataframe.columns) == list(twenty.columns)
    assert "Reduced features from 20 to 20." in caplog.messages

    wide = twenty.assign(n20=[0, 1] * 20)
    engine = RuleEngine(wide)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features(spearman_corr_threshold=1.01)
    assert "No features met reduction criteria; restoring original." in caplog.messages
    assert engine.dataframe is not wide and list(engine.dataframe.columns) == list(wide.columns)
    assert str(engine.dataframe["n20"].dtype) == "category"  # two-valued numbers, categorised


def test_frame_without_columns_restores_the_prepared_copy(caplog):
    engine = RuleEngine(pd.DataFrame(index=range(5)))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features()
    assert "No features met reduction criteria; restoring original." in caplog.messages


def test_numerical_cap_keeps_the_columns_with_most_strong_partners():
    rng = np.random.default_rng(5)
    base = rng.normal(size=200)
    columns = {}
    for i in range(12):  # n0..n11 all correlate with each other
        columns[f"n{i}"] = base + rng.normal(scale=0.1, size=200)
    for i in range(18):  # independent noise
        columns[f"z{i}"] = rng.normal(size=200)
    engine = RuleEngine(pd.DataFrame(columns))
    engine.reduce_features(spearman_corr_threshold=0.8)
    # 30 columns: budget 20, cap 10; equal counts keep the frame's order
    assert list(engine.dataframe.columns) == [f"n{i}" for i in range(10)]


def test_categorical_cap_counts_strong_partners():
    rng = np.random.default_rng(8)
    key = rng.choice(list("abcd"), size=300)
    columns = {f"s{i}": pd.Series(key).map({"a": f"{i}a", "b": f"{i}b", "c": f"{i}c", "d": f"{i}d"}) for i in range(11)}
    columns.update({f"r{i}": rng.choice(list("xy"), size=300) for i in range(4)})
    columns["pair_a"] = rng.choice(list("mn"), size=300)
    columns["pair_b"] = columns["pair_a"]
    engine = RuleEngine(pd.DataFrame(columns))
    engine.reduce_features(use_cramers_v=False)  # the cap still runs its own pair tests
    kept = list(engine.dataframe.columns)
    assert len(kept) == 10 and all(c.startswith("s") for c in kept)


@pytest.mark.parametrize("drop, warned", [(0.1, False), (0.25, True)])
def test_coverage_fallback_re_adds_top_variance_columns(monkeypatch, caplog, drop, warned):
    frame = associated_frame()
    frame["wide"] = np.arange(len(frame)) * 100.0
    figures = iter([1.0, 1.0 - drop])
    monkeypatch.setattr(wc, "_estimate_coverage", lambda df: next(figures))
    engine = RuleEngine(frame)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine.reduce_features()
    kept = list(engine.dataframe.columns)
    if warned:
        assert any(m.startswith("Coverage dropped by 25.00%; re-adding") for m in caplog.messages)
        # the numeric columns missing, by variance, highest first (constant n4 last)
        assert kept == ["n1", "c1", "n2", "c2", "wide", "n3", "n4"]
    else:
        assert kept == ["n1", "c1", "n2", "c2"]


REPEAT_SCRIPT = textwrap.dedent(
    """
    import numpy as np, pandas as pd
    from vemo_ostrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    rng = np.random.default_rng(11)
    n = 400
    cats = {f"c{i}": rng.choice(list("abcd"), size=n) for i in range(4)}
    nums = {f"v{i}": rng.normal(size=n) + (pd.Series(cats["c0"]) == "a").to_numpy() * (0.15 * i) for i in range(8)}
    base = rng.normal(size=n)
    nums.update({f"w{i}": base + rng.normal(scale=0.5, size=n) for i in range(6)})
    engine = RuleEngine(pd.DataFrame({**nums, **cats}))
    engine.reduce_features(spearman_corr_threshold=0.0, sample_size=120, kruskal_pvalue_threshold=0.2)
    kept = repr(list(engine.dataframe.columns))
    """
)


def test_result_repeats_across_processes_whatever_the_hash_seed(tmp_path):
    # sets of column names iterate in an order that follows the process's hash seed; the draws of the
    # Kruskal-Wallis step and the installed column order must not
    here = {}
    exec(REPEAT_SCRIPT, here)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONHASHSEED"] = str(int(os.environ.get("PYTHONHASHSEED") or 0) + 1)
    done = subprocess.run(
        [sys.executable, "-c", REPEAT_SCRIPT + "\nprint(kept)"], env=env, capture_output=True, text=True, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == here["kept"]
