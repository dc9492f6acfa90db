import asyncio
from types import SimpleNamespace

import pytest
from pydantic_ai import ModelRetry

from vemo_ostrel.agent.code_fix_base_agent import (
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
    InvalidPythonCodeError,
)
from vemo_ostrel.agent.prompts import PydanticPrompt, get_prompt
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion


def RunCtx(deps):  # noqa: N802 - stands in for the library's run context
    return SimpleNamespace(deps=deps)


SOURCE = "import pandas as pd\ndf = load()\nif True:\n    out = df.dropna()\nprint(out)\n"
REGIONS = {
    7: CodeFixRegion(code="df = load()", start_line=2, start_column=0, end_line=2, end_column=11),
    3: CodeFixRegion(code="out = df.dropna()", start_line=4, start_column=4, end_line=4, end_column=21),
}


def context(regions=REGIONS, tests=None, datasets=None):
    return FullCodeContext(original_code=SOURCE, code_fix_regions=dict(regions), test_result_metadata=tests or {},
                           dataset_metadata=datasets or {}, code_scan_results=None)


def fixes(**by_id):
    return {"code_fixes": [{"object_id": int(k[1:]), "code_fix": v, "code_fix_description": "d"}
                           for k, v in by_id.items()]}


@pytest.fixture
def agent_class(support):
    return support.scripted_agent_class(AbstractCodeFixAgent)


def test_constructor_defaults_and_registrations(agent_class, support):
    script = support.Script(fixes(i7="df = load().fillna(0)", i3="out = df"))
    agent = agent_class(script, model_name="")
    [(key, name, settings)] = agent.model_calls
    assert (key, name, settings) == ("fake-key", "scripted-default", {"temperature": 0.0})
    assert agent.agent._max_output_retries == 2
    agent.query(PydanticPrompt(imports="import pandas as pd"), context())
    system, *_ = script.requests[0][0][0].parts
    assert system.content == get_prompt("system_prompt")
    instructions = script.instructions()
    # test summary, dataset summary, then the snippets, in registration order
    assert instructions.index("<dataset_test_metadata>") < instructions.index("<dataset_metadata>") \
        < instructions.index("<code_snippets>")
    # snippets follow the regions' insertion order, 7 before 3
    assert instructions.index("df = load()") < instructions.index("out = df.dropna()")


def test_arguments_pass_unchanged(agent_class, support):
    agent = agent_class(support.Script({}), model_name="m", system_prompt="be brief", max_query_retries=0,
                        temperature=-0.5)
    assert agent.model_calls[0][1:] == ("m", {"temperature": -0.5})
    assert agent.agent._max_output_retries == 0


INNER = {5: CodeFixRegion(code="out", start_line=5, start_column=6, end_line=5, end_column=9)}


@pytest.mark.parametrize("output, retry_start, regions", [
    # each fix must parse on its own; the first failing one is reported, by its own line
    (fixes(i7="df = (", i3="out = ]"), "Syntax error on line 1: '(' was never closed", REGIONS),
    (fixes(i7="  df = load()", i3="out = df"), "Syntax error on line 1: unexpected indent", REGIONS),
    (fixes(i7="df = load()\nx = (", i3="out = df"), "Syntax error on line 2:", REGIONS),
    # ids that differ from the regions' ids are the model's mistake: another try, never a crash
    (fixes(i7="df = load()"), "The code fixes must have exactly the dataset ids [3, 7]", REGIONS),
    (fixes(i7="df = load()", i3="out = df", i9="x = 1"), "The code fixes must have exactly the dataset ids",
     REGIONS),
    ({"code_fixes": []}, "The code fixes must have exactly the dataset ids", REGIONS),
    # parses alone, breaks the whole script once in place: print(x\ny)
    (fixes(i5="x\ny"), "The code fix(es) led to errors in the code: <code string>:5", INNER),
])
def test_validate_output_sends_faults_back_as_retries(output, retry_start, regions):
    with pytest.raises(ModelRetry) as caught:
        asyncio.run(AbstractCodeFixAgent.validate_output(RunCtx(context(regions)), CodeFixOutput(**output)))
    assert caught.value.message.startswith(retry_start), caught.value.message


@pytest.mark.parametrize("output, regions", [
    (fixes(i7="df = load().fillna(0)", i3="out = df.fillna(0)"), REGIONS),
    # lint findings alone (an unused import, an undefined name) are accepted
    (fixes(i7="import os\ndf = load()", i3="out = undefined_name"), REGIONS),
    # the later of two fixes with one id is the one that counts
    # the later of two fixes with one id is the one applied: alone, the first would break print(...)
    ({"code_fixes": fixes(i5="x\ny")["code_fixes"] + fixes(i5="x")["code_fixes"]}, INNER),
    ({"code_fixes": []}, {}),
])
def test_validate_output_returns_the_very_output(output, regions):
    record = CodeFixOutput(**output)
    assert asyncio.run(AbstractCodeFixAgent.validate_output(RunCtx(context(regions)), record)) is record


def test_query_retries_until_the_fix_is_valid(agent_class, support):
    script = support.Script(fixes(i7="df = (", i3="out = df"), fixes(i7="df = load()"),
                            fixes(i7="df = load().fillna(0)", i3="out = df.fillna(0)"))
    agent = agent_class(script)
    result = asyncio.run(agent.query_async(PydanticPrompt(), context()))
    assert [f.object_id for f in result.output.code_fixes] == [7, 3]
    retries = script.retry_messages()
    assert retries[0].startswith("Syntax error on line 1:") and "dataset ids [3, 7]" in retries[1]


def test_checker_errors_of_the_whole_source_go_back_as_retries(agent_class, support):
    script = support.Script(fixes(i5="x\ny"), fixes(i5="out2"))
    agent = agent_class(script)
    result = agent.query(PydanticPrompt(), context(INNER))
    assert result.output.code_fixes[0].code_fix == "out2"
    [retry] = script.retry_messages()
    assert retry.startswith("The code fix(es) led to errors in the code: <code string>:5:")
    assert retry.endswith(".Please fix the Python syntax and try again.")


def test_exhausted_retries_become_invalid_python_code_error(agent_class, support):
    agent = agent_class(support.Script(fixes(i7="df = (", i3="out = df")), max_query_retries=1)
    with pytest.raises(InvalidPythonCodeError, match="^Agent failed to produce valid Python code after "
                       "multiple attempts.$") as caught:
        agent.query(PydanticPrompt(), context())
    assert type(caught.value.__cause__).__name__ == "UnexpectedModelBehavior"


def test_other_errors_pass_through(agent_class, support):
    agent = agent_class(support.Script(ConnectionError("down")))
    with pytest.raises(ConnectionError, match="down"):
        asyncio.run(agent.query_async(PydanticPrompt(), context()))


def test_region_out_of_bounds_ends_the_query(agent_class, support):
    regions = {7: CodeFixRegion(code="x", start_line=40, start_column=0, end_line=40, end_column=1)}
    agent = agent_class(support.Script(fixes(i7="x = 1")))
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 40-40"):
        agent.query(PydanticPrompt(), context(regions))


def test_snippets_without_regions(agent_class, support):
    agent = agent_class(support.Script({}))
    assert agent.dataset_code_snippets(RunCtx(context({}))) == (
        "The following are the code snippets identified as being the root cause of issues:\n"
        "<code_snippets></code_snippets>")
