"""The shipped root-cause graphs walked over a real scan."""
from pathlib import Path

import pytest

from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.rca.rca_config_pool import RCAConfigTestPool

SCRIPT = Path(__file__).resolve().parent / "scripts" / "drop_target.py"


@pytest.fixture(scope="module")
def scanned():
    result = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), {"__file__": str(SCRIPT)})
    assert result.scan_errors is None
    return result


def test_parent_steps_test_only_the_features_of_the_tested_frame(scanned, engine_sqlite_store):
    (state,) = [s for s in scanned.candidate_test_states if "X" in s.names]
    config = {
        "name": "scan_missing_data", "category": "general", "parameters": {"dataset": state.object_id, "threshold": 0.3},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "d",
        "feature_type": ["numerical"], "active": True,
    }  # fmt: skip
    tested = utils.run_test(scanned, utils.default_rca_recommender_repo_factory(), state.line_no, dict(config), None)
    assert {issue["feature"] for issue in tested["result"]["issues"]} == {"a"}
    walk = utils.run_rca(scanned, dict(config), tested["rca_config"])
    names, features = set(), set()
    for (node, context), result in walk.results.items():
        names |= set(context.dataset.state.names)
        features |= set(result.result[1]["feature"])
    # the walk climbs from X to the frame it was cut from, and never blames the dropped target
    assert {"X", "df"} <= names
    assert features == {"a"}


def test_every_parent_step_of_the_shipped_graphs_filters_by_the_failing_features():
    steps = [
        (config.test_name, source, target, edge)
        for config in RCAConfigTestPool().cfgs
        for source, target, edge in config.rca_config.rca_networkx_graph.edges(data=True)
        if edge["switch_to_parent_context"]
    ]
    assert steps and all(edge["feature_filter"] and source == target for _, source, target, edge in steps), steps
