"""Engine and thread-scoped sessions of the library store."""

import os
import threading
from pathlib import Path

import platformdirs
import shortuuid
from sqlalchemy import create_engine, event
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.exc import ArgumentError
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.pool import NullPool

from vemo_ostrel.core.db.migrate import migrate
from vemo_ostrel.core.db.models._memory import SharedMemoryDatabase
from vemo_ostrel.core.db.serializer import json_serializer

APP_NAME = "vemo_ostrel"
APP_AUTHOR = "vemo"
DB_FILE_NAME = "vemo_ostrel_core.db"
DSN_ENV = "VEMO_OSTREL_DSN"

# Seconds a SQLite writer waits for another writer's transaction to end.
SQLITE_BUSY_TIMEOUT = 30

# An empty variable counts as unset.
_env_dsn = os.environ.get(DSN_ENV) or None

USER_DATA_DIR = Path(platformdirs.user_data_dir(APP_NAME, APP_AUTHOR))
if _env_dsn is None:
    USER_DATA_DIR.mkdir(parents=True, exist_ok=True)
SQLITE_DB_PATH = USER_DATA_DIR / DB_FILE_NAME

_dsn: str = _env_dsn if _env_dsn is not None else f"sqlite:///{SQLITE_DB_PATH}"
_engine = None
_Session = None
__migrated = False

# Guards the first-use creation of engine and registry and the one migration per process.
_lock = threading.RLock()


class StoreSession(Session):
    """A session that rolls itself back when a flush or commit fails.

    Without this a failed write would leave the thread's session unusable
    ("pending rollback") for every later write on that thread.
    """

    _committing = False

    def flush(self, objects=None) -> None:
        try:
            super().flush(objects)
        except BaseException:
            # Inside commit the rollback waits for commit to unwind (see below).
            if not self._committing and self.in_transaction() and not self.in_nested_transaction():
                self.rollback()
            raise

    def commit(self) -> None:
        self._committing = True
        try:
            super().commit()
        except BaseException:
            self._committing = False
            self.rollback()
            raise
        finally:
            self._committing = False


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return shortuuid.uuid()


def get_dsn() -> str:
    """Get the datasource name"""
    return _dsn


def _is_in_memory(url: URL) -> bool:
    return url.get_backend_name() == "sqlite" and url.database in (None, "", ":memory:")


def _create_engine(url: URL, json_serializer=json_serializer) -> Engine:
    """The store's engine; the engine store passes its own JSON writer."""
    if _is_in_memory(url):
        # One database for every thread of the process (see SharedMemoryDatabase); each
        # checkout gets a new handle on it, so a plain pool without reuse serves.
        database = SharedMemoryDatabase(SQLITE_BUSY_TIMEOUT)
        return create_engine(url, json_serializer=json_serializer, poolclass=NullPool, creator=database.handle)
    if url.get_backend_name() == "sqlite":
        # Reads run outside transactions and a write transaction starts with
        # BEGIN IMMEDIATE: concurrent writers queue on the busy timeout
        # instead of failing on a read-to-write lock upgrade.
        return create_engine(
            url,
            json_serializer=json_serializer,
            connect_args={"check_same_thread": False, "isolation_level": "IMMEDIATE", "timeout": SQLITE_BUSY_TIMEOUT},
        )
    return create_engine(url, json_serializer=json_serializer)


def open_store_engine(dsn: str, store: str, setting: str, json_serializer=json_serializer) -> Engine:
    """A store's engine for `dsn`, with the SQL function shortuuid on SQLite connections.

    Shared by the library store and the engine store; `store` and `setting` name them in the error.
    """
    try:
        engine = _create_engine(make_url(dsn), json_serializer=json_serializer)
    except (ArgumentError, ValueError):
        # The URL may hold a password: never repeat it, nor chain the parser's error.
        raise ArgumentError(f"Invalid database URL for the {store} (check {setting})") from None

    @event.listens_for(engine, "connect")
    def on_connect(dbapi_connection, _connection_record):
        if engine.dialect.name == "sqlite":
            dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)

    return engine


def get_engine() -> Engine:
    global _engine
    with _lock:
        if _engine is None:
            _engine = open_store_engine(_dsn, "library store", DSN_ENV)
        return _engine


def get_session_factory() -> Session:
    global _Session
    with _lock:
        if _Session is None:
            _Session = scoped_session(sessionmaker(bind=get_engine(), class_=StoreSession))
        return _Session


def get_session() -> Session:
    """Get a valid db session

    We don't create a connection until it's needed.
    This gives tests a chance to change the database to use.
    """
    global __migrated
    factory = get_session_factory()
    if not __migrated:
        with _lock:
            if not __migrated:
                migrate(get_engine(), factory)
                __migrated = True
    return factory


def close_session() -> None:
    get_session().close()
