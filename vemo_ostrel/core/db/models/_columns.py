"""Column helpers shared by the table modules of the library store."""

from datetime import datetime, timezone

import shortuuid
from sqlalchemy import DateTime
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
