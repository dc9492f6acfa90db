"""Decoupling database and rest of apps."""

import weakref
from collections import defaultdict
from enum import Enum
from typing import Any, Callable, DefaultDict, Set

__all__ = ["handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]


class Events(Enum):
    PROJECT_CREATED = "project-created"
    PROJECT_UPDATED = "project-updated"
    PROJECT_KPIS_UPDATED = "project-kpis-updated"
    DB_RECORD_CREATED = "db-record-created"
    VALIDATE_PERMISSIONS_TO_RUN_PIPELINE = "validate-permissions-to-run-pipeline"
    SNAPSHOT_CREATED = "snapshot-created"
    SCAN_STARTED = "scan-started"
    SCAN_FINISHED = "scan-finished"
    SCAN_EXECUTION_FINISHED = "scan-execution-finished"
    SUMMARY_CREATED = "summary-created"
    DATA_PROFILE_CREATED = "data-profile-created"
    DATASET_CREATED = "dataset-created"
    _TEST = "test-event"
    _TEST2 = "test-event-2"


# Per-event handlers are held weakly: registering never keeps a handler alive.
EVENT_HANDLERS: DefaultDict[Any, "weakref.WeakSet[Callable[..., Any]]"] = defaultdict(weakref.WeakSet)
GLOBAL_HANDLERS: Set[Callable[..., Any]] = set()


def register_handler(event_type: Events, handler: Callable[..., Any]) -> None:
    EVENT_HANDLERS[event_type].add(handler)


def add_global_handler(handler: Callable[..., Any]) -> None:
    """Add a handler to be called for each event"""
    GLOBAL_HANDLERS.add(handler)


def remove_global_handler(handler: Callable[..., Any]) -> bool:
    """Remove a global handler"""
    try:
        GLOBAL_HANDLERS.remove(handler)
    except KeyError:
        return False
    return True


def handle_event(event: Events, *args) -> None:
    """Handle the named event

    :*args: Extra arguments to pass to the handler.
    """
    # Snapshots of both sets: a handler may (un)register handlers while we dispatch.
    for handler in list(EVENT_HANDLERS[event]):
        handler(*args)
    for handler in list(GLOBAL_HANDLERS):
        handler(event, *args)
