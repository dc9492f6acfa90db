"""The "llm_chat" action: this version has no chat agent and says so in its reply."""

import uuid
from typing import Any, Dict

from vemo_ostrel.engine.daemons.utils import NOT_AVAILABLE, SendJsonProtocol, publish_json


async def handle_run_llm_chat(action_json: Dict[str, Any], scan_results_dict, publisher_socket: SendJsonProtocol) -> None:
    filename = action_json.get("filename", "???") if isinstance(action_json, dict) else "???"
    publish_json(
        {"id": str(uuid.uuid4()), "type": "llm_chat_response", "filename": filename,
         "error": "The LLM chat is " + NOT_AVAILABLE, "traceback": []},
        publisher_socket,
    )  # fmt: skip
