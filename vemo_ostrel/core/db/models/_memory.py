"""An in-memory SQLite store that every thread of the process shares.

An in-memory database lives inside one SQLite connection, so every thread must
use that connection. Each checkout of the engine gets its own handle on it;
handles take turns statement by statement, and a handle whose statement opens a
transaction keeps the connection to itself until it commits or rolls back, as a
writer holds the lock of a file store. No handle reads, ends or undoes another's
transaction; one that waits longer than the busy timeout gets "database is
locked", as with a file store.
"""

import collections
import sqlite3
import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Optional


class SharedMemoryDatabase:
    """The one connection of an in-memory database and the turns of its handles."""

    def __init__(self, timeout: float, isolation_level: Optional[str] = "IMMEDIATE"):
        self._connection = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=isolation_level)
        self._timeout = timeout
        self._turns = threading.Condition()
        self._busy = False
        # The handle whose transaction is open, if any.
        self._owner: Optional["MemoryHandle"] = None

    def handle(self) -> "MemoryHandle":
        """A new handle on the database (the engine's connection creator)."""
        return MemoryHandle(self)

    @contextmanager
    def turn(self, handle: "MemoryHandle") -> Iterator[sqlite3.Connection]:
        with self._turns:
            free = self._turns.wait_for(lambda: not self._busy and self._owner in (None, handle), self._timeout)
            if not free:
                raise sqlite3.OperationalError("database is locked")
            self._busy = True
        try:
            yield self._connection
        finally:
            with self._turns:
                self._busy = False
                self._owner = handle if self._connection.in_transaction else None
                self._turns.notify_all()

    def owned_by_another(self, handle: "MemoryHandle") -> bool:
        owner = self._owner
        return owner is not None and owner is not handle


class MemoryHandle:
    """A DB-API connection over the shared in-memory database."""

    def __init__(self, database: SharedMemoryDatabase):
        object.__setattr__(self, "_database", database)

    def _run(self, function: Callable[[sqlite3.Connection], Any]) -> Any:
        with self._database.turn(self) as connection:
            return function(connection)

    def cursor(self) -> "MemoryCursor":
        return MemoryCursor(self, self._run(lambda connection: connection.cursor()))

    def create_function(self, *args: Any, **kwargs: Any) -> None:
        # Refused while another thread's statement runs: wait for a turn.
        self._run(lambda connection: connection.create_function(*args, **kwargs))

    def _end(self, name: str) -> None:
        # Every write of this handle would have made it the owner: a handle that is
        # not has no transaction to end, and must not end the owner's.
        if not self._database.owned_by_another(self):
            self._run(lambda connection: getattr(connection, name)())

    def commit(self) -> None:
        self._end("commit")

    def rollback(self) -> None:
        self._end("rollback")

    def close(self) -> None:
        # The database outlives its handles; a transaction left open is undone.
        self._end("rollback")

    def __getattr__(self, name: str) -> Any:
        return getattr(self._database._connection, name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._database._connection, name, value)


class MemoryCursor:
    """A cursor that fetches a statement's rows within the statement's turn."""

    arraysize = 1

    def __init__(self, handle: MemoryHandle, cursor: sqlite3.Cursor):
        self._handle = handle
        self._cursor = cursor
        self._rows: collections.deque = collections.deque()
        self.description = None
        self.rowcount = -1
        self.lastrowid = None

    def _execute(self, method: str, *args: Any) -> "MemoryCursor":
        def run(_connection):
            getattr(self._cursor, method)(*args)
            description = self._cursor.description
            # Rows of a RETURNING statement are written as they are fetched: fetch first.
            self._rows = collections.deque(self._cursor.fetchall() if description is not None else ())
            self.description = description
            self.rowcount = self._cursor.rowcount
            self.lastrowid = self._cursor.lastrowid

        self._handle._run(run)
        return self

    def execute(self, *args: Any) -> "MemoryCursor":
        return self._execute("execute", *args)

    def executemany(self, *args: Any) -> "MemoryCursor":
        return self._execute("executemany", *args)

    def fetchone(self):
        return self._rows.popleft() if self._rows else None

    def fetchmany(self, size: Optional[int] = None) -> list:
        count = min(self.arraysize if size is None else size, len(self._rows))
        return [self._rows.popleft() for _ in range(count)]

    def fetchall(self) -> list:
        rows = list(self._rows)
        self._rows.clear()
        return rows

    def __iter__(self):
        while self._rows:
            yield self._rows.popleft()

    def close(self) -> None:
        self._rows.clear()
        self._handle._run(lambda _connection: self._cursor.close())
