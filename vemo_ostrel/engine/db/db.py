"""The only way into the engine store: its address, one engine per process, one session per thread."""

import os
import threading

import shortuuid
from sqlalchemy import event
from sqlalchemy.engine import Engine, make_url
from sqlalchemy.exc import ArgumentError
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from vemo_ostrel.authenticate.keys import user_data_dir
from vemo_ostrel.engine.db.serializer import json_serializer

DSN_ENV = "VEMO_DSN"
DB_FILE_NAME = "vemo_ostrel_engine.db"

USER_DATA_DIR = str(user_data_dir())
if not os.environ.get(DSN_ENV):
    os.makedirs(USER_DATA_DIR, exist_ok=True)
SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, DB_FILE_NAME)

_dsn: str = os.environ[DSN_ENV] if DSN_ENV in os.environ else "sqlite:///" + SQLITE_DB_PATH
_engine = None
_scoped_session = None
__migrated = False

# The service takes its first session on the main thread, but a user's script may import this
# module from any thread: first-use creation and the one migration per process are guarded.
_lock = threading.RLock()


def _generate_shortuuid() -> str:
    return shortuuid.uuid()


def get_dsn() -> str:
    return _dsn


def get_engine() -> Engine:
    global _engine
    # Loaded on first use: importing this module does no database work and makes no folder.
    from vemo_ostrel.core.db.models.session import _create_engine

    with _lock:
        if _engine is not None:
            return _engine
        try:
            engine = _create_engine(make_url(_dsn), json_serializer=json_serializer)
        except (ArgumentError, ValueError):
            # The address may hold a password: never repeat it, nor chain the parser's error.
            raise ArgumentError(f"Invalid database URL for the engine store (check {DSN_ENV})") from None

        @event.listens_for(engine, "connect")
        def on_connect(dbapi_connection, _connection_record):
            if engine.dialect.name == "sqlite":
                dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)

        _engine = engine
        return _engine


def get_scoped_session() -> scoped_session:
    global _scoped_session
    from vemo_ostrel.core.db.models.session import StoreSession

    with _lock:
        if _scoped_session is None:
            _scoped_session = scoped_session(sessionmaker(bind=get_engine(), class_=StoreSession))
        return _scoped_session


def _migrate():
    from vemo_ostrel.engine.db.migrate import migrate

    return migrate


def get_session() -> Session:
    """The calling thread's session; the first call of the process brings the store up to date."""
    global __migrated
    registry = get_scoped_session()
    if not __migrated:
        with _lock:
            if not __migrated:
                if _engine is None:
                    raise ValueError("Unable to find engine")
                _migrate()(_engine, registry)
                __migrated = True
    return registry()


def close_session() -> None:
    get_session().close()
