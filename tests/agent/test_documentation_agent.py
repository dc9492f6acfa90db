import asyncio
import json
from types import SimpleNamespace

import pytest

from vemo_ostrel.agent.documentation_base_agent import (
    AbstractDocumentationAgent,
    DocumentationBuilderOutput,
    DocumentationDeps,
    extract_text,
)
from vemo_ostrel.agent.prompts import get_prompt
from vemo_ostrel.engine.entities.scanner.base_state_objects import State
from vemo_ostrel.engine.entities.scanner.datastate_objects import DataframeState


def RunCtx(deps):  # noqa: N802 - stands in for the library's run context
    return SimpleNamespace(deps=deps)


@pytest.fixture
def agent_class(support):
    return support.scripted_agent_class(AbstractDocumentationAgent)


def test_sections_run_on_one_model_with_code_and_metadata(agent_class, support, scanned):
    scan_result, source = scanned
    script = support.Script({"documentation": "doc"})
    agent = agent_class(script, model_name="")
    assert agent.model_calls[0][1:] == ("scripted-default", {"temperature": 0.0})
    output = agent.generate_documentation_sync(DocumentationDeps(code=source, scan_results=scan_result))
    assert (output.technical, output.business) == ("doc", "doc")
    prompts = sorted(m[0].parts[-1].content for m, _ in script.requests)
    technical = [p for p in prompts if "Data transformations" in p][0]
    assert technical.split("\n") == [
        "", "        Focus on reviewing:", "            - Data transformations", "    - Job schedules", "",
        "        Generate documentation for the above focus areas.", "",
        "        Remember to keep all comments on the areas stated above.", "        "]
    instructions = script.instructions()
    assert instructions.startswith(get_prompt("documentation_system_prompt").rstrip("\n"))
    assert f"The user's code is \n {source}." in instructions
    # only the lineage's ends: df (no parent) and summary (no child), not clean or wide
    metadata = json.loads(instructions.split("Metadata from code scan:\n")[1])
    assert [m["variable_names"] for m in metadata] == [["df"], ["summary"]]


def test_a_failed_section_becomes_its_error_text(agent_class, support):
    class Failing(agent_class):
        async def business_query_tool(self, deps):
            raise KeyError()

    agent = Failing(support.Script({"documentation": "tech"}))
    output = asyncio.run(agent.generate_documentation(DocumentationDeps(code="", scan_results=SimpleNamespace(
        values=[]))))
    assert (output.technical, output.business) == ("tech", "Error generating section: KeyError: ")


def test_sync_form_refuses_a_running_loop(agent_class, support):
    script = support.Script({"documentation": "x"})
    agent = agent_class(script)

    async def inside():
        agent.generate_documentation_sync(DocumentationDeps(code="", scan_results=None))

    with pytest.raises(RuntimeError, match=r"^generate_documentation_sync cannot be called from an async "
                       r"context. Use 'await generate_documentation\(\)' instead.$"):
        asyncio.run(inside())
    assert script.requests == []


def _state(line, value, kind=DataframeState):
    return kind(line_no=line, value=value, names={f"v{line}"})


def test_metadata_selection(agent_class, support):
    import pandas as pd

    frames = [_state(i, pd.DataFrame({"a": [i]})) for i in range(4)]
    source, middle, end, alone = frames
    middle.parent.add(source), source.children.add(middle), middle.children.add(end), end.parent.add(middle)
    plain = _state(9, 1, kind=State)
    agent = agent_class(support.Script({}))
    text = agent.add_metadata(RunCtx(DocumentationDeps(code="", scan_results=SimpleNamespace(
        values=[source, middle, plain, end, alone]))))
    assert text.startswith("\n            Metadata from code scan:\n            [\n  {\n    \"id\"")
    assert text.endswith("\n  }\n]\n")
    assert [m["variable_names"] for m in json.loads(text.split("scan:\n")[1])] == [["v0"], ["v2"], ["v3"]]
    empty = agent.add_metadata(RunCtx(DocumentationDeps(code="", scan_results=SimpleNamespace(values=[]))))
    assert empty == "\nMetadata from code scan:\n[]\n"
    assert agent.add_code(RunCtx(DocumentationDeps(code="", scan_results=None))) == "The user's code is \n ."


def test_extract_text():
    assert extract_text(DocumentationBuilderOutput(documentation="d")) == "d"
    assert extract_text(ValueError("bad")) == "Error generating section: ValueError: bad"
