"""The "llm_chat" action: a chat about one scanned file, a menu of guided actions (test and fix the
pipeline, document, assess, free chat) and the markdown reports those actions publish."""

from __future__ import annotations

import os
import uuid
from collections import defaultdict
from dataclasses import dataclass
from enum import Enum
from pathlib import Path
from traceback import format_exception
from typing import Any, Callable, Dict, List, Optional, TypedDict

import dotenv
from pydantic import BaseModel, Field
from pydantic_ai import Agent, RunContext
from pydantic_ai.messages import ModelMessage, ModelRequest, ToolCallPart, UserPromptPart

from vemo_ostrel.engine.daemons.utils import (
    SOURCE_SUFFIXES,
    SendJsonProtocol,
    error_message,
    get_file_source,
    get_or_create_dotenv,
    publish_json,
)
from vemo_ostrel.engine.daemons.request_handlers.chat_handler_reports import (
    env,
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)
from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

__all__ = [
    "AgentDeps", "AgentResult", "ChatOption", "DocType", "ModelConfig", "SuggestedChange", "assess_quality",
    "base_agent", "env", "generate_documentation", "handle_run_llm_chat", "run_zar_plus", "summarize_code_fixes",
    "summarize_pipeline_tests", "summarize_rca_analysis", "summarize_reconciled_code_fixes",
]  # fmt: skip


class DocType(Enum):
    BUSINESS = 0
    TECHNICAL = 1


class AgentDeps(TypedDict):
    """Dependencies used by agent's tools"""

    scan_results: Optional[AbstractCodeScannerResult]
    filename: str
    doc_type: Optional[DocType]


# -- chat model --------------------------------------------------------------------------------

ENV_TO_NAMES = {
    "AGENT_API_KEY": "google-gla:gemini-2.5-pro",
    "GOOGLE_API_KEY": "google-gla:gemini-2.5-pro",
    "OPENAI_API_KEY": "openai:gpt-4",
    "ANTHROPIC_API_KEY": "anthropic:claude-sonnet-4-5",
}
_VENDORS = {"google-gla": "google", "openai": "openai", "anthropic": "anthropic"}


@dataclass
class ModelConfig:
    """Manages model configuration with hot-reloading from .env file"""

    dotenv_path: Optional[Path] = None
    dotenv_updated: float = 0
    model_name: Optional[str] = None
    key_variable: Optional[str] = None

    def get_model_name(self) -> Optional[str]:
        """Get the full model name, reloading if the config has changed on disk"""
        config_updated = False
        if self.dotenv_path is None:
            self.dotenv_path = Path(get_or_create_dotenv())
            config_updated = True
        modified_time = os.path.getmtime(self.dotenv_path)
        if modified_time > self.dotenv_updated:
            self.dotenv_updated = modified_time
            config_updated = True
        if config_updated:
            dotenv.load_dotenv(self.dotenv_path, override=True)
            self.model_name = self.key_variable = None
            for env_field, model_name in ENV_TO_NAMES.items():
                # an empty key is no key: the run would only fail at the provider
                if os.environ.get(env_field):
                    self.model_name, self.key_variable = model_name, env_field
                    break
        return self.model_name

    def get_model(self) -> Any:
        """The chat model built with the configured key, so chat and the agents use the same one."""
        from vemo_ostrel.agent._common import vendor_model

        model_name = self.get_model_name()
        if model_name is None:
            return None
        key = os.environ.get(self.key_variable or "", "")
        if not key:
            return None
        prefix, name = model_name.split(":", 1)
        return vendor_model(_VENDORS[prefix], key, name)


_model_config = ModelConfig()

# -- chat agent ----------------------------------------------------------------------------------


class SuggestedChange(BaseModel):
    description: str = Field(description="Description of the change")
    old_code: str = Field(description="Original line(s) of code. Code only.")
    new_code: str = Field(description="Proposed replacement code. Code only.")


class ChatOption(BaseModel):
    id: str = Field(description="String field used internally to uniquely id option")
    text: str = Field(description="Text presented to user as option")


class AgentResult(BaseModel):
    message: str = Field(description="Markdown message shown back to the user")
    suggested_changes: Optional[List[SuggestedChange]] = Field(
        default=None,
        description="Optional list of code changes to the file. These are\n"
        "suggestions only and there is currently no mechanism by which we can apply them yet",
    )
    options: Optional[List[ChatOption]] = Field(
        default=None, description="Optional list of possible responses for the user to take against your suggestion"
    )


INSTRUCTIONS = (
    "You are acting as a data scientist, assisting a user with their data script\n"
    "and or pipeline with a view to help them complete it or debug issues or check for code quality.\n"
    "\n"
    'Use the "options" field in the response to guide the user offering them next actions.\n'
)

base_agent: Agent = Agent(output_type=AgentResult, deps_type=AgentDeps, instructions=INSTRUCTIONS)

ZAR_PLUS_OPTION = {"id": "zar_plus", "text": "Test and fix my pipeline"}
ZAR_PLUS_CONFIRM = (
    "Testing and fixing the pipeline runs the user's script. Ask the user to confirm by picking the option "
    '"Test and fix my pipeline"; the flow has not run.'
)


@base_agent.tool(description="Assesses the quality of the user's code returning a markdown flavour report")
async def assess_quality_tool(ctx: RunContext[AgentDeps]) -> str:
    return await assess_quality(ctx.deps)


@base_agent.tool(description="Generate technical or business code documentation returning a markdown string")
async def generate_code_documentation_tool(ctx: RunContext[AgentDeps]) -> str:
    return await generate_documentation(ctx.deps)


@base_agent.tool(description="Get the source code of the user's script as a plain string")
def get_source_code(ctx: RunContext[AgentDeps]) -> str:
    return get_file_source(resolve_file(ctx.deps["filename"]))


@base_agent.tool(description="Analyse Python code and generate AI powered fixes")
async def zar_plus(ctx: RunContext[AgentDeps]) -> str:
    # The flow runs the user's script: never on the model's decision, only on the user's pick.
    return ZAR_PLUS_CONFIRM


# -- quality and documentation -------------------------------------------------------------------


def resolve_file(filename: str) -> str:
    """The chat file as an absolute path: relative to the workspace (the service's working
    directory), an existing regular .py or .ipynb file."""
    path = Path(filename)
    if path.suffix.lower() not in SOURCE_SUFFIXES:
        raise ValueError(f"Not a Python file or notebook: {filename}")
    path = path if path.is_absolute() else Path.cwd() / path
    if not path.is_file():
        raise FileNotFoundError(f"No such file: {filename}")
    return str(path.resolve())


async def assess_quality(deps: AgentDeps) -> str:
    """Assesses the quality of the user's code returning a markdown flavour report"""
    from vemo_ostrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
    from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider

    if not deps["scan_results"]:
        return "Scan file first!"
    agent = CodeAssessmentProvider.get_instance()
    if agent is None:
        return "Failed to init code assessment agent"
    source = get_file_source(resolve_file(deps["filename"]))
    result = await agent.query_async(source, deps["scan_results"])
    if not result:
        return "Agent looked at file but produced no response"
    body = ""
    for name, text in result.output:
        body += "## " + str(CodeReportOutput.model_fields[name].description) + "\n\n" + str(text) + "\n\n"
    return "# Code quality Report\n\n" + body


async def generate_documentation(deps: AgentDeps) -> str:
    """Generate Technical or Business documentation of the code as Markdown
    using the LLM DocumentationAgent"""
    from vemo_ostrel.agent.documentation_base_agent import DocumentationDeps
    from vemo_ostrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider

    agent = PydanticDocumentationAgentProvider.get_instance()
    if agent is None:
        return "Failed to init documentation agent"
    if not deps["scan_results"]:
        return "You need to scan the file first!"
    if deps["doc_type"] is None:
        return "Please specify documentation type: technical or business"
    doc_deps = DocumentationDeps(code=get_file_source(resolve_file(deps["filename"])),
                                 scan_results=deps["scan_results"])  # fmt: skip
    if deps["doc_type"] == DocType.TECHNICAL:
        result = await agent.technical_query_tool(deps=doc_deps)
    else:
        result = await agent.business_query_tool(deps=doc_deps)
    return result.documentation


NO_LLM_FIXES = ("Code fixes need an LLM: switch the LLM integration on and set a provider key in the settings, "
                "then run this again.")


def _import_vendor_sdks() -> None:
    """Load the vendor client libraries while the module search path is still the service's own, so
    that a user's file named like one of them (openai.py, ...) cannot stand in for it."""
    import importlib

    for module in ("pydantic_ai.models.openai", "pydantic_ai.models.google", "pydantic_ai.models.anthropic"):
        try:
            importlib.import_module(module)
        except ImportError:
            pass


async def run_zar_plus(deps: AgentDeps, log: Callable[[str], None]) -> None:
    """Scan the script, run its tests, analyse root causes, ask for fixes, reconcile and apply them,
    logging every stage as one markdown piece."""
    from vemo_ostrel.agent.agent_utils import (
        apply_reconciled_fixes,
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )
    from vemo_ostrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
    from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vemo_ostrel.engine.daemons.runner_utils import run_rca_on_test_results, run_tests
    from vemo_ostrel.engine.daemons.utils import working_directory
    from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    file_path = Path(resolve_file(deps["filename"]))
    source_code = get_file_source(str(file_path))
    _import_vendor_sdks()
    fix_agent = PydanticCodeFixAgentProvider.get_instance()
    reconciliation_agent = PydanticCodeReconciliationAgentProvider.get_instance() if fix_agent else None
    log("# ZAR+ Analysis Report")
    with working_directory(file_path.parent):
        scanner = DebuggerCodeScanner()
        log("## Scanning code...")
        scan_results = scanner.scan_code(code_str=source_code, scan_globals={"__file__": str(file_path)})
        log("Scan complete!")
        log("## Running tests...")
        test_results_dict = run_tests(scan_results=scan_results)
        log("Tests complete!")
        if test_results_dict:
            log(summarize_pipeline_tests(test_results_dict))
        log("## Performing root cause analysis...")
        rca_issues = run_rca_on_test_results(scan_results=scan_results, test_results_dict=test_results_dict)
        log("RCA complete!")
        if rca_issues:
            log(summarize_rca_analysis(scan_results, rca_issues))
        log("## Generating code fixes...")
        if fix_agent is None:
            log(NO_LLM_FIXES)
            return
        issues = {result: (state, rca) for state, (result, rca) in rca_issues.items()}
        fixes = await run_agent_code_fix(scan_results, source_code, issues, agent=fix_agent)
        log("Code fixes generated!")
        if fixes:
            log(summarize_code_fixes(scan_results, fixes))
        log("## Reconciling fixes...")
        reconciled = await run_agent_code_fix_reconciliations(
            source_code=source_code, scan_results=scan_results, code_fixes_by_state=fixes,
            agent=reconciliation_agent,
        )  # fmt: skip
        log("Reconciliation complete!")
        if not reconciled:
            return
        log(summarize_reconciled_code_fixes(scan_results, reconciled))
        log("## Applying reconciled code fixes...")
        fixed_code = apply_reconciled_fixes(src_code=source_code, scan_results=scan_results,
                                            reconciled_code_fixes=reconciled)  # fmt: skip
        log("Fixes applied!")
        if fixed_code:
            log("## Code Comparison\n### Original Code\n\n```python\n" + source_code
                + "\n```\n\n### Fixed Code\n\n```python\n" + fixed_code + "\n```\n")


# -- the request ---------------------------------------------------------------------------------

MAIN_MENU = [
    {"id": "zar_plus", "text": "Test and fix my pipeline"},
    {"id": "generate_documentation", "text": "Document my code"},
    {"id": "assess_quality", "text": "Assess my code"},
    {"id": "general_chat", "text": "Something else..."},
]
DOCUMENTATION_MENU = [
    {"id": "generate_documentation:technical", "text": "Generate technical documentation for this code"},
    {"id": "generate_documentation:business", "text": "Generate business documentation for this code"},
]
QUESTION = "What would you like to do?"
WELCOME = "Welcome to the Vemo Ostrel Base Chat!\n\n"
NO_FILE = "No file selected. Open a file first to get recommendations."
NO_KEY = "Failed to start LLM agent: did you set an API key in the settings?"
# Whole turns kept per file: each turn resends the history, so it must not grow without bound.
MAX_HISTORY_TURNS = 20
TRACEBACK_LIMIT = 4000

history: Dict[str, List[ModelMessage]] = defaultdict(list)


def _starts_turn(message: ModelMessage) -> bool:
    return isinstance(message, ModelRequest) and any(isinstance(part, UserPromptPart) for part in message.parts)


def trimmed(messages: List[ModelMessage], turns: int = MAX_HISTORY_TURNS) -> List[ModelMessage]:
    """The last `turns` whole turns: cut only where a user prompt starts one, so no tool return
    is kept without the call it answers."""
    starts = [index for index, message in enumerate(messages) if _starts_turn(message)]
    if len(starts) <= turns:
        return messages
    return messages[starts[-turns]:]


def _called_tool(messages: List[ModelMessage], name: str) -> bool:
    return any(isinstance(part, ToolCallPart) and part.tool_name == name
               for message in messages for part in getattr(message, "parts", ()))  # fmt: skip


async def _handle_run_llm_chat(action_json: Dict[str, Any], scan_results_dict: Dict[str, Any],
                               publisher_socket: SendJsonProtocol) -> None:  # fmt: skip
    filename = action_json.get("filename", "???")
    message = action_json.get("message", "???")
    option = action_json.get("option", "")
    active_file_scan_results = scan_results_dict.get(filename) if isinstance(filename, str) else None
    deps = AgentDeps(scan_results=active_file_scan_results, filename=filename, doc_type=None)
    base_message = {"id": str(uuid.uuid4()), "type": "llm_chat_response", "filename": filename}

    def respond_json(**kwargs: Any) -> None:
        publish_json({**base_message, **kwargs}, publisher_socket)

    def respond_intro_msg(intro: bool = False) -> None:
        respond_json(message=(WELCOME if intro else "") + QUESTION, options=MAIN_MENU)

    if filename == "???":
        respond_json(message=NO_FILE)
        return
    if not isinstance(filename, str):
        raise TypeError("The file name must be text")
    model_name = _model_config.get_model_name()
    if model_name is None:
        respond_json(message=NO_KEY)
        return
    if message == "???":
        respond_intro_msg(intro=True)
        return

    async def export(text: str, name: str) -> None:
        respond_json(message=text, export=True, exportName=name)
        respond_intro_msg()

    if option == "generate_documentation":
        respond_json(message="## Generate Documentation\n\nWhat are you interested in?", options=DOCUMENTATION_MENU)
    elif option == "assess_quality":
        await export(await assess_quality(deps), "code-quality.md")
    elif option in ("generate_documentation:technical", "generate_documentation:business"):
        kind = DocType.TECHNICAL if option.endswith("technical") else DocType.BUSINESS
        text = await generate_documentation(AgentDeps(**{**deps, "doc_type": kind}))
        await export(text, option.split(":")[1] + "-documentation.md")
    elif option == "zar_plus":

        def log(msg: str) -> None:
            respond_json(message=msg + "\n\n", export=True, exportName="analyse-code.md")

        await run_zar_plus(deps, log=log)
        respond_intro_msg()
    else:
        past = history[filename]
        # awaited: the service's loop is already running, a blocking run would need its own
        run = await base_agent.run(message, model=_model_config.get_model(), deps=deps,
                                   message_history=list(past))  # fmt: skip
        new_messages = run.new_messages()
        history[filename] = trimmed(past + new_messages)
        result = run.output.model_dump()
        if _called_tool(new_messages, "zar_plus"):
            options = [option for option in result["options"] or [] if option["id"] != "zar_plus"]
            result["options"] = options + [dict(ZAR_PLUS_OPTION)]
        respond_json(**result)


def _shortened(text: str, limit: int = TRACEBACK_LIMIT) -> str:
    return text if len(text) <= limit else "...\n" + text[-limit:]


async def handle_run_llm_chat(action_json: Dict[str, Any], scan_results_dict: Dict[str, Any],
                              publisher_socket: SendJsonProtocol) -> None:  # fmt: skip
    """The "llm_chat" action: one turn of the assistant's chat about a scanned file.

    Reads `filename` (the file name as sent with its "scan"), `message` (the user's text; none
    opens the menu) and `option` (a menu choice's id). Replies "llm_chat_response", with an "error"
    when the turn fails.
    """
    try:
        await _handle_run_llm_chat(action_json, scan_results_dict, publisher_socket)
    except Exception as error:
        filename = action_json.get("filename", "unknown") if isinstance(action_json, dict) else "unknown"
        publish_json(
            {"type": "llm_chat_response", "filename": filename,
             "error": error_message(error),
             "traceback": _shortened("\n".join(format_exception(error)))},
            publisher_socket,
        )  # fmt: skip

