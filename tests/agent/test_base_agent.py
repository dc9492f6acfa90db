import asyncio

import pytest
from pydantic_ai import ModelRetry

from vemo_ostrel.agent.base_agent import AbstractCodeFixAgent, CodeFixOutput, FullCodeContext, InvalidPythonCodeError
from vemo_ostrel.agent.prompts import PydanticPrompt

SOURCE = "import pandas as pd\nif True:\n    df = load()\nprint(df)\n"


def context(**metadata):
    return FullCodeContext(original_code=SOURCE, start_line=3, start_column=4, end_line=3, end_column=15,
                           test_result_metadata=metadata.get("test", {}), dataset_metadata=metadata.get("data", {}))


def test_query_retries_then_returns_the_region_fix(support):
    script = support.Script({"fixed_code": "df = (", "fix_description": "d"},
                            {"fixed_code": "df = load().fillna(0)", "fix_description": "fill"})
    agent = support.scripted_agent_class(AbstractCodeFixAgent)(script)
    result = agent.query(PydanticPrompt(), context(test={"test_name": "t", "dataset_object_id": "7"}))
    assert result.output.fixed_code == "df = load().fillna(0)"
    assert script.retry_messages()[0] == ("Syntax error on line 1: '(' was never closed. "
                                          "Please fix the Python syntax and try again.")
    instructions = script.instructions()
    assert "The test **t** was executed.\n" in instructions
    assert "The test was run on the dataset with ID **7**." in instructions
    assert "The dataset with ID **None** (object ID None) was used in this analysis." in instructions


def test_whole_source_errors_and_giving_up(support):
    ctx = type("Ctx", (), {"deps": FullCodeContext(SOURCE, 4, 6, 4, 8, {}, {})})()
    with pytest.raises(ModelRetry, match=r"^The code fix led to errors in the code: <code string>:4"):
        asyncio.run(AbstractCodeFixAgent.validate_output(ctx, CodeFixOutput(fixed_code="a\nb", fix_description="")))
    agent = support.scripted_agent_class(AbstractCodeFixAgent)(
        support.Script({"fixed_code": "  x", "fix_description": "d"}), max_query_retries=1)
    with pytest.raises(InvalidPythonCodeError, match="after multiple attempts.$"):
        agent.query(PydanticPrompt(), context())
