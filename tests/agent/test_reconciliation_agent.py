import asyncio
from types import SimpleNamespace
import logging
import math

import pytest
from pydantic_ai import ModelRetry, format_as_xml

from vemo_ostrel.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix
from vemo_ostrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion


def RunCtx(deps):  # noqa: N802 - stands in for the library's run context
    return SimpleNamespace(deps=deps)


SOURCE = "import pandas as pd\nif True:\n    df = load()\nprint(df)\n"
REGION = CodeFixRegion(code="df = load()", start_line=3, start_column=4, end_line=3, end_column=15)


class Scan:
    def __init__(self, imports):
        self.imports = imports


def context(metadata=None, imports="import pandas as pd"):
    fixes = [SingleCodeFix(object_id=7, code_fix="df = load().fillna(0)", code_fix_description="fill"),
             SingleCodeFix(object_id=7, code_fix="df = load().dropna()", code_fix_description="drop")]
    return CodeReconciliationContext(original_code=SOURCE, code_fix_region=REGION, single_code_fixes=fixes,
                                     dataset_metadata=metadata or {}, code_scan_results=Scan(imports))


def answer(code="df = load().fillna(0)", object_id=7):
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "d",
            "reconciliation_description": "r"}


@pytest.fixture
def agent_class(support):
    return support.scripted_agent_class(AbstractCodeFixReconciliationAgent)


@pytest.mark.parametrize("temperature, retries, used, debug", [
    (-0.5, 2, (0.0, 2), ["Cannot have negative model `temperature` values. Setting to 0.0."]),
    (0.7, 0, (0.7, 1), ["Cannot have less than 1 query retries. Setting to 1."]),
    (0.0, -3, (0.0, 1), ["Cannot have less than 1 query retries. Setting to 1."]),
    (0.0, 1, (0.0, 1), []),
])
def test_constructor_corrections(agent_class, support, caplog, temperature, retries, used, debug):
    with caplog.at_level(logging.DEBUG, logger="Code Reconciliation Agent"):
        agent = agent_class(support.Script({}), temperature=temperature, max_query_retries=retries)
    assert (agent.model_calls[0][2]["temperature"], agent.agent._max_output_retries) == used
    assert [r.getMessage() for r in caplog.records] == debug


def test_empty_system_prompt_is_used_but_the_prompt_file_still_loads(agent_class, support):
    script = support.Script(answer())
    agent = agent_class(script, system_prompt="")
    agent.run_sync(context())
    assert all(part.part_kind != "system-prompt" or part.content == "" for part in script.requests[0][0][0].parts)
    with pytest.raises(FileNotFoundError):
        agent_class(support.Script({}), system_prompt="x", prompt_template_filename="missing.yml")


@pytest.mark.parametrize("imports, expected", [
    ("import pandas as pd", "These are the packages imported in my script: import pandas as pd"),
    ("", "This script imports no packages."),
    ([], "This script imports no packages."),
])
def test_user_prompt_names_the_imports(agent_class, support, imports, expected):
    script = support.Script(answer())
    agent = agent_class(script)
    result = asyncio.run(agent.run(code_context=context(imports=imports)))
    assert result.output.code_fix == "df = load().fillna(0)"
    user_prompt = script.requests[0][0][0].parts[-1].content
    assert expected in user_prompt and "&lt;" not in user_prompt
    instructions = script.instructions()
    assert instructions.startswith("The following are the proposed individual code fixes: \n"
                                   + format_as_xml([{"code": "df = load().fillna(0)", "description": "fill"},
                                                    {"code": "df = load().dropna()", "description": "drop"}],
                                                   root_tag="Code Fixes", item_tag="Code Fix"))


@pytest.mark.parametrize("output, message", [
    # written with the region's own indentation, it does not parse alone
    (answer("    df = load()"), "Syntax error on line 1: unexpected indent."),
    (answer("df = load(\n"), "Syntax error on line 1: '(' was never closed."),
    # a parse error without a line number
    (answer("df = load()\0"), "Syntax error on line unknown: source code string cannot contain null bytes."),
    # an id that is not the dataset's would store the fix under another dataset
    (answer(object_id=9), "The object_id must be the dataset id of the proposed fixes, 7; got 9."),
    (answer("if x:\n    pass\n  y = 2"), "Syntax error on line 3:"),
])
def test_validate_output_retries(output, message):
    with pytest.raises(ModelRetry) as caught:
        asyncio.run(AbstractCodeFixReconciliationAgent.validate_output(RunCtx(context()),
                                                                        ReconciledSingleCodeFix(**output)))
    assert caught.value.message.startswith(message), caught.value.message


def test_validate_output_checks_the_whole_source():
    region = CodeFixRegion(code="df", start_line=4, start_column=6, end_line=4, end_column=8)
    ctx = context()
    ctx.code_fix_region = region
    with pytest.raises(ModelRetry) as caught:
        asyncio.run(AbstractCodeFixReconciliationAgent.validate_output(RunCtx(ctx), ReconciledSingleCodeFix(
            **answer("a\nb"))))
    assert caught.value.message.startswith("The code fix(es) led to errors in the code: <code string>:4")
    assert caught.value.message.endswith(". Please fix the Python syntax and try again.")
    accepted = ReconciledSingleCodeFix(**answer("import os\ndf = undefined()"))
    assert asyncio.run(AbstractCodeFixReconciliationAgent.validate_output(RunCtx(context()), accepted)) is accepted


def test_run_gives_up_with_invalid_python_code_error(agent_class, support):
    agent = agent_class(support.Script(answer("df = (")), max_query_retries=1)
    with pytest.raises(InvalidPythonCodeError, match="after multiple attempts.$") as caught:
        agent.run_sync(context())
    assert type(caught.value.__cause__).__name__ == "UnexpectedModelBehavior"


def test_run_sync_refuses_a_running_loop(agent_class, support):
    script = support.Script(answer())
    agent = agent_class(script)

    async def inside():
        agent.run_sync(context())

    with pytest.raises(RuntimeError, match="^Cannot use run_sync from within an async context$"):
        asyncio.run(inside())
    assert script.requests == []


def test_dataset_summary(agent_class, support):
    agent = agent_class(support.Script({}))
    metadata = {"id": "d1", "object_id": "101", "variable_names": ["a", "df"],
                "table": {"number_of_rows": 4, "number_of_columns": 2},
                "parent_function": {"function_name": "load"},
                "columns": {"age": {"dtype": "float64", "number_of_nulls": 0, "min": 0.0, "max": 5.0,
                                    "mean": 2.5, "std": math.nan},
                            "city": {"is_id_feature": True, "number_of_unique": 3,
                                     "category_counts": {f"c{i}": i for i in range(7)}},
                            "v": {"min": 1.0, "max": None, "mean": 1.0, "std": 1.0}}}
    text = "\n".join([
        "The dataset with ID **d1** (object ID 101) was used.", "It contains **4 rows** and **2 columns**.",
        "Associated variable names: a, df.", "Originates from function **load** (ID: N/A).",
        "\n### Column-by-column summary", "- **age** (dtype: `float64`):", "  - Missing values: 0",
        "  - Range: [0.0 to 5.0] | Mean: 2.500 | Std: nan", "- **city** (dtype: `unknown`):",
        "  - Identifier feature (unique per row).", "  - Unique values: 3",
        "  - Categories (7 total). Samples: c0: 0, c1: 1, c2: 2, c3: 3, c4: 4", "- **v** (dtype: `unknown`):"])
    assert agent.summarize_dataset_metadata(RunCtx(context(metadata))) == (
        "The following is the test metadata: \n<dataset_metadata>"
        + format_as_xml({"dataset_id": "101", "metadata": text}, root_tag="metadata") + "</dataset_metadata>")
    assert agent.summarize_dataset_metadata(RunCtx(context({"table": {"number_of_rows": 3}}))) == (
        "The following is the test metadata: \n<dataset_metadata>" + format_as_xml(
            {"dataset_id": "Unknown", "metadata": "The dataset with ID **Unknown** (object ID Unknown) was used."},
            root_tag="metadata") + "</dataset_metadata>")
