"""The LLM actions through the real service process and a pyzmq client, with scripted agents
installed in the service (scripted_agents.py is its entry point)."""

import os
import stat
from pathlib import Path

HERE = Path(__file__).resolve().parent
RCA_CONFIG = {
    "tests": {"nodes": {"A": ["scan_outliers"]}, "config": {"A": {"scan_outliers": {}}}},
    "rca": {"graph": [["A", "A", {"condition": "failure", "switch_to_parent_context": True}]],
            "default_entrypoint": "A"},
}  # fmt: skip


def _all(service, type_, until, timeout=180):
    """Replies of `type_` up to and including the first for which `until` holds."""
    replies = []
    while True:
        reply = service.next_reply(timeout, type_)
        assert reply is not None, (replies[-3:], service.received[-5:], service.lines[-20:], service.errors[-20:])
        replies.append(reply)
        if until(reply):
            return replies


def test_llm_actions_through_the_service(service_client, workspace, tmp_path, monkeypatch):
    monkeypatch.setattr(service_client, "SERVICE_MODULE", "scripted_agents")
    script = service_client.copy_example(workspace, "fails_halfway.py")
    env = {"PYTHONPATH": os.pathsep.join([str(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])}
    service = service_client.Service(workspace, tmp_path, env)
    try:
        service.send({"action": "getSupportInfo"})
        support = service.next_reply(60, "getSupportInfo")
        heads = [line.split(": ")[0] for line in support["supportText"].splitlines()]
        assert heads[:7] == ["Platform", "Python Executable", "Python Version", "Current Env", "In VEnv?",
                             "Vemo Version", "User ID"]

        service.send({"action": "update_LLM_config", "enableLLMIntegration": True, "apiKey": "sk-abcdef1234",
                      "provider": "openai"})
        status = service.next_reply(60, "llm_enabled")
        assert status == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai",
                          "llm_key": "*********1234"}
        dotenv_file = tmp_path / "data" / "vemo_ostrel" / ".env"
        assert "OPENAI_API_KEY='sk-abcdef1234'" in dotenv_file.read_text().splitlines()
        assert stat.S_IMODE(dotenv_file.stat().st_mode) == 0o600

        service.send({"action": "llm_chat", "filename": script.name})
        welcome = service.next_reply(60, "llm_chat_response")
        assert welcome["message"].startswith("Welcome") and welcome["options"][0]["id"] == "zar_plus"

        service.send({"action": "llm_chat", "filename": script.name, "message": "go", "option": "zar_plus"})
        pieces = _all(service, "llm_chat_response", lambda reply: "options" in reply or "error" in reply)
        menu = pieces.pop()
        assert menu["message"] == "What would you like to do?", menu
        assert len({piece["id"] for piece in pieces} | {menu["id"]}) == 1
        assert all(piece["export"] is True and piece["exportName"] == "analyse-code.md"
                   and piece["message"].endswith("\n\n") for piece in pieces)
        assert pieces[0]["message"] == "# ZAR+ Analysis Report\n\n"
        assert pieces[-1]["message"].startswith("## Code Comparison") and "# reviewed" in pieces[-1]["message"]

        service.send({"action": "scan", "path": {"file": script.name, "workspace": str(workspace)}})
        recommendations = service.next_reply(180, "recommendations")["result"]
        outliers = next(r for r in recommendations if r["content"]["name"] == "scan_outliers" and r["line_no"] == 5)

        service.send({"action": "run_assessment_agent", "path": script.name})
        assessment = service.next_reply(120, "assessment_result")
        assert [section["title"] for section in assessment["result"]["result"]][:2] == ["summary", "immediate_fixes"]

        service.send({"action": "run_zar", "test_id": 11, "path": script.name, "test_config": outliers["content"],
                      "rca_config": RCA_CONFIG})
        replies = _all(service, None, lambda reply: reply["type"] in ("zar_result", "zar_failure"))
        kinds = [reply["type"] for reply in replies]
        assert kinds.count("rca_result") == 1 and kinds[-1] == "zar_result", (replies[-1], service.lines[-20:])
        fix = replies[-1]["result"]
        assert fix["test_id"] == 11 and fix["result"].endswith("# reviewed")
        assert fix["originalEndColumn"] == len(fix["original"].splitlines()[-1]) + fix["originalStartColumn"] + 1
        assert service.exit() == 0
    finally:
        service.close()
