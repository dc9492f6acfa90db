"""The local service's request handlers: one function per action, answering by published replies.

A handler never lets a failure out: whatever goes wrong with a request (missing keys, values of the
wrong type, the user's code, a login record that no longer decrypts) becomes that action's failure
reply, so no request can end the service.
"""

import inspect
import os
from pathlib import Path
from traceback import format_exception
from typing import Any, Dict, Optional

from vemo_ostrel.authenticate import authenticate, get_current_user, logout
from vemo_ostrel.engine.daemons.utils import (
    DaemonContext,
    SendJsonProtocol,
    chdir_project_workspace,
    check_single_line,
    error_message,
    failure_text,
    format_rca_results,
    generate_recommendations,
    get_file_source,
    get_or_create_dotenv,
    get_value_from_json,
    log_error_to_dashboard,
    output,
    publish_json,
    run_rca,
    run_test,
    scan_file,
    write_dotenv_setting,
)

try:
    from IPython.core.getipython import get_ipython
except ImportError:

    def get_ipython():
        return None


__all__ = [
    "handle_authenticate", "handle_code_assessment", "handle_get_authentication_status", "handle_logout",
    "handle_run_zar", "handle_run_rca", "handle_run_test", "handle_scan", "handle_scan_cell",
    "handle_support_info", "handle_update_llm_config",
]  # fmt: skip


class ZARAgentNotFoundError(Exception):
    pass


def _report(telemetry, error: BaseException, event_type: str, label: str) -> None:
    if telemetry:
        log_error_to_dashboard(telemetry, f"{type(error).__name__}: {error}", event_type, label)


def _publish_scan_failure(publisher: SendJsonProtocol, error: BaseException, filename: str) -> None:
    output("Scan Exception: " + filename)
    publish_json(
        {"type": "scan_failure", "result": failure_text(error), "filename": filename,
         "traceback": format_exception(error)},
        publisher,
    )  # fmt: skip


def _text_or_none(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def handle_scan(
    *,
    action_json: Dict[str, Any],
    code_scanner,
    recommender_repository,
    scan_results_dict: Dict[str, Any],
    publisher_socket: SendJsonProtocol,
    produce_recommendations: bool = True,
    telemetry=None,
) -> None:
    """The "scan" action: run the file under the scanner and publish its lineage and recommendations.

    Reads `path.file` (the file, absolute or relative to the workspace) and `path.workspace` (the
    project folder). Replies "df_lineage" (with any error of the user's code as "scan_error"), then
    "recommendations"; "scan_failure", "lineage_failure" or "recommendation_failure" on failure.
    The result is kept under `path.file` as sent, for the later "test" and "rca" requests.
    """
    file_path = get_value_from_json(action_json, "path", "file")
    workspace = _text_or_none(get_value_from_json(action_json, "path", "workspace"))
    if workspace is None:
        workspace = str(Path.cwd())
    if file_path is None or not isinstance(file_path, str):
        publish_json({"type": "scan_failure", "result": "No file provided", "filename": None}, publisher_socket)
        return
    output("Workspace: " + workspace)
    output("Scanning Python File: " + file_path)
    try:
        with chdir_project_workspace(file_path, workspace):
            scan_results_dict[file_path] = scan_file(code_scanner, file_path)
        output("Completed scan.")
    except Exception as error:
        _publish_scan_failure(publisher_socket, error, file_path)
        _report(telemetry, error, "scan", "")
        output("Exception: " + str(error))
        return

    scan_results = scan_results_dict[file_path]
    output("Scan produced " + str(len(scan_results.values)) + " objects.")
    try:
        scan_error = scan_results.scan_errors
        if scan_error:
            scan_error["filename"] = file_path
        lineage = scan_results.create_full_lineage_graph(graph_format="json")
        publish_json(
            {"type": "df_lineage", "result": lineage, "filename": file_path, "scan_error": scan_error or None},
            publisher_socket,
        )
    except Exception as error:
        publish_json({"type": "lineage_failure", "result": str(error), "filename": file_path}, publisher_socket)
        _report(telemetry, error, "scan", "lineage")
        return

    if not produce_recommendations:
        return
    try:
        output("Getting recommendations from scan...")
        records = generate_recommendations(recommender_repository, scan_results)
        publish_json(
            {"type": "recommendations", "msg": "Scanned " + file_path, "result": records, "filename": file_path},
            publisher_socket,
        )
        output("Scan produced " + str(len(records)) + " recommendations.")
    except Exception as error:
        publish_json({"type": "recommendation_failure", "result": str(error), "filename": file_path}, publisher_socket)
        _report(telemetry, error, "scan", "recommendation")


def _present(value: Any) -> bool:
    return isinstance(value, str) and value != ""


def handle_scan_cell(action_json: Dict[str, Any], context: DaemonContext) -> None:
    """The "scan_cell" action: scan one notebook cell in the running kernel's namespace.

    Reads `cellId`, `code` and `filename` (all non-empty text) and `workspace`. Replies
    "df_lineage_cell" keyed by the cell id; "scan_cell_failure" for a bad request, "scan_failure"
    when the scan fails (outside a kernel among others).
    """
    cell_id, code, filename = (action_json.get(key) for key in ("cellId", "code", "filename"))
    workspace = _text_or_none(action_json.get("workspace"))
    if not (_present(cell_id) and _present(code) and _present(filename)):
        publish_json({"type": "scan_cell_failure", "result": "Bad request"}, context.publisher)
        return
    try:
        shell = get_ipython()
        if shell is None:
            raise RuntimeError("Ipython not found")
        with chdir_project_workspace(filename, workspace):
            # One namespace, the kernel's: functions the cell defines see the cell's other names.
            result = context.code_scanner.scan_code(code_str=code, scan_globals=shell.user_ns)
        publish_json(
            {"type": "df_lineage_cell", "result": result.create_full_lineage_graph(graph_format="json"),
             "filename": cell_id, "scan_error": result.scan_errors or None},
            context.publisher,
        )  # fmt: skip
        output("Completed scan.")
    except Exception as error:
        _publish_scan_failure(context.publisher, error, filename)


# -- tests and root-cause analyses ----------------------------------------------------------------


def _test_alias(action_json: Dict[str, Any]) -> Any:
    config = action_json.get("test_config")
    return config.get("alias") if isinstance(config, dict) else None


def _stored_scan(scan_results_dict: Dict[str, Any], path: Any) -> Any:
    if not isinstance(path, str):
        raise TypeError(f"The path must be the scanned file's name as text, not {type(path).__name__}")
    if path not in scan_results_dict:
        raise KeyError(path)
    return scan_results_dict[path]


def _message(error: BaseException) -> str:
    # a missing key's message is the key in single quotes, as KeyError prints it
    return str(error)


def handle_run_test(action_json, scan_results_dict, test_results_dict, rca_recommender, telemetry, publisher_socket):
    """The "test" action: run one recommended test on the states of a file's latest scan.

    Reads `test_id` (echoed), `path` (the file name as sent with its "scan"), `line_no` and
    `test_config` (the recommendation's "content", whose state ids must come from the latest scan).
    Replies "test_result" (with the root-cause configuration to follow it) or "test_failure".
    """
    test_id = action_json.get("test_id")
    path = None
    try:
        output("Test started: " + str(test_id))
        path = action_json["path"]
        output("Using scan results for " + str(path))
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            return None
        result = run_test(
            scan_results=scan_results, rca_recommender=rca_recommender, line_number=action_json["line_no"],
            test_config=action_json["test_config"], telemetry=telemetry,
        )  # fmt: skip
        result["test_id"] = test_id
        publish_json({"type": "test_result", "result": result, "filename": path}, publisher_socket)
        output("Test finished: " + str(test_id))
        test_results_dict[test_id] = result
    except Exception as error:
        output("Test Exception: " + str(test_id))
        publish_json(
            {"type": "test_failure", "result": _message(error), "test_id": test_id, "filename": path},
            publisher_socket,
        )
        _report(telemetry, error, "test", _test_alias(action_json))
        output("Exception: " + _message(error))
        if isinstance(test_id, str):
            test_results_dict.pop(test_id, None)
    return None


def _publish_rca_result(action_json, scan_results, publisher_socket):
    """Walk the failed test's root causes, publish them as the "rca_result" reply and return them."""
    test_id, path = action_json.get("test_id"), action_json["path"]
    rca_results = run_rca(
        scan_results=scan_results, test_config=action_json["test_config"], rca_config=action_json["rca_config"]
    )
    reply, interpretation = format_rca_results(rca_results)
    output("RCA finished on failed test : " + str(test_id))
    reply["state"] = "completed"
    reply["test_id"] = test_id
    reply["interpretation"] = interpretation
    reply["rca_subgraph"] = rca_results.get_rca_data_lineage_subgraph(lineage_format="json")
    publish_json({"type": "rca_result", "result": reply, "filename": path}, publisher_socket)
    output("RCA published on failed test : " + str(test_id))
    return rca_results


def handle_run_rca(action_json, scan_results_dict, publisher_socket, telemetry) -> None:
    """The "rca" action: walk the root causes of a failed test over the file's data lineage.

    Reads `test_id` (echoed), `path` (the file name as sent with its "scan"), `test_config` (as for
    "test") and `rca_config` (the failed test result's "rca_config"). Replies "rca_result" or
    "rca_failure".
    """
    test_id = action_json.get("test_id")
    path = None
    try:
        output("RCA started on failed test : " + str(test_id))
        path = action_json["path"]
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            return
        _publish_rca_result(action_json, scan_results, publisher_socket)
    except Exception as error:
        output("RCA Exception on : " + str(test_id))
        publish_json(
            {"type": "rca_failure",
             "result": {"state": "error", "result": _message(error), "test_id": test_id, "filename": path}},
            publisher_socket,
        )  # fmt: skip
        _report(telemetry, error, "rca", _test_alias(action_json))
        output("Exception: " + _message(error))


# -- LLM actions -----------------------------------------------------------------------------------


def _code_fix_inputs(rca_results, scan_results) -> tuple:
    """Region, test summary and dataset metadata per object id of every data state where an issue
    last occurred; a later node on the same dataset replaces an earlier one."""
    from vemo_ostrel.agent.agent_utils import _script_region

    regions: Dict[int, Any] = {}
    tests: Dict[int, Any] = {}
    datasets: Dict[int, Any] = {}
    for context, test_results, features in rca_results.get_terminal_node_context():
        state = scan_results.get_state_by_object_id(context.dataset.object_id)
        # only statements of the scanned script itself can be fixed in its text
        region = _script_region(state, scan_results)
        if region is None:
            continue
        regions[state.object_id] = region
        tests[state.object_id] = test_results.get_test_results_summary(terminal_features_set=features)
        datasets[state.object_id] = state.metadata_json()
    return regions, tests, datasets


async def handle_run_zar(action_json, scan_results_dict, publisher_socket) -> None:
    """The "run_zar" action: walk the root causes as "rca" does, then ask the LLM for a code fix.

    Reads `test_id`, `path`, `test_config` and `rca_config` as "rca" does. Replies "rca_result",
    then "zar_result" with the fix and the region of the script it replaces; "zar_failure" when no
    agent is configured or anything fails. The user's file is never written.
    """
    from vemo_ostrel.agent.code_fix_base_agent import FullCodeContext
    from vemo_ostrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vemo_ostrel.agent.prompts import PydanticPrompt

    agent = PydanticCodeFixAgentProvider.get_instance()
    try:
        test_id = action_json["test_id"]
        output("RCA started on failed test : " + str(test_id))
        path = action_json["path"]
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            raise ValueError("Scan results not found for file")
        if agent is None:
            output("ZAR Exception on : " + str(test_id))
            publish_json(
                {"type": "zar_failure",
                 "result": {"state": "error", "result": "LLM agent not available", "test_id": test_id,
                            "filename": path}},
                publisher_socket,
            )  # fmt: skip
            return
        rca_results = _publish_rca_result(action_json, scan_results, publisher_socket)
        output("Preparing prompt")
        regions, tests, datasets = _code_fix_inputs(rca_results, scan_results)
        if not regions:
            raise ValueError("The root causes lie in no statement of this script that a fix could replace")
        prompt = PydanticPrompt(imports=scan_results.imports)
        output("Making query to Pydantic Agent")
        context = FullCodeContext(
            original_code=get_file_source(path), code_fix_regions=regions, code_scan_results=scan_results,
            test_result_metadata=tests, dataset_metadata=datasets,
        )  # fmt: skip
        run = await agent.query_async(prompt, code_context=context)
        output("Response from agent received")
        fix = run.output.code_fixes[0]
        region = regions[fix.object_id]
        # a method in older releases of the agent library, a property in newer ones
        usage = run.usage() if inspect.ismethod(run.usage) else run.usage
        publish_json(
            {"type": "zar_result",
             "result": {"state": "completed", "test_id": test_id, "result": fix.code_fix, "original": region.code,
                        "originalLine": region.start_line, "originalStartLine": region.start_line,
                        "originalStartColumn": region.start_column, "originalEndLine": region.end_line,
                        "originalEndColumn": region.end_column + 1, "description": fix.code_fix_description,
                        "inputTokens": usage.input_tokens, "outputTokens": usage.output_tokens},
             "filename": path},
            publisher_socket,
        )  # fmt: skip
    except Exception as error:
        test_id, path = action_json.get("test_id"), action_json.get("path")
        output("ZAR Exception on : " + str(test_id))
        publish_json(
            {"type": "zar_failure", "result": {"state": "error", "result": error_message(error), "test_id": test_id},
             "filename": path},
            publisher_socket,
        )  # fmt: skip
        output("Exception: " + str(error))


ASSESSMENT_SECTIONS = (
    "summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis", "efficiency",
)  # fmt: skip


async def handle_code_assessment(action_json, scan_results_dict, publisher_socket) -> None:
    """The "run_assessment_agent" action: an LLM assessment of a scanned file's code.

    Reads `path` (the file name as sent with its "scan"). Replies "assessment_result" with one
    section per title, or "assessment_error".
    """
    from vemo_ostrel.agent.providers.providers import CodeAssessmentProvider

    agent = CodeAssessmentProvider.get_instance()
    path = action_json.get("path")
    if agent is None:
        output("Assessment exception on : " + str(path))
        publish_json(
            {"type": "assessment_error", "result": {"state": "error", "result": "LLM agent not available"},
             "filename": path},
            publisher_socket,
        )  # fmt: skip
        return
    try:
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            raise ValueError("Scan results not found for file")
        source = get_file_source(path)
        output("Making query to Assessment Agent")
        # awaited on the service's loop: a blocking run inside it would stall the loop
        run = await agent.query_async(source, scan_results)
        sections = run.output.model_dump()
        output("Response from agent received")
        publish_json(
            {"type": "assessment_result",
             "result": {"state": "completed", "test_id": path,
                        "result": [{"title": title, "body": body} for title, body in sections.items()]},
             "filename": path},
            publisher_socket,
        )  # fmt: skip
    except Exception as error:
        output("Assessment Exception on : " + str(path))
        publish_json(
            {"type": "assessment_error", "result": {"state": "error", "result": format_exception(error)},
             "filename": path},
            publisher_socket,
        )  # fmt: skip
        output("Exception: " + str(error))


PROVIDER_KEYS = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")
PROVIDER_KEY_NAMES = {"openai": "OPENAI_API_KEY", "google": "GOOGLE_API_KEY", "anthropic": "ANTHROPIC_API_KEY"}


def handle_update_llm_config(action_json) -> None:
    """The "update_LLM_config" action: store the LLM switch and the one provider key in the
    per-user .env and apply them at once.

    Reads `enableLLMIntegration` (true or false), `provider` ("openai", "google" or "anthropic")
    and `apiKey` (single-line text). The service then answers "llm_enabled".
    """
    import dotenv

    from vemo_ostrel.agent.providers.providers import reset_all_providers

    path = get_or_create_dotenv()
    enabled = "1" if action_json["enableLLMIntegration"] else "0"
    api_key, provider = action_json["apiKey"], action_json["provider"]
    key_name = PROVIDER_KEY_NAMES.get(provider) if isinstance(provider, str) else None
    if key_name is not None:
        check_single_line(api_key)  # before the file changes
    write_dotenv_setting("VEMO_LLM_ENABLED", enabled)
    settings = dotenv.dotenv_values(path)
    for name in PROVIDER_KEYS:
        if name in settings:
            dotenv.unset_key(str(path), name)
        os.environ.pop(name, None)
    if key_name is not None and api_key:
        write_dotenv_setting(key_name, api_key)
    output("LLM Key saved in: " + str(path))
    dotenv.load_dotenv(path, override=True)
    # every role's agent, so chat, fixes, reconciliation, documentation and assessment agree
    reset_all_providers()


def _distribution_version(name: str) -> Optional[str]:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(name)
    except PackageNotFoundError:
        return None


def support_text() -> str:
    import platform
    import sys

    from vemo_ostrel.engine.telemetry import get_anonymous_user_id

    vemo = _distribution_version("vemo_ostrel") or "vemo_ostrel not found"
    text = (
        f"Platform: {platform.uname()}\n"
        f"Python Executable: {sys.executable}\n"
        f"Python Version: {sys.version}\n"
        f"Current Env: {sys.prefix}\n"
        f"In VEnv?: {sys.prefix != sys.base_prefix}\n"
        f"Vemo Version: {vemo}\n"
        f"User ID: {get_anonymous_user_id()}\n"
    )
    jupyter = _distribution_version("jupyterlab")
    if jupyter is not None:
        text += f"Jupyter Version: {jupyter}"
    return text


def handle_support_info(publisher_socket: SendJsonProtocol) -> None:
    """The "getSupportInfo" action: reads no field; replies "getSupportInfo" with the platform,
    interpreter and version details a support request needs."""
    publish_json({"type": "getSupportInfo", "supportText": support_text()}, publisher_socket)


# -- sign-in -------------------------------------------------------------------------------------


def _authenticated_reply(user) -> Dict[str, Any]:
    return {"type": "authenticated", "user": None if user is None else user.model_dump()}


def _auth_failure_reply(error: BaseException) -> Dict[str, Any]:
    # The sign-in protocol has no failure reply of its own: "nobody signed in", with the reason.
    return {"type": "authenticated", "user": None, "error": failure_text(error)}


def handle_authenticate(context: DaemonContext) -> None:
    """The "authenticate" action: reads no field; starts the sign-in and replies
    "authenticated" with the user once signed in (polled between requests), or with an "error"."""
    try:
        user = authenticate()
    except Exception as error:
        publish_json(_auth_failure_reply(error), context.publisher)
        return
    if user is not None:
        publish_json(_authenticated_reply(user), context.publisher)
        return

    def await_user_login(context: DaemonContext) -> None:
        """Poll for a user logged in"""
        try:
            user = get_current_user()
        except Exception as error:
            context.remove_polling_callback(await_user_login)
            publish_json(_auth_failure_reply(error), context.publisher)
            return
        if user is None:
            return
        context.remove_polling_callback(await_user_login)
        publish_json(_authenticated_reply(user), context.publisher)

    context.add_polling_callback(await_user_login)


def handle_get_authentication_status(publisher_socket: SendJsonProtocol) -> None:
    """The "getAuthenticationState" action: reads no field; replies "authenticated" with the
    signed-in user, or null."""
    try:
        reply = _authenticated_reply(get_current_user())
    except Exception as error:
        reply = _auth_failure_reply(error)
    publish_json(reply, publisher_socket)


def handle_logout(publisher_socket: SendJsonProtocol) -> None:
    """The "logout" action: reads no field; forgets the login and replies "authenticated" with a
    null user."""
    try:
        logout()
        reply = _authenticated_reply(None)
    except Exception as error:
        reply = _auth_failure_reply(error)
    publish_json(reply, publisher_socket)


