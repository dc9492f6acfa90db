"""The usage-telemetry service of one run of the local service.

Events are delivered from a worker thread with a short time-out, so an offline or slow dashboard
never holds the service's loop; what cannot be delivered is stored in the engine store (or kept in
memory when the store refuses it too) and sent at the next start.
"""

from __future__ import annotations

import logging
import queue
import threading
import uuid
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Union

from vemo_ostrel.engine.telemetry.base_telemetry import BaseTelemetry
from vemo_ostrel.engine.telemetry.metrics import Event

if TYPE_CHECKING:
    from vemo_ostrel.engine.db.models import TelemetryEvent

_STOP = object()


# The store and the HTTP client are imported at first use: the service makes its telemetry before
# it answers anything, and the store's models bring in pandas.
def get_session():
    from vemo_ostrel.engine.db.db import get_session as session

    return session()


def login_to_dashboard(**kwargs: Any):
    from vemo_ostrel.engine.client import http_client

    return http_client.login_to_dashboard(**kwargs)


def send_user_telemetry_to_dashboard(**kwargs: Any):
    from vemo_ostrel.engine.client import http_client

    return http_client.send_user_telemetry_to_dashboard(**kwargs)


def _events_table():
    from vemo_ostrel.engine.db.models import TelemetryEvent

    return TelemetryEvent


class Telemetry(BaseTelemetry):
    HTTP_OK = 200
    HTTP_UNAUTHORISED = 401
    # Seconds each dashboard request of the worker may take.
    SEND_TIMEOUT = 2.0

    def __init__(self, vemo_token: str, session_id: uuid.UUID, user_id: uuid.UUID, *, background: bool = True) -> None:
        self._metrics: List[Event] = []
        self._vemo_token = vemo_token
        self._session_id = session_id
        self._user_id = user_id
        self._session_key: Optional[str] = None
        self.logger = logging.getLogger(__name__)
        self._background = background
        self._queue: "queue.Queue[Union[Event, Callable[[], None], object]]" = queue.Queue()
        self._worker: Optional[threading.Thread] = None
        self._worker_lock = threading.Lock()
        # The event the worker is delivering, and whether it is stored already: `close` stores it,
        # as the worker dies with the process, and the worker then never stores it a second time.
        self._in_flight: Optional[Event] = None
        self._in_flight_stored = False
        self._in_flight_lock = threading.Lock()
        # The worker starts no work while this is clear (see `pause`).
        self._may_work = threading.Event()
        self._may_work.set()

    @property
    def metrics(self) -> List[Event]:
        return self._metrics

    @property
    def user_id(self) -> uuid.UUID:
        return self._user_id

    @property
    def session_id(self) -> uuid.UUID:
        return self._session_id

    def flush(self) -> None:
        self._metrics = []

    # -- the store -------------------------------------------------------------------------------

    def save_all(self, db_session=None) -> None:
        if not self._metrics:
            return
        session = db_session if db_session is not None else get_session()
        try:
            session.add_all([event.to_model() for event in self._metrics])
            session.commit()
            self.flush()
        except Exception as error:
            session.rollback()
            self.logger.debug(str(error))

    def select_all(self, db_session=None) -> Optional[List[TelemetryEvent]]:
        session = db_session if db_session is not None else get_session()
        try:
            rows = session.query(_events_table()).all()
            session.close()
            return rows
        except Exception as error:
            self.logger.debug(str(error))
            return None

    def delete_all(self, db_session=None) -> None:
        session = db_session if db_session is not None else get_session()
        try:
            session.query(_events_table()).delete()
            session.commit()
        except Exception as error:
            session.rollback()
            self.logger.debug(str(error))

    def save_or_cache_telemetry(self, event: Event) -> None:
        session = get_session()
        try:
            session.add(event.to_model())
            session.commit()
        except Exception as error:
            session.rollback()
            self.logger.debug(str(error))
            self._metrics.append(event)

    # -- the dashboard -----------------------------------------------------------------------------

    def get_session_key(self) -> Optional[str]:
        if self._session_key is None:
            self.logger.debug("Logging into telemetry dashboard.")
            self._session_key = login_to_dashboard(timeout=self.SEND_TIMEOUT)
        return self._session_key

    def event(self, event_type: str, label: str) -> None:
        event = Event(
            event_type=event_type, label=label, user_id=self._user_id, session_id=self._session_id,
            timestamp=datetime.now(timezone.utc), vemo_token=self._vemo_token,
        )  # fmt: skip
        self.run_in_background(event)

    def _deliver(self, event: Event) -> None:
        try:
            if self.get_session_key() is None:
                self.logger.debug("Unable to get valid telemetry key. Caching telemetry event.")
                self._store_once(event)
                return
            self.logger.debug("Obtained Session Key")
            answer = send_user_telemetry_to_dashboard(
                metrics=event.to_json_dict(), session_key=self._session_key, timeout=self.SEND_TIMEOUT
            )
            self.logger.debug(answer.json())
            self.logger.debug("Telemetry event successfully sent to dashboard.")
        except Exception as error:
            self.logger.debug(str(error))
            self._store_once(event)

    def _store_once(self, event: Event) -> None:
        with self._in_flight_lock:
            if self._in_flight is event:
                if self._in_flight_stored:
                    return
                self._in_flight_stored = True
        self.save_or_cache_telemetry(event)

    # -- the worker ------------------------------------------------------------------------------

    def run_in_background(self, work: Union[Event, Callable[[], None]]) -> None:
        """Deliver an event, or run a dashboard call, on the worker thread (on the calling thread
        for an object made with `background=False`)."""
        if not self._background:
            if isinstance(work, Event):
                self._deliver(work)
            else:
                self._run(work)
            return
        with self._worker_lock:
            if self._worker is None or not self._worker.is_alive():
                self._worker = threading.Thread(target=self._work, name="vemo-telemetry", daemon=True)
                self._worker.start()
        self._queue.put(work)

    def pause(self) -> None:
        """Hold back the worker's next work until `resume`. The service pauses it while requests
        come: the worker's first delivery imports the dashboard's client and opens the store, a
        second of work that beside a request would slow it (the two threads convoy on the
        interpreter lock). Work under way goes on; nothing queued is lost."""
        self._may_work.clear()

    def resume(self) -> None:
        self._may_work.set()

    def _work(self) -> None:
        while True:
            work = self._queue.get()
            try:
                if work is _STOP:
                    return
                self._may_work.wait()
                if isinstance(work, Event):
                    with self._in_flight_lock:
                        self._in_flight, self._in_flight_stored = work, False
                    try:
                        self._deliver(work)
                    except Exception as error:  # the store could not even be opened
                        self.logger.debug(str(error))
                        self._metrics.append(work)
                    finally:
                        with self._in_flight_lock:
                            self._in_flight = None
                else:
                    self._run(work)
            finally:
                self._queue.task_done()

    def _run(self, work: Callable[[], None]) -> None:
        try:
            work()
        except Exception as error:
            self.logger.info(str(error))

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait until the worker has handled everything queued; False when `timeout` ran out first."""
        done = threading.Event()

        def _wait_all():
            self._queue.join()
            done.set()

        threading.Thread(target=_wait_all, daemon=True).start()
        return done.wait(timeout)

    def close(self, timeout: float = 1.0) -> None:
        """Give the worker `timeout` seconds, then store what is still queued or being sent."""
        if self._worker is None:
            return
        self.resume()
        self.wait(timeout)
        pending = []
        with self._in_flight_lock:
            if self._in_flight is not None and not self._in_flight_stored:
                self._in_flight_stored = True
                pending.append(self._in_flight)
        while True:
            try:
                work = self._queue.get_nowait()
            except queue.Empty:
                break
            self._queue.task_done()
            if isinstance(work, Event):
                pending.append(work)
        self._queue.put(_STOP)
        for event in pending:
            try:
                self.save_or_cache_telemetry(event)
            except Exception as error:
                self.logger.debug(str(error))
