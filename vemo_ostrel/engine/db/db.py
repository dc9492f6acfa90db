"""The only way into the engine store: its address, one engine per process, one session per thread."""

import os
import threading

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from vemo_ostrel.engine.utils.installation import user_data_dir
from vemo_ostrel.core.db.models.session import StoreSession, _generate_shortuuid, open_store_engine  # noqa: F401
from vemo_ostrel.engine.db.migrate import migrate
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


def get_dsn() -> str:
    return _dsn


def get_engine() -> Engine:
    global _engine
    with _lock:
        if _engine is None:
            _engine = open_store_engine(_dsn, "engine store", DSN_ENV, json_serializer=json_serializer)
        return _engine


def get_scoped_session() -> scoped_session:
    global _scoped_session
    with _lock:
        if _scoped_session is None:
            _scoped_session = scoped_session(sessionmaker(bind=get_engine(), class_=StoreSession))
        return _scoped_session


def get_session() -> Session:
    """The calling thread's session; the first call of the process brings the store up to date."""
    global __migrated
    registry = get_scoped_session()
    if not __migrated:
        with _lock:
            if not __migrated:
                if _engine is None:
                    raise ValueError("Unable to find engine")
                migrate(_engine, registry)
                __migrated = True
    return registry()


def close_session() -> None:
    get_session().close()
