"""The data differential on the states a real scan captures."""
from pathlib import Path

import pytest

from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.rca.data_diff.chain_differential import ChainDifferential
from vemo_ostrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
from vemo_ostrel.engine.rca.data_diff.helpers_differential import (
    extract_cv_significance, extract_target_corr_info, get_model_chains)

SCRIPT = Path(__file__).resolve().parent / "scripts" / "train_dropna.py"
METRICS = ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]


@pytest.fixture(scope="module")
def scanned():
    result = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), {"__file__": str(SCRIPT)})
    assert result.scan_errors is None
    return result


def test_dropna_lineage_of_a_scanned_script_gets_decisions(scanned):
    model, *chains = get_model_chains(scanned)
    assert model is not None
    training = chains[2]
    assert len(training) >= 2, [s.line_no for s in training]
    differential = ChainDifferential(*chains, model=model)
    assert differential.target_name == "label"
    raw = differential.run_full_chain_analysis(metrics=METRICS)
    decisions = DetailedComparisonLogic(raw, target_col=differential.target_name).make_decisions()
    assert list(decisions) == list(raw)
    evaluated = [d for steps in decisions.values() for step in steps.values() for d in step.get("decisions", {}).values()]
    assert evaluated and all("not evaluated" not in d["message"] for d in evaluated)
    extract_cv_significance(raw)
    extract_target_corr_info(raw)
