"""Column helpers shared by the table modules of the library store."""

from datetime import datetime, timezone

import shortuuid
from sqlalchemy import DateTime, Index, func
from sqlalchemy.types import TypeDecorator


def utcnow() -> datetime:
    """The current UTC time without time zone, as the store's timestamps hold it."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


def new_shortuuid() -> str:
    """A new short identifier (random, uuid4-based)."""
    return shortuuid.uuid()


class UTCDateTime(TypeDecorator):
    """A timestamp without time zone that takes aware times as UTC.

    An aware value written to a zone-less PostgreSQL column would be shifted
    to the server's zone; SQLite would drop the offset. Both now keep UTC.
    """

    impl = DateTime
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if value is not None and value.tzinfo is not None:
            value = value.astimezone(timezone.utc).replace(tzinfo=None)
        return value


def _not_postgresql(ddl, target, bind, *, dialect, **kw) -> bool:
    return dialect.name != "postgresql"


def unique_text_key(name: str, *parts) -> None:
    """Declare a unique key over free-text parts (columns or expressions of one table).

    PostgreSQL's btree refuses entries over about 2.7 kB, so there the key is the
    md5 digest of each part; a NULL part stays NULL and never conflicts, as in the
    plain key. SQLite has no such limit and keeps the text itself: an index on an
    application-defined function would leave the table unwritable to connections
    that lack the function.
    """
    Index(name, *parts, unique=True).ddl_if(callable_=_not_postgresql)
    Index(name, *(func.md5(part) for part in parts), unique=True).ddl_if(dialect="postgresql")
