"""Transactions that no other writer of the library store runs beside."""

from contextlib import contextmanager
from typing import Iterator

from sqlalchemy.orm import Session

# PostgreSQL advisory lock keys of the store (one per kind of exclusive work).
MIGRATION_LOCK_KEY = 0x76656D6F  # "vemo"
PROJECT_LOCK_KEY = 0x76656D70


def begin_exclusive(session: Session, lock_key: int) -> None:
    """Make the session's transaction exclusive until it commits or rolls back.

    The SQLite driver runs DDL outside any transaction unless one was begun
    explicitly; BEGIN IMMEDIATE takes the database's write lock, so another
    thread or process waits for us. On PostgreSQL a transaction-scoped advisory
    lock under `lock_key` makes the others wait.
    """
    connection = session.connection()
    dialect = connection.dialect.name
    if dialect == "sqlite":
        if not connection.connection.driver_connection.in_transaction:
            connection.exec_driver_sql("BEGIN IMMEDIATE")
    elif dialect == "postgresql":
        connection.exec_driver_sql(f"SELECT pg_advisory_xact_lock({int(lock_key)})")


@contextmanager
def exclusive_transaction(session: Session, lock_key: int) -> Iterator[None]:
    """Run the block in one exclusive transaction (see `begin_exclusive`).

    Committed at the end (work the block committed itself ends the lock there);
    any failure rolls it back.
    """
    try:
        begin_exclusive(session, lock_key)
        yield
    except BaseException:
        session.rollback()
        raise
    session.commit()
