"""The local service that the editor extension starts: `python -m vemo_ostrel.engine.daemons.full.daemon`.

It publishes replies on an XPUB socket (--publish-port) and reads requests from a SUB socket
connected to --subscribe-port, both on 127.0.0.1, one JSON object per message.
"""

import argparse
import json
import logging
import os
import sys
import uuid
from traceback import format_exception
from typing import Any, Callable, Dict

import dotenv
import zmq

from vemo_ostrel.engine.daemons.request_handlers import (
    handle_authenticate,
    handle_code_assessment,
    handle_get_authentication_status,
    handle_logout,
    handle_run_llm_chat,
    handle_run_rca,
    handle_run_test,
    handle_run_zar,
    handle_scan,
    handle_scan_cell,
    handle_support_info,
    handle_update_llm_config,
)
from vemo_ostrel.engine.daemons.utils import (
    DaemonContext,
    ReceiveJsonProtocol,
    failure_text,
    get_or_create_dotenv,
    log_error_to_dashboard,
    output,
    publish_json,
    publish_llm_info,
    publish_logs,
    publish_pong_message,
    send_stored_telemetry_to_dashboard,
)
from vemo_ostrel.engine.implementations.scanner.helpers import inference_worker
from vemo_ostrel.engine.telemetry import Telemetry, get_anonymous_user_id

DEFAULT_PUBLISH_PORT = 5555
DEFAULT_SUBSCRIBE_PORT = 5556
POLL_TIMEOUT_MS = 1000
# Milliseconds the context may spend on unsent replies when the service ends.
LINGER_MS = 500


class ExitProgram(Exception):
    """Exception for signalling we should stop handling messages further and exit"""


def _error_line(text: str) -> None:
    output(json.dumps({"error": text}))


def _failure_reply(action: str, request: Dict[str, Any], error: BaseException) -> Dict[str, Any]:
    """The failure reply of `action` for a failure outside its handler's own guard."""
    text = failure_text(error)
    test_id, path = request.get("test_id"), request.get("path")
    replies = {
        "scan": lambda: {"type": "scan_failure", "result": text, "filename": None, "traceback": format_exception(error)},
        "scan_cell": lambda: {"type": "scan_failure", "result": text, "filename": request.get("filename"),
                              "traceback": format_exception(error)},
        "test": lambda: {"type": "test_failure", "result": text, "test_id": test_id, "filename": path},
        "rca": lambda: {"type": "rca_failure",
                        "result": {"state": "error", "result": text, "test_id": test_id, "filename": path}},
        "run_zar": lambda: {"type": "zar_failure", "result": {"state": "error", "result": text, "test_id": test_id},
                            "filename": path},
        "run_assessment_agent": lambda: {"type": "assessment_error", "result": {"state": "error", "result": text},
                                         "filename": path},
        "llm_chat": lambda: {"id": str(uuid.uuid4()), "type": "llm_chat_response",
                             "filename": request.get("filename", "???"), "error": text,
                             "traceback": format_exception(error)},
        "get_logs": lambda: {"type": "test_logs", "result": [], "error": text},
        "update_LLM_config": lambda: {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False,
                                      "llm_key": False, "error": text},
        "getSupportInfo": lambda: {"type": "getSupportInfo", "supportText": "", "error": text},
        "get_llm_status": lambda: {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False},
    }  # fmt: skip
    build = replies.get(action, lambda: {"type": "authenticated", "user": None, "error": text})
    return build()


def _actions(context: DaemonContext) -> Dict[str, Callable[[Dict[str, Any]], Any]]:
    # Context members are read when a request is served, in the order of each call's arguments.
    return {
        "scan": lambda request: handle_scan(
            action_json=request, code_scanner=context.code_scanner_for_scan(request),
            recommender_repository=context.recommender_repository, scan_results_dict=context.scan_results,
            publisher_socket=context.publisher, telemetry=context.telemetry,
        ),
        "scan_cell": lambda request: handle_scan_cell(action_json=request, context=context),
        "test": lambda request: handle_run_test(
            action_json=request, scan_results_dict=context.scan_results, test_results_dict=context.test_results,
            rca_recommender=context.rca_recommender, telemetry=context.telemetry,
            publisher_socket=context.publisher,
        ),
        "rca": lambda request: handle_run_rca(
            action_json=request, scan_results_dict=context.scan_results, publisher_socket=context.publisher,
            telemetry=context.telemetry,
        ),
        "run_zar": lambda request: handle_run_zar(
            action_json=request, scan_results_dict=context.scan_results, publisher_socket=context.publisher
        ),
        "ping": lambda request: (output("Received Ping: " + repr(request)), publish_pong_message(context.publisher)),
        "get_logs": lambda request: publish_logs(request["query_args"], context.publisher),
        "get_llm_status": lambda request: publish_llm_info(context.publisher),
        "update_LLM_config": lambda request: (
            handle_update_llm_config(action_json=request), publish_llm_info(context.publisher)
        ),
        "run_assessment_agent": lambda request: handle_code_assessment(
            action_json=request, scan_results_dict=context.scan_results, publisher_socket=context.publisher
        ),
        "llm_chat": lambda request: handle_run_llm_chat(
            action_json=request, scan_results_dict=context.scan_results, publisher_socket=context.publisher
        ),
        "getSupportInfo": lambda request: handle_support_info(publisher_socket=context.publisher),
        "authenticate": lambda request: handle_authenticate(context=context),
        "getAuthenticationState": lambda request: handle_get_authentication_status(publisher_socket=context.publisher),
        "logout": lambda request: handle_logout(publisher_socket=context.publisher),
    }  # fmt: skip


async def handle_message(action_json: Dict[str, Any], context: DaemonContext) -> None:
    import asyncio  # the loop running this coroutine has imported it

    if not isinstance(action_json, dict):
        _error_line("JSON message expected to be a dictionary")
        return
    action = action_json.get("action")
    if not isinstance(action, str):
        _error_line("Expecting string action name in the message")
        return
    output("Received Message '" + action + "'")
    if action == "exit":
        output("BYE!")
        raise ExitProgram()
    handler = _actions(context).get(action)
    if handler is None:
        output("Unknown action: " + action)
        return
    try:
        result = handler(action_json)
        if asyncio.iscoroutine(result):
            await result
    except Exception as error:
        # A request never ends the service: a failure that got past a handler's own guard is
        # still that action's failure reply.
        output(f"Exception: {type(error).__name__}: {failure_text(error)}")
        publish_json(_failure_reply(action, action_json, error), context.publisher)


def _telemetry_works(context: DaemonContext, allowed: bool) -> None:
    """Let the telemetry worker work only while the service sits idle (see `Telemetry.pause`)."""
    switch = getattr(context.telemetry, "resume" if allowed else "pause", None)
    if switch is not None:
        switch()


async def driver(context: DaemonContext, subscriber: ReceiveJsonProtocol) -> None:
    import asyncio  # the loop running this coroutine has imported it

    publish_pong_message(context.publisher)
    output("VEMO Vorquin Waiting")
    poller = zmq.Poller()
    poller.register(subscriber, zmq.POLLIN)
    while True:
        if not dict(poller.poll(POLL_TIMEOUT_MS)).get(subscriber):
            # a poll round without a request: the service is idle
            _telemetry_works(context, True)
        else:
            _telemetry_works(context, False)
            try:
                request = subscriber.recv_json()
            except (ValueError, RecursionError):
                # not JSON text (or nested beyond what the reader takes): the protocol has no reply
                request = None
                _error_line("JSON message expected to be a dictionary")
            if request is not None:
                try:
                    await handle_message(request, context)
                except ExitProgram:
                    return
                except Exception as error:  # the failure reply itself could not be sent
                    output(f"Exception: {type(error).__name__}: {failure_text(error)}")
        try:
            context.run_polling_callbacks()
        except Exception as error:
            output(f"Exception: {type(error).__name__}: {failure_text(error)}")
        # the loop's SIGINT handler cancels this task: let it take effect between requests
        await asyncio.sleep(0)


def _report_start_failure(telemetry: Telemetry, error: BaseException) -> None:
    log_error_to_dashboard(telemetry=telemetry, error_msg=f"{type(error).__name__}: {error}", event_type="main", label="")


def main() -> None:
    if not logging.getLogger().handlers:
        logging.basicConfig(level=logging.INFO)
    # the extension reads progress lines while the service runs
    sys.stdout.reconfigure(line_buffering=True)
    dotenv.load_dotenv(get_or_create_dotenv(), override=True)
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish-port", type=int, default=DEFAULT_PUBLISH_PORT)
    parser.add_argument("--subscribe-port", type=int, default=DEFAULT_SUBSCRIBE_PORT)
    args, _unknown = parser.parse_known_args()
    # the scanner's inference worker imports its libraries beside the service's own start
    inference_worker.prepare()

    token = os.environ.get("VEMO_TOKEN") or ""
    telemetry = Telemetry(vemo_token=token, user_id=get_anonymous_user_id(), session_id=uuid.uuid4())
    try:
        # from the telemetry worker, once the service first sits idle: opening the store and
        # reaching the dashboard hold back neither the first pong nor the editor's first scan
        telemetry.pause()
        telemetry.run_in_background(lambda: send_stored_telemetry_to_dashboard(telemetry=telemetry))
        with zmq.Context() as zmq_context:
            zmq_context.setsockopt(zmq.LINGER, LINGER_MS)
            try:
                endpoint = f"tcp://127.0.0.1:{args.publish_port}"
                publisher = zmq_context.socket(zmq.XPUB)
                publisher.bind(endpoint)
                output(f"Waiting for subscribers to join on port {args.publish_port}")
                # the event loop's library (a good part of the start's imports) loads while the
                # extension's subscriber joins, not before the bind
                import asyncio

                publisher.recv()
            except zmq.ZMQError as error:
                output(f"ZMQ Error {error} raised while trying to bind to port {args.publish_port}")
                _report_start_failure(telemetry, error)
                raise
            try:
                output(f"Listening on port {args.subscribe_port}")
                endpoint = f"tcp://127.0.0.1:{args.subscribe_port}"
                subscriber = zmq_context.socket(zmq.SUB)
                subscriber.connect(endpoint)
                subscriber.setsockopt_string(zmq.SUBSCRIBE, "")
            except zmq.ZMQError as error:
                output(f"ZMQ Error {error} raised while trying to bind to port {args.subscribe_port}")
                _report_start_failure(telemetry, error)
                raise
            try:
                context = DaemonContext(telemetry=telemetry, publisher=publisher)
            except Exception as error:
                _report_start_failure(telemetry, error)
                raise
            asyncio.run(driver(context, subscriber))
    finally:
        telemetry.close()


if __name__ == "__main__":
    main()
