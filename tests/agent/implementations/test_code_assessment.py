import asyncio
from types import SimpleNamespace

import pytest
from pydantic_ai.models.test import TestModel

from vemo_ostrel.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent
from vemo_ostrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from vemo_ostrel.agent.implementations.code_assessment_agents.utils import batch_code
from vemo_ostrel.agent.prompts import get_prompt

REPORT = {name: name for name in CodeReportOutput.model_fields}


@pytest.mark.parametrize("code, size, batches, starts", [
    ("", 2, [""], [1]),
    ("", 1, [""], [1, 2]),
    ("", 0, [""], [1, 2]),
    ("a\nb", 5, ["a\nb"], [1]),
    ("a\nb\nc", 2, ["a\nb", "c"], [1, 3]),
    ("a\nb", 2, ["a\nb"], [1, 3]),
    ("a = 1\nb = 2\n", 2, ["a = 1\nb = 2", ""], [1, 3]),
    # an open bracket blocks cuts until a line ends in a closing one; that line itself never cuts
    ("f(\n1,\n2)\nx\ny", 1, ["f(\n1,\n2)\nx", "y"], [1, 5, 6]),
    # a header at column 0 arriving on a full batch closes it, its body starts the next one
    ("a\nb\ndef f():\n    x\n    y\n", 2, ["a\nb", "def f():\n    x\n    y\n"], [1, 3, 7]),
    # "for" without a blank counts as a header prefix: format( sets the indent
    ("a\n    format(x)\n    b\n    c", 1, ["a", "    format(x)\n    b", "    c"], [1, 2, 4, 5]),
])
def test_batches(code, size, batches, starts):
    assert batch_code(code=code, batch_size=size) == (batches, starts)
    assert "\n".join(batch_code(code, size)[0]) == code


def test_a_long_body_without_cut_points_is_split_at_the_upper_size():
    """One function with no blank line or header inside must not become one giant batch."""
    code = "def f():\n" + "\n".join(f"    x{i} = {i}" for i in range(500))
    batches, starts = batch_code(code, 50)
    assert max(len(b.split("\n")) for b in batches) == 200
    assert "\n".join(batches) == code and starts[:len(batches)] == [1, 201, 401]
    assert max(len(b.split("\n")) for b in batch_code(code, 50, max_batch_size=60)[0]) == 60


def test_report_record():
    assert [f.description for f in CodeReportOutput.model_fields.values()] == [
        "Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
        "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]
    assert list(CodeReportOutput(**REPORT)) == list(REPORT.items())
    with pytest.raises(ValueError):
        CodeReportOutput(**{k: v for k, v in REPORT.items() if k != "efficiency"})


def state(line):
    return SimpleNamespace(line_no=line, metadata_json=lambda: {"line": line})


def looping_agent(support):
    script = support.Script(REPORT)
    return AbstractBaseCodeLoopingAgent(model=script.model), script


def test_batches_carry_their_lines_and_states(support):
    agent, script = looping_agent(support)
    code = "\n".join(f"x{i} = {i}" for i in range(1, 81))
    scan = SimpleNamespace(values=[state(0), state(50), state(51), state(81)])
    result = agent.query(code, scan)
    assert result.output == CodeReportOutput(**REPORT)
    first, second = (messages[0].parts[-1].content for messages, _ in script.requests)
    assert first == ("\n            Current Report: None\n\n            Batch Line Numbers: 1 to 50"
                     "\n\n            Code Snippet:\n            " + "\n".join(code.split("\n")[:50])
                     + "\n\n            Scan Results Metadata:\n            [{'line': 50}]\n            ")
    assert "Batch Line Numbers: 51 to 80" in second and "[{'line': 51}]" in second
    assert "Current Report: AgentRunResult(" in second and "summary='summary'" in second
    system = script.requests[0][0][0].parts[0].content
    assert system == get_prompt("assessment_system_prompt")


def test_async_query_awaits_inside_the_running_loop(support):
    agent, script = looping_agent(support)

    async def inside():
        return await agent.query_async("a = 1\n", SimpleNamespace(values=[]))

    assert asyncio.run(inside()).output.summary == "summary"
    assert len(script.requests) == 1
    with pytest.raises(RuntimeError, match="^query cannot be called from an async context"):
        asyncio.run(_blocking_inside(agent))


async def _blocking_inside(agent):
    agent.query("a = 1", SimpleNamespace(values=[]))


def test_empty_custom_prompt_is_used(support):
    agent = AbstractBaseCodeLoopingAgent(model=TestModel(custom_output_args=REPORT), custom_system_prompt="")
    assert agent.agent._system_prompts == ("",) and agent.max_query_retries == 1
