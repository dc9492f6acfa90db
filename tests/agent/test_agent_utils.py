import asyncio
import logging
import re
from types import SimpleNamespace

import pytest
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel

from vemo_ostrel.agent import agent_utils
from vemo_ostrel.agent.agent_utils import (
    _get_codefix_region_for_state,
    _prepare_code_fix_agent_queries,
    apply_reconciled_fixes,
    run_agent_code_fix,
    run_agent_code_fix_reconciliations,
)
from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent, CodeFixOutput, SingleCodeFix
from vemo_ostrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    ReconciledSingleCodeFix,
)
from vemo_ostrel.engine.utils.code_utils import CodeFixRegion


def node(lineno=3, col=4, end_lineno=5, end_col=18, text="x = f(\n    1)"):
    return SimpleNamespace(lineno=lineno, col_offset=col, end_lineno=end_lineno, end_col_offset=end_col,
                           as_string=lambda: text)


@pytest.mark.parametrize("line_no, the_node, expected", [
    (3, node(), CodeFixRegion(code="x = f(\n    1)", start_line=3, start_column=4, end_line=5, end_column=18)),
    # the start is the statement's own first line, not the line the value was recorded at, so the
    # region never cuts a statement in half
    (4, node(), CodeFixRegion(code="x = f(\n    1)", start_line=3, start_column=4, end_line=5, end_column=18)),
])
def test_region_comes_from_the_node(line_no, the_node, expected):
    state = SimpleNamespace(node=the_node, line_no=line_no, names={"df"})
    assert _get_codefix_region_for_state(state) == expected


@pytest.mark.parametrize("the_node, message", [
    (None, "Unable to get CodeFixRegion for {'df'}"),
    (node(col=None), "Unable to get CodeFixRegion for {'df'}: its statement has no complete source position"),
    (node(end_lineno=None), "Unable to get CodeFixRegion for {'df'}: its statement"),
    (node(end_col=None), "Unable to get CodeFixRegion for {'df'}: its statement"),
    (node(lineno=None), "Unable to get CodeFixRegion for {'df'}: its statement"),
])
def test_region_without_positions_is_refused(the_node, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        _get_codefix_region_for_state(SimpleNamespace(node=the_node, line_no=3, names={"df"}))


def test_region_of_a_scanned_statement(scanned, support):
    scan_result, source = scanned
    region = _get_codefix_region_for_state(support.state_named(scan_result, "wide"))
    assert (region.start_line, region.start_column, region.end_line, region.end_column) == (6, 4, 7, 30)
    assert region.code == "wide = clean.assign(age2=clean['age'] * 2)"


# --- code-fix runs against a scripted model ---

def fixer(*fixes_per_request):
    """A model that answers each request with fixes for the dataset ids of its code snippets.

    Each entry maps a variable name to the fix text (or raises the given error); ids are read
    from the snippets the agent sent, so a fix always targets the query's own datasets.
    """
    answers = list(fixes_per_request)
    seen = []

    def respond(messages, info):
        instructions = messages[-1].instructions or messages[0].instructions
        snippets = instructions[instructions.index("<code_snippets>"):]
        ids = [int(i) for i in re.findall(r"<dataset_id>(\d+)</dataset_id>", snippets)]
        codes = re.findall(r"<code>(.*?)</code>", snippets, re.S)
        seen.append(ids)
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        if isinstance(answer, Exception):
            raise answer
        code_fixes = [{"object_id": i, "code_fix": answer(code), "code_fix_description": f"fix {n}"}
                      for n, (i, code) in enumerate(zip(ids, codes))]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": code_fixes})])

    return FunctionModel(respond, model_name="fixer"), seen


def scripted_fix_agent(support, model):
    class Agent(AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            return model

        def get_default_model_name(self):
            return "fixer"

    return Agent(api_key="fake-key")


def issues_on(scan_result, support, *names):
    """Issues map: one failed test per variable name, its root cause at that variable's state."""
    issues = {}
    for name in names:
        state = support.state_named(scan_result, name)
        test = support.make_test(name=f"nulls_{name}", dataset=state.object_id)
        result = support.failed_result(test)
        issues[result] = (state, support.rca_for(scan_result, (state, result)))
    return issues


def test_fixes_are_grouped_by_dataset_with_their_origin(scanned, support):
    scan_result, source = scanned
    model, seen = fixer(lambda code: code.replace("dropna()", "fillna(0)") if "dropna" in code
                        else code.replace("* 2", "* 3"))
    issues = issues_on(scan_result, support, "clean", "wide")
    fixes = asyncio.run(run_agent_code_fix(scan_result, source, issues, agent=scripted_fix_agent(support, model)))
    clean, wide = support.state_named(scan_result, "clean"), support.state_named(scan_result, "wide")
    assert list(fixes) == [clean.object_id, wide.object_id]
    assert sorted(seen) == sorted([[clean.object_id], [wide.object_id]])
    [clean_fix] = fixes[clean.object_id]
    assert clean_fix.code_fix == "clean = df.fillna(0)"
    (test_result, (state, _)), _ = list(issues.items())
    assert clean_fix.originating_state is state and clean_fix.originating_test is test_result.test


def test_syntax_errors_go_back_as_retries(scanned, support):
    scan_result, source = scanned
    model, seen = fixer(lambda code: "clean = df.dropna(", lambda code: "clean = df.fillna(0)")
    fixes = asyncio.run(run_agent_code_fix(scan_result, source, issues_on(scan_result, support, "clean"),
                                           agent=scripted_fix_agent(support, model)))
    assert [f.code_fix for fs in fixes.values() for f in fs] == ["clean = df.fillna(0)"]
    assert len(seen) == 2


class FakeFixAgent:
    """Answers each query from a list, in the order the queries were started; errors are raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.contexts = []

    async def query_async(self, prompt, code_context):
        answer = self.answers[len(self.contexts)]
        self.contexts.append(code_context)
        await asyncio.sleep(0)
        if isinstance(answer, Exception):
            raise answer
        return SimpleNamespace(output=CodeFixOutput(code_fixes=[
            SingleCodeFix(object_id=object_id, code_fix=text, code_fix_description=description)
            for object_id, text, description in answer(code_context)]))


def test_failed_queries_are_logged_and_counted(scanned, support, caplog):
    scan_result, source = scanned
    clean = support.state_named(scan_result, "clean")
    agent = FakeFixAgent(RuntimeError("quota"), lambda ctx: [(clean.object_id, "A", "d1"), (clean.object_id, "B", "d2"),
                                                             (clean.object_id, "A", "d3")])
    issues = issues_on(scan_result, support, "wide", "clean")
    with caplog.at_level(logging.ERROR, logger="vemo_ostrel.agent.agent_utils"):
        fixes = asyncio.run(run_agent_code_fix(scan_result, source, issues, agent=agent))
    assert [r.getMessage() for r in caplog.records] == ["Agent query failed: quota"]
    # identical texts of one dataset collapse: the last record of a text, at the first one's place
    assert [(f.code_fix, f.code_fix_description) for f in fixes[clean.object_id]] == [("A", "d3"), ("B", "d2")]
    second_test = list(issues)[1].test
    assert all(f.originating_test is second_test for f in fixes[clean.object_id])


def test_every_query_failing_raises_the_first_tasks_error(scanned, support, caplog):
    scan_result, source = scanned
    agent = FakeFixAgent(KeyError("first"), ValueError("second"))
    with caplog.at_level(logging.ERROR, logger="vemo_ostrel.agent.agent_utils"), pytest.raises(KeyError):
        asyncio.run(run_agent_code_fix(scan_result, source, issues_on(scan_result, support, "clean", "wide"),
                                       agent=agent))
    assert len(caplog.records) == 2


def test_a_fix_for_a_dataset_outside_the_query_is_never_kept(scanned, support):
    """An agent that skips the id check cannot place a fix under another dataset's id."""
    scan_result, source = scanned
    wide = support.state_named(scan_result, "wide")
    agent = FakeFixAgent(lambda ctx: [(wide.object_id, "wide = 1", "d"), (next(iter(ctx.code_fix_regions)),
                                                                         "clean = 1", "d")])
    fixes = asyncio.run(run_agent_code_fix(scan_result, source, issues_on(scan_result, support, "clean"),
                                           agent=agent))
    assert list(fixes) == [support.state_named(scan_result, "clean").object_id]


@pytest.mark.parametrize("names", [(), ("df_without_node",)])
def test_no_query_gives_an_empty_map(scanned, support, names):
    scan_result, source = scanned
    issues = {}
    if names:
        state = support.state_named(scan_result, "df").model_copy(update={"node": None})
        test = support.make_test(dataset=state.object_id)
        result = support.failed_result(test)
        empty_store = SimpleNamespace(imports="", get_state_by_object_id=lambda object_id: state)
        issues[result] = (state, support.rca_for(scan_result, (support.state_named(scan_result, "df"), result)))
        scan_result = empty_store
    agent = FakeFixAgent()
    assert asyncio.run(run_agent_code_fix(scan_result, source, issues, agent=agent)) == {}
    assert agent.contexts == []


def test_preparation_keys_everything_by_dataset(scanned, support):
    scan_result, source = scanned
    clean, wide = support.state_named(scan_result, "clean"), support.state_named(scan_result, "wide")
    test = support.make_test(dataset=clean.object_id)
    first, later = support.failed_result(test, feature="age"), support.failed_result(test, feature="city")
    rca = support.rca_for(scan_result, (clean, first), (wide, first), (clean, later))
    agent = FakeFixAgent(lambda ctx: [])

    async def prepare():
        tasks = _prepare_code_fix_agent_queries(agent=agent, source_code=source, scan_results=scan_result,
                                                rca_results_list=[rca, support.rca_for(scan_result)])
        await asyncio.gather(*tasks)
        return tasks

    assert len(asyncio.run(prepare())) == 1
    [ctx] = agent.contexts
    assert list(ctx.code_fix_regions) == list(ctx.test_result_metadata) == list(ctx.dataset_metadata) \
        == [clean.object_id, wide.object_id]
    # the later context of one dataset wins, at the first one's place
    assert ctx.test_result_metadata[clean.object_id]["results_summary"]["features"] == [["city"]]


def test_no_agent_available(monkeypatch, scanned):
    monkeypatch.delenv("VEMO_LLM_ENABLED", raising=False)
    with pytest.raises(ValueError, match="^Unable to get agent instance and none has been provided.$"):
        asyncio.run(run_agent_code_fix(scanned[0], "", {}))
    with pytest.raises(ValueError, match="^Unable to create reconciliation agent and none and been provided.$"):
        asyncio.run(run_agent_code_fix_reconciliations(scanned[0], "", {}))


# --- reconciliation runs and applying ---

class FakeReconciler:
    def __init__(self, answer):
        self.answer = answer
        self.contexts = []
        self.cancelled = []

    async def run(self, code_context):
        self.contexts.append(code_context)
        try:
            return SimpleNamespace(output=await self.answer(code_context))
        except asyncio.CancelledError:
            self.cancelled.append(code_context)
            raise


def fix(object_id, text, description="d"):
    return SingleCodeFix(object_id=object_id, code_fix=text, code_fix_description=description)


def merged(object_id, text):
    return ReconciledSingleCodeFix(object_id=object_id, code_fix=text, code_fix_description="m",
                                   reconciliation_description="r")


def test_lone_fixes_pass_several_are_merged(scanned, support):
    scan_result, source = scanned
    df, clean, wide = (support.state_named(scan_result, n).object_id for n in ("df", "clean", "wide"))

    async def answer(ctx):
        if ctx.single_code_fixes[0].code_fix == "fail":
            raise RuntimeError("no valid code")
        return merged(ctx.single_code_fixes[0].object_id, "merged")

    agent = FakeReconciler(answer)
    result = asyncio.run(run_agent_code_fix_reconciliations(scan_result, source, {
        wide: [fix(wide, "a"), fix(wide, "b")], df: [fix(df, "df = 1", "one")],
        clean: [fix(clean, "fail"), fix(clean, "x")], 12345: [fix(12345, "p"), fix(12345, "q")]}, agent=agent))
    assert list(result) == [df, wide]
    assert result[df].reconciliation_description == "None needed for single fix"
    assert (result[df].code_fix, result[df].code_fix_description) == ("df = 1", "one")
    assert result[wide].code_fix == "merged"
    [first, _] = agent.contexts
    assert first.code_fix_region == _get_codefix_region_for_state(support.state_named(scan_result, "wide"))
    assert first.dataset_metadata["variable_names"] == ["wide"]


def test_a_merged_fix_answering_for_another_dataset_is_dropped(scanned, support):
    scan_result, source = scanned
    df, wide = (support.state_named(scan_result, n).object_id for n in ("df", "wide"))

    async def answer(ctx):
        return merged(df, "df = 'overwritten'")

    result = asyncio.run(run_agent_code_fix_reconciliations(scan_result, source, {
        df: [fix(df, "df = 1")], wide: [fix(wide, "a"), fix(wide, "b")]}, agent=FakeReconciler(answer)))
    assert list(result) == [df] and result[df].code_fix == "df = 1"


@pytest.mark.parametrize("missing_id, message", [
    ("clean", "No code fixes found for {'clean'}"),
    (42, "Unknown dataset with id 42."),
])
def test_an_empty_fix_list_stops_the_runs_already_started(scanned, support, missing_id, message):
    scan_result, source = scanned
    wide = support.state_named(scan_result, "wide").object_id
    if isinstance(missing_id, str):
        missing_id = support.state_named(scan_result, missing_id).object_id

    async def never(ctx):
        await asyncio.Event().wait()

    agent = FakeReconciler(never)

    async def run():
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            await run_agent_code_fix_reconciliations(scan_result, source, {
                wide: [fix(wide, "a"), fix(wide, "b")], missing_id: []}, agent=agent)
        return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    # nothing is left pending on the loop, and the run that was started never reached the model
    assert asyncio.run(run()) == []
    assert agent.contexts == agent.cancelled


def test_apply(scanned, support):
    scan_result, source = scanned
    clean, wide = (support.state_named(scan_result, n).object_id for n in ("clean", "wide"))
    assert apply_reconciled_fixes(src_code=source, scan_results=scan_result, reconciled_code_fixes={}) == source
    fixed = apply_reconciled_fixes(source, scan_result, {wide: merged(wide, "wide = clean.assign(\n    age2=0)"),
                                                         clean: merged(clean, "clean = df.fillna(0)")})
    assert fixed == source.replace("clean = df.dropna()", "clean = df.fillna(0)").replace(
        'wide = clean.assign(\n        age2=clean["age"] * 2)', "wide = clean.assign(\n        age2=0)")
    with pytest.raises(ValueError, match="^code_fix_list and code_fix_regions must have same length$"):
        apply_reconciled_fixes(source, scan_result, {42: merged(42, "x = 1")})


def test_flow_fixes_a_copy_never_the_users_file(scanned, support, tmp_path):
    """Root-cause results to fixed source text: the script on disk is never written."""
    scan_result, source = scanned
    script = tmp_path / "pipeline.py"
    script.write_text(source)
    before = script.stat().st_mtime_ns
    model, _ = fixer(lambda code: code.replace("dropna()", "fillna(0)") if "dropna" in code else code)
    issues = issues_on(scan_result, support, "clean", "clean")
    fixes = asyncio.run(run_agent_code_fix(scan_result, script.read_text(), issues,
                                           agent=scripted_fix_agent(support, model)))

    class Reconciler(support.scripted_agent_class(AbstractCodeFixReconciliationAgent)):
        pass

    clean = support.state_named(scan_result, "clean").object_id
    assert [f.code_fix for f in fixes[clean]] == ["clean = df.fillna(0)"]
    fixes[clean].append(fixes[clean][0].model_copy(update={"code_fix": "clean = df.fillna(1)"}))
    reconciler = Reconciler(support.Script({"object_id": clean, "code_fix": "clean = df.fillna(0)",
                                            "code_fix_description": "fill", "reconciliation_description": "same"}))
    reconciled = asyncio.run(run_agent_code_fix_reconciliations(
        scan_results=scan_result, source_code=source, code_fixes_by_state=fixes, agent=reconciler))
    fixed = apply_reconciled_fixes(src_code=source, scan_results=scan_result, reconciled_code_fixes=reconciled)
    assert fixed == source.replace("df.dropna()", "df.fillna(0)")
    assert script.read_text() == source and script.stat().st_mtime_ns == before
    assert not hasattr(agent_utils, "open")


# --- states recorded in another file of the user's project ---

HELPER = "import pandas as pd\n\nKEPT = []\n" + "\n" * 30 + '''
def load(frame):
    tmp = frame.dropna()
    KEPT.append(tmp)
    return tmp.assign(flag=1)
'''


@pytest.fixture(scope="module")
def with_helper():
    """(scan result, source) of a script whose frames pass through a helper module of its project;
    the helper's statements lie on lines past the script's end."""
    import shutil
    import sys
    import uuid
    from pathlib import Path

    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    from tests.engine.daemons.service_client import user_workspace

    folder = user_workspace()
    module = f"helper_{uuid.uuid4().hex}"
    (folder / f"{module}.py").write_text(HELPER)
    source = (f"import pandas as pd\nimport {module} as helper\n\n"
              "df = pd.DataFrame({'age': [20.0, None, 40.0]})\nloaded = helper.load(df)\n"
              "wide = loaded.assign(age2=loaded['age'] * 2)\n")
    sys.path.insert(0, str(folder))
    try:
        result = DebuggerCodeScanner().scan_code(source, {"__file__": str(folder / "main.py")})
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop(module, None)
        shutil.rmtree(folder, ignore_errors=True)
    assert result.scan_errors is None
    return result, source


def test_a_state_of_another_file_gets_no_region_and_no_query(with_helper, support):
    scan_result, source = with_helper
    tmp, wide = support.state_named(scan_result, "tmp"), support.state_named(scan_result, "wide")
    assert tmp.node.lineno > len(source.splitlines())  # still captured, with the helper's own lines
    agent = FakeFixAgent(lambda ctx: [(object_id, "fixed = 1", "d") for object_id in ctx.code_fix_regions])
    issues = issues_on(scan_result, support, "tmp", "wide")
    fixes = asyncio.run(run_agent_code_fix(scan_result, source, issues, agent=agent))
    assert [list(ctx.code_fix_regions) for ctx in agent.contexts] == [[wide.object_id]]
    assert list(fixes) == [wide.object_id]
    # a fix that names the helper's dataset is never spliced into the script
    fixed = apply_reconciled_fixes(source, scan_result, {tmp.object_id: merged(tmp.object_id, "tmp = 0"),
                                                         wide.object_id: merged(wide.object_id, "wide = 0")})
    assert fixed == source.replace("wide = loaded.assign(age2=loaded['age'] * 2)", "wide = 0")
    reconciler = FakeReconciler(lambda ctx: pytest.fail("no merge for a dataset of another file"))
    reconciled = asyncio.run(run_agent_code_fix_reconciliations(
        scan_result, source, {tmp.object_id: [fix(tmp.object_id, "a"), fix(tmp.object_id, "b")]}, agent=reconciler))
    assert reconciled == {} and reconciler.contexts == []


def test_the_service_prepares_no_region_from_another_file(with_helper, support):
    from vemo_ostrel.engine.daemons.request_handlers.handlers import _code_fix_inputs

    scan_result, _ = with_helper
    tmp, wide = support.state_named(scan_result, "tmp"), support.state_named(scan_result, "wide")
    result = support.failed_result(support.make_test(dataset=wide.object_id))
    regions, tests, datasets = _code_fix_inputs(support.rca_for(scan_result, (tmp, result), (wide, result)),
                                                scan_result)
    assert list(regions) == list(tests) == list(datasets) == [wide.object_id]


def test_a_refused_region_passes_over_that_dataset_only(scanned, support, caplog):
    import copy

    scan_result, source = scanned
    clean, wide = support.state_named(scan_result, "clean"), support.state_named(scan_result, "wide")
    positionless = copy.copy(clean.node)
    positionless.col_offset = None
    broken = clean.model_copy(update={"node": positionless})
    store = SimpleNamespace(
        imports=scan_result.imports, script_module=scan_result.script_module,
        get_state_by_object_id=lambda object_id: broken if object_id == clean.object_id
        else scan_result.get_state_by_object_id(object_id))
    agent = FakeFixAgent(lambda ctx: [(object_id, "fixed = 1", "d") for object_id in ctx.code_fix_regions])
    issues = issues_on(scan_result, support, "clean", "wide")
    with caplog.at_level(logging.WARNING, logger="vemo_ostrel.agent.agent_utils"):
        fixes = asyncio.run(run_agent_code_fix(store, source, issues, agent=agent))
    assert list(fixes) == [wide.object_id]
    assert "no complete source position" in caplog.text
