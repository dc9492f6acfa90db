import gc

import pytest

from vemo_ostrel.core.db import events
from vemo_ostrel.core.db import handlers
from vemo_ostrel.core.db.events import Events, add_global_handler, handle_event, register_handler, remove_global_handler


@pytest.fixture
def calls():
    """Records (handler, args) and cleans the test events and global handlers afterwards."""
    recorded = []
    saved_globals = set(events.GLOBAL_HANDLERS)
    yield recorded
    events.GLOBAL_HANDLERS.clear()
    events.GLOBAL_HANDLERS.update(saved_globals)
    for key in (Events._TEST, Events._TEST2, "test-event"):
        events.EVENT_HANDLERS.pop(key, None)


def test_dispatch_order_arguments_and_duplicates(calls):
    def first(*args):
        calls.append(("event", args))

    def everywhere(*args):
        calls.append(("global", args))

    register_handler(Events._TEST, first)
    register_handler(Events._TEST, first)  # held once
    add_global_handler(everywhere)
    assert handle_event(Events._TEST, 1, "two") is None
    assert calls == [("event", (1, "two")), ("global", (Events._TEST, 1, "two"))]

    calls.clear()
    handle_event(Events._TEST2, 3)  # no handler of its own: only the global one
    handle_event("test-event", 4)  # a plain string is not the member
    assert calls == [("global", (Events._TEST2, 3)), ("global", ("test-event", 4))]


def test_per_event_handlers_are_weak_and_global_ones_strong(calls):
    class Handler:
        def __call__(self, *args):
            calls.append(args)

    register_handler(Events._TEST, Handler())
    gc.collect()
    handle_event(Events._TEST, 1)
    assert calls == []

    add_global_handler(Handler())
    gc.collect()
    handle_event(Events._TEST, 2)
    assert calls == [(Events._TEST, 2)]


def test_remove_global_handler(calls):
    def handler(*args):
        pass

    assert remove_global_handler(handler) is False
    add_global_handler(handler)
    assert remove_global_handler(handler) is True
    assert remove_global_handler(handler) is False


def test_a_failing_handler_stops_the_dispatch(calls):
    def failing(*args):
        raise RuntimeError("boom")

    def late(*args):
        calls.append(args)

    register_handler(Events._TEST, failing)
    add_global_handler(late)
    with pytest.raises(RuntimeError, match="boom"):
        handle_event(Events._TEST)
    assert calls == []


def test_loading_the_events_module_registers_the_persistence_handlers():
    expected = {
        Events.PROJECT_CREATED: {handlers.store_created_project},
        Events.PROJECT_UPDATED: {handlers.store_updated_project},
        Events.PROJECT_KPIS_UPDATED: {handlers.store_updated_kpis},
        Events.DB_RECORD_CREATED: {handlers.push_content_to_dashboard},
        Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE: {handlers.validate_permissions_to_run_pipeline},
        Events.SNAPSHOT_CREATED: {
            handlers.store_created_snapshot,
            handlers.record_distributions,
            handlers.record_dataprofile,
        },
        Events.SCAN_STARTED: {handlers.scan_started},
        Events.SCAN_FINISHED: {handlers.scan_finished},
        Events.SCAN_EXECUTION_FINISHED: {handlers.scan_execution_finished},
        Events.SUMMARY_CREATED: {handlers.push_content_to_dashboard},
        Events.DATA_PROFILE_CREATED: {handlers.push_content_to_dashboard},
        Events.DATASET_CREATED: {handlers.store_created_dataset},
    }
    handlers.register_db_handlers()  # a second registration changes nothing
    for event, functions in expected.items():
        assert set(events.EVENT_HANDLERS[event]) == functions, event
    assert handlers.__all__ == ["register_db_handlers"]
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]
    assert [e.value for e in Events][:3] == ["project-created", "project-updated", "project-kpis-updated"]
    assert Events.SCAN_STARTED != "scan-started"
