"""The service's request handlers."""

from vemo_ostrel.engine.daemons.request_handlers.chat_handler import handle_run_llm_chat
from vemo_ostrel.engine.daemons.request_handlers.handlers import (
    handle_authenticate,
    handle_code_assessment,
    handle_get_authentication_status,
    handle_logout,
    handle_run_rca,
    handle_run_test,
    handle_run_zar,
    handle_scan,
    handle_scan_cell,
    handle_support_info,
    handle_update_llm_config,
)

__all__ = [
    "handle_code_assessment", "handle_run_zar", "handle_run_llm_chat", "handle_run_rca", "handle_run_test",
    "handle_scan", "handle_scan_cell", "handle_authenticate", "handle_get_authentication_status", "handle_logout",
    "handle_support_info", "handle_update_llm_config",
]  # fmt: skip
