"""The service's test, get_logs and rca actions on a real scan of the training example."""

import json
from pathlib import Path

import pytest

from vemo_ostrel.engine.daemons import utils
from vemo_ostrel.engine.daemons.request_handlers import handlers
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "scripts" / "train_credit.py"
PATH = "train_credit.py"


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(json.loads(json.dumps(obj, allow_nan=False)))


@pytest.fixture(scope="module")
def scanned():
    result = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), {"__file__": str(SCRIPT)})
    assert result.scan_errors is None
    return result


def _missing_data_config(scanned):
    # the frame the script assigns to X: its long_loan column is mostly zeros
    (state,) = [s for s in scanned.candidate_test_states if "X" in s.names and s.line_no == 21]
    return {
        "name": "scan_missing_data", "category": "general", "parameters": {"dataset": state.object_id,
                                                                           "threshold": 0.3},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "d",
        "feature_type": ["numerical"], "active": True,
    }  # fmt: skip


RCA_CONFIG = {
    "tests": {"nodes": {"A": ["scan_missing_data"]}, "config": {"A": {"scan_missing_data": {"threshold": 0.3}}}},
    "rca": {"graph": [["A", "A", {"condition": "failure", "switch_to_parent_context": True}]],
            "default_entrypoint": "A"},
}  # fmt: skip


def test_test_then_logs_then_root_cause(scanned, engine_sqlite_store, capsys):
    publisher, results = Publisher(), {}
    config = _missing_data_config(scanned)
    request = {"action": "test", "test_id": "t1", "path": PATH, "line_no": 21, "test_config": config}
    recommender = utils.default_rca_recommender_repo_factory()
    handlers.handle_run_test(request, {PATH: scanned}, results, recommender, None, publisher)
    (reply,) = publisher.sent
    assert reply["type"] == "test_result" and reply["filename"] == PATH, reply
    result = reply["result"]
    assert list(result)[-1] == "test_id" and results["t1"] == result and config["version"] == "2.0.0"
    assert result["test_ran"] and list(result["result"]) == ["segments", "issues", "issue_summary"]
    assert {issue["feature"] for issue in result["result"]["issues"]} >= {"long_loan"}
    assert capsys.readouterr().out.splitlines() == ["Test started: t1", "Using scan results for " + PATH,
                                                    "Test finished: t1"]  # fmt: skip

    utils.publish_logs({"test_name": "scan_missing_data", "nope_gt": 1}, publisher)
    assert publisher.sent[1] == {"type": "test_logs", "result": [],
                                 "error": "get() got unexpected keyword argument 'nope_gt'"}  # fmt: skip
    assert capsys.readouterr().out == "Exception: get() got unexpected keyword argument 'nope_gt'\n"
    utils.publish_logs({"test_name_in": ["scan_missing_data"]}, publisher)
    (log,) = publisher.sent[2]["result"]
    assert log["test_params"] == config["parameters"] and log["result"]["issues"] == result["result"]["issues"]

    # the recommended root-cause configuration carries the test's threshold
    assert result["rca_config"]["tests"]["config"] == {"missing_data": {"scan_missing_data": {"threshold": 0.3}}}
    request = {"action": "rca", "test_id": "t1", "path": PATH, "test_config": config,
               "rca_config": result["rca_config"]}  # fmt: skip
    handlers.handle_run_rca(request, {PATH: scanned}, publisher, None)
    reply = publisher.sent[3]
    assert reply["type"] == "rca_result", reply
    assert list(reply["result"]) == ["result", "state", "test_id", "interpretation", "rca_subgraph"]
    # the walk climbed from X to the frames it came from
    assert len(reply["result"]["result"]) >= 2 and all(k.startswith("missing_data - ") for k in reply["result"]["result"])
    # long_loan is made inside add_features: that is where its issue starts
    assert 'feature "long_loan" is at Dataset with variable names "out" (created on line 12)' in (
        reply["result"]["interpretation"]
    )


@pytest.mark.parametrize(
    "request_, reply",
    [
        ({"test_id": "t2", "path": "never.py", "line_no": 1, "test_config": {}},
         {"type": "test_failure", "result": "'never.py'", "test_id": "t2", "filename": "never.py"}),
        ({"test_id": "t2", "path": PATH, "line_no": 1, "test_config": {"name": "scan_missing_data"}},
         {"type": "test_failure", "test_id": "t2", "filename": PATH}),
    ],
)
def test_failed_test_drops_the_earlier_result(scanned, request_, reply, capsys):
    publisher, results = Publisher(), {"t2": {"old": 1}}
    handlers.handle_run_test(request_, {PATH: scanned}, results, None, None, publisher)
    (sent,) = publisher.sent
    assert {key: sent[key] for key in reply} == reply and "t2" not in results
    out = capsys.readouterr().out
    assert out.endswith("Test Exception: t2\nException: " + sent["result"] + "\n")


def test_rca_failure_reply_and_a_test_name_outside_the_scans(scanned, engine_sqlite_store):
    publisher = Publisher()
    bad_graph = dict(RCA_CONFIG, rca={"graph": [], "default_entrypoint": "A"})
    request = {"test_id": "t3", "path": PATH, "test_config": _missing_data_config(scanned), "rca_config": bad_graph}
    handlers.handle_run_rca(request, {PATH: scanned}, publisher, None)
    config = dict(_missing_data_config(scanned), name="get_validator")
    handlers.handle_run_test({"test_id": "t4", "path": PATH, "line_no": 1, "test_config": config},
                             {PATH: scanned}, {}, None, None, publisher)  # fmt: skip
    rca, test = publisher.sent
    assert list(rca) == ["type", "result"] and rca["type"] == "rca_failure"
    assert rca["result"]["state"] == "error" and rca["result"]["test_id"] == "t3"
    assert test["result"] == 'Unable to find appropriate test for "get_validator"'


@pytest.mark.parametrize("action", ["test", "rca"])
def test_ids_of_an_earlier_scan_and_a_path_that_is_no_text_get_clear_failures(scanned, engine_sqlite_store, action):
    rescanned = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), {"__file__": str(SCRIPT)})
    stale = _missing_data_config(scanned)  # ids of the first scan: the file was scanned again since
    request = {"test_id": "t5", "path": PATH, "line_no": 21, "test_config": stale, "rca_config": RCA_CONFIG}
    handler = {
        "test": lambda request, publisher: handlers.handle_run_test(request, {PATH: rescanned}, {}, None, None,
                                                                      publisher),
        "rca": lambda request, publisher: handlers.handle_run_rca(request, {PATH: rescanned}, publisher, None),
    }[action]
    publisher = Publisher()
    handler(request, publisher)
    handler(dict(request, path={"file": PATH}), publisher)
    stale_reply, dict_reply = publisher.sent
    texts = []
    for reply in (stale_reply, dict_reply):
        if action == "test":
            assert list(reply) == ["type", "result", "test_id", "filename"] and reply["type"] == "test_failure"
            texts.append(reply["result"])
        else:
            assert list(reply) == ["type", "result"] and reply["type"] == "rca_failure"
            assert list(reply["result"]) == ["state", "result", "test_id", "filename"]
            texts.append(reply["result"]["result"])
    assert "stale" in texts[0] and "scan the file again" in texts[0] and str(stale["parameters"]["dataset"]) in texts[0]
    assert texts[1] == "The path must be the scanned file's name as text, not dict"
