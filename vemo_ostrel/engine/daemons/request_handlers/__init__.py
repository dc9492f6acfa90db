"""The service's request handlers.

Each name stands for its handler and imports the handler's module at its first call: those modules
bring in the scanner, pandas and the model libraries, which the service's start does not need. An
import that fails there fails that call, which the service answers with the action's failure reply.
"""
import importlib
from typing import Any, Callable


def _deferred(module: str, name: str) -> Callable[..., Any]:
    def handler(*args: Any, **kwargs: Any) -> Any:
        return getattr(importlib.import_module(f"{__name__}.{module}"), name)(*args, **kwargs)

    handler.__name__ = handler.__qualname__ = name
    # the action's fields and replies are documented on the real handler
    handler.__doc__ = f"Runs {__name__}.{module}.{name}, imported at the first call; see its docstring."
    handler.__module__ = f"{__name__}.{module}"
    return handler


handle_run_llm_chat = _deferred("chat_handler", "handle_run_llm_chat")
handle_authenticate = _deferred("handlers", "handle_authenticate")
handle_code_assessment = _deferred("handlers", "handle_code_assessment")
handle_get_authentication_status = _deferred("handlers", "handle_get_authentication_status")
handle_logout = _deferred("handlers", "handle_logout")
handle_run_rca = _deferred("handlers", "handle_run_rca")
handle_run_test = _deferred("handlers", "handle_run_test")
handle_run_zar = _deferred("handlers", "handle_run_zar")
handle_scan = _deferred("handlers", "handle_scan")
handle_scan_cell = _deferred("handlers", "handle_scan_cell")
handle_support_info = _deferred("handlers", "handle_support_info")
handle_update_llm_config = _deferred("handlers", "handle_update_llm_config")

__all__ = [
    "handle_code_assessment", "handle_run_zar", "handle_run_llm_chat", "handle_run_rca", "handle_run_test",
    "handle_scan", "handle_scan_cell", "handle_authenticate", "handle_get_authentication_status", "handle_logout",
    "handle_support_info", "handle_update_llm_config",
]  # fmt: skip
