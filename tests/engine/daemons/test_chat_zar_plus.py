"""The test-and-fix flow on the shipped failing example with scripted agents, and its markdown reports."""

import asyncio
import importlib.util
import os
import shutil
import sys
from pathlib import Path

import pytest

from vemo_ostrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider
from vemo_ostrel.engine.daemons.request_handlers import chat_handler
from vemo_ostrel.engine.daemons.request_handlers.chat_handler_reports import (
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parents[2] / "examples" / "scripts" / "fails_halfway.py"


def _scripted_agents():
    spec = importlib.util.spec_from_file_location("scripted_agents", HERE / "scripted_agents.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    for name in ("VEMO_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for provider in (PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider, CodeAssessmentProvider):
        monkeypatch.setattr(provider, "_instance", None)
    folder = tmp_path / "project"
    folder.mkdir()
    shutil.copy(EXAMPLE, folder / EXAMPLE.name)
    monkeypatch.chdir(tmp_path)
    return folder


def run(filename):
    pieces = []
    path_before, cwd_before = list(sys.path), os.getcwd()
    asyncio.run(chat_handler.run_zar_plus({"filename": filename, "scan_results": None, "doc_type": None},
                                          log=pieces.append))
    assert (sys.path, os.getcwd()) == (path_before, cwd_before)
    return pieces


HEADS = ["# ZAR+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...", "Tests complete!"]


def test_the_example_is_tested_analysed_fixed_and_compared(workspace, monkeypatch):
    _scripted_agents().install()
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    pieces = run("project/" + EXAMPLE.name)
    assert pieces[:5] == HEADS
    assert pieces[5].startswith("\n## Debug Pipeline Test Summary\n\n")
    assert pieces[6:8] == ["## Performing root cause analysis...", "RCA complete!"]
    assert pieces[8].startswith("\n## Debug Pipeline Failed Tests RCA Summary\n\n")
    assert "Dataset with variable names `{'credit'}` at line 4" in pieces[8]
    assert pieces[9:11] == ["## Generating code fixes...", "Code fixes generated!"]
    assert pieces[11].startswith("\n## LLM Fixes for Failed Tests\n\n") and "# reviewed" in pieces[11]
    assert pieces[12:14] == ["## Reconciling fixes...", "Reconciliation complete!"]
    assert pieces[14].startswith("\n## Reconciled LLM Fixes for Failed Tests\n\n")
    assert pieces[15:17] == ["## Applying reconciled code fixes...", "Fixes applied!"]
    source = EXAMPLE.read_text()
    head = "## Code Comparison\n### Original Code\n\n```python\n" + source + "\n```\n\n### Fixed Code\n\n```python\n"
    assert pieces[17].startswith(head) and pieces[17].endswith("\n```\n") and len(pieces) == 18
    fixed = pieces[17][len(head):-len("\n```\n")]
    assert "credit = load_sample('credit')  # reviewed" in fixed.splitlines()


def test_without_an_llm_the_report_keeps_tests_and_root_causes(workspace):
    pieces = run("project/" + EXAMPLE.name)
    assert pieces[:5] == HEADS and pieces[6:8] == ["## Performing root cause analysis...", "RCA complete!"]
    assert pieces[9:] == ["## Generating code fixes...", chat_handler.NO_LLM_FIXES]


def test_the_script_sees_its_absolute_path_and_its_own_folder(workspace, capsys):
    (workspace / "where.py").write_text("import os\nprint('FILE', __file__)\nprint('CWD', os.getcwd())\n")
    pieces = run("project/where.py")
    assert pieces[:5] == HEADS and "Tests complete!" in pieces
    out = capsys.readouterr().out.splitlines()
    assert f"FILE {workspace / 'where.py'}" in out and f"CWD {workspace}" in out


def test_a_user_module_named_like_a_vendor_sdk_is_not_imported_for_it(workspace, monkeypatch):
    marker = workspace / "shadowed"
    (workspace / "openai.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    (workspace / "plain.py").write_text("x = 1\n")
    monkeypatch.setenv("VEMO_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    vendor = ("openai.", "pydantic_ai.models.openai", "pydantic_ai.providers.openai")
    for name in [name for name in sys.modules if name == "openai" or name.startswith(vendor)]:
        monkeypatch.delitem(sys.modules, name)
    pieces = run("project/plain.py")
    assert pieces[-1] == "Reconciliation complete!"
    assert not marker.exists() and "shadow" not in str(getattr(sys.modules.get("openai"), "__file__", ""))


class State:
    def __init__(self, line_no, names, node="code"):
        self.line_no, self.names = line_no, names
        self.node = None if node is None else type("Node", (), {"as_string": lambda self, text=node: text})()


class Result:
    def __init__(self, issues, name="t", description="d", test=True):
        self._issues = issues
        self.test_name = name
        self.test = type("Test", (), {"name": name, "description": description})() if test else None

    def number_of_issues(self):
        return self._issues


def test_test_summary_sorts_states_and_counts_every_result():
    late, early, passed = State(9, {"b"}, "b = a"), State(2, {"a"}, None), State(1, {"p"})
    text = summarize_pipeline_tests({late: [Result(1, "n1", ""), Result(0)], early: [Result(2, "n2", "d2")],
                                     passed: [Result(0), Result(0, test=False)]})
    assert text == ("\n## Debug Pipeline Test Summary\n\n5 tests have been run on this pipeline,\n"
                    "we identified **2** that have failed.\n\n"
                    "### Line 2: `Unknown`\n\n- **n2**: d2\n"
                    "### Line 9: `b = a`\n\n- **n1**: Unknown\n")
    assert summarize_pipeline_tests({passed: [Result(0)]}).endswith("that have failed.\n\n")


def test_root_cause_summary_skips_nodes_without_a_stored_state():
    data = State(4, {"credit"}, "credit = load()")

    class Scan:
        def get_state_by_object_id(self, object_id):
            return {1: data, 2: State(5, {"x"}, None)}.get(object_id)

    dataset = lambda object_id: type("Ctx", (), {"dataset": type("D", (), {"object_id": object_id})()})()
    rca = type("Rca", (), {"get_terminal_node_context": lambda self: [
        (dataset(1), Result(1, "nulls"), set()), (dataset(None), Result(1), {"a"}), (dataset(2), Result(1), {"a"}),
        (dataset(3), Result(1), {"a"})]})()
    text = summarize_rca_analysis(Scan(), {State(7, {"y"}, "y = f(credit)"): (Result(1), rca)})
    assert text == ("\n## Debug Pipeline Failed Tests RCA Summary\n\n### Failed tests at line 7: `y = f(credit)`\n\n"
                    "Dataset with variable names `{'credit'}` at line 4 has identified variables `set()` with "
                    "issues causing `nulls`\n")


def test_fix_reports_group_by_origin_and_skip_unknown_ids():
    origin_a, origin_b = State(7, {"a"}), State(8, {"b"})
    fixed = State(3, {"df"}, None)

    class Scan:
        def get_state_by_object_id(self, object_id):
            return fixed if object_id == 1 else None

    fix = lambda origin, code: type("Fix", (), {"originating_state": origin, "code_fix": code,
                                                "code_fix_description": "why\nso",
                                                "originating_test": type("T", (), {"name": "nulls"})()})()
    text = summarize_code_fixes(Scan(), {9: [fix(origin_a, "z")], 1: [fix(origin_a, "x = 1\ny = 2"), fix(origin_b, "w")]})
    assert text.count("### Fix for failed test(s) originating at line") == 2
    assert text.startswith("\n## LLM Fixes for Failed Tests\n\n### Fix for failed test(s) originating at line 7 "
                           "for variable {'a'}\n\n#### Fix for test 'nulls' at line 3\n\n**Original code:**\n\n"
                           "```python\nUnknown\n```\n\n**Fixed code:**\n\n```python\nx = 1\ny = 2\n```\n\n"
                           "**Explanation:**\n\nwhy\nso\n\n### Fix")
    assert text.endswith("why\nso\n\n")
    assert summarize_code_fixes(Scan(), {9: [fix(origin_a, "z")]}) == "\n## LLM Fixes for Failed Tests\n\n"
    reconciled = type("R", (), {"code_fix": "c", "code_fix_description": "d", "reconciliation_description": "r"})()
    assert summarize_reconciled_code_fixes(Scan(), {9: reconciled}) == "\n## Reconciled LLM Fixes for Failed Tests\n\n"
    assert summarize_reconciled_code_fixes(Scan(), {1: reconciled}).endswith(
        "**Code Explanation:**\n\nd\n\n**Reconciliation Explanation:**\n\nr\n\n")
