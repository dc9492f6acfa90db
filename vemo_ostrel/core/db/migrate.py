"""Bring a database of the library store up to date."""

import logging
import re
import sys
import uuid
from dataclasses import dataclass
from typing import List, Optional, Set

from sqlalchemy import inspect, text
from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session

from vemo_ostrel.core.db.locking import MIGRATION_LOCK_KEY, exclusive_transaction
from vemo_ostrel.core.utils import _get_sample_data_path

log = logging.getLogger(__name__)

# Package data folder of the migration files, relative to the ``core`` package.
MIGRATIONS_FOLDER = "db/migrations"
WEB_API_MODULE = "vemo_web_api"
WEB_API_SUFFIX = ".webapi.sql"
# A file named like "0002_x.postgresql.sql" runs only on that back-end.
DIALECTS = ("postgresql", "sqlite")
SCHEMA_VERSION_PREFIX = "version"

_VERSION = re.compile(r"\d+")
_DIALECT_SUFFIX = re.compile(r"\.(" + "|".join(DIALECTS) + r")(?:\.webapi)?\.sql$")


class MigrationVersionError(ValueError):
    pass


@dataclass(frozen=True)
class Migration:
    name: str
    version: int
    webapi: bool
    dialect: Optional[str] = None


def _models():
    # The table package imports this module while it is still being initialised.
    from vemo_ostrel.core.db import models

    return models


def _migration_folder():
    return _get_sample_data_path(MIGRATIONS_FOLDER)


def _is_web() -> bool:
    return WEB_API_MODULE in sys.modules


def _dialect(session: Session) -> str:
    return session.get_bind().dialect.name


def _applicable(migrations: List[Migration], is_web: bool, dialect: str) -> List[Migration]:
    # Web-API files apply only to a process that runs the web API, back-end files only to their back-end;
    # the others are neither run nor recorded.
    return [
        migration
        for migration in migrations
        if (is_web or not migration.webapi) and migration.dialect in (None, dialect)
    ]


def migrate(engine: Engine, SessionClass, models=None, folder=None) -> None:
    """Connect to the db and ensure the tables are current

    `models` (a module with Base, Config, Migration and SchemaVersion) and `folder` default to the
    library store's; the engine store passes its own.
    """
    models = models if models is not None else _models()
    folder = folder if folder is not None else _migration_folder()
    with SessionClass() as session:
        with exclusive_transaction(session, MIGRATION_LOCK_KEY):
            connection = session.connection()
            # New only when nothing was there before: a database whose first run was cut
            # short, or an old one without a migration journal, is never taken for new.
            is_new = not inspect(connection).get_table_names()
            models.Base.metadata.create_all(bind=connection)
            if is_new:
                # The tables were just made in their current shape, so every migration
                # counts as applied; recorded in the same transaction as the tables.
                for migration in _applicable(get_available_migrations(folder), _is_web(), engine.dialect.name):
                    session.add(models.Migration(name=migration.name))
            if models.Config.get(session, models.Config.UUID) is None:
                models.Config.set(session, models.Config.UUID, str(uuid.uuid4()))
            else:
                session.commit()
        apply_migrations_in_folder(session, folder, models)


def apply_migrations_in_folder(session: Session, migration_path, models=None) -> None:
    """Apply all migrations missing from folder"""
    models = models if models is not None else _models()
    migrations = get_available_migrations(migration_path)
    is_web = _is_web()
    applied = get_applied_migrations(session, migrations, is_web, models)
    for migration in _applicable(migrations, is_web, _dialect(session)):
        if migration.name in applied:
            continue
        if is_web:
            log.info("Applying %s", migration.name)
        # One transaction per file: a failing file leaves nothing behind and stays unrecorded.
        with exclusive_transaction(session, MIGRATION_LOCK_KEY):
            # another process may have applied it while this one waited for the lock
            if session.get(models.Migration, migration.name) is None:
                execute_sql_file(session, migration.name, migration_path)
                session.add(models.Migration(name=migration.name))
            session.commit()


def get_available_migrations(migration_path) -> List[Migration]:
    """Find a list of migration files ordered by (version, webapi)"""
    if not migration_path.is_dir():
        return []
    migrations = []
    # Listed by name so that files of equal (version, webapi) keep a stable order.
    for entry in sorted(migration_path.iterdir(), key=lambda e: e.name):
        name = entry.name
        if not name.endswith(".sql") or not entry.is_file():
            continue
        match = _VERSION.search(name)
        if match is None:
            raise MigrationVersionError("No matching version found for " + name)
        dialect = _DIALECT_SUFFIX.search(name)
        migrations.append(
            Migration(
                name=name,
                version=int(match.group(0)),
                webapi=name.endswith(WEB_API_SUFFIX),
                dialect=dialect.group(1) if dialect is not None else None,
            )
        )
    migrations.sort(key=lambda m: (m.version, m.webapi))
    return migrations


def get_applied_migrations(session: Session, all_migrations: List[Migration], is_web: bool, models=None) -> Set[str]:
    """Which migrations have been applied already?"""
    models = models if models is not None else _models()
    applied: Set[str] = set()
    schema_version = session.query(models.SchemaVersion).first()
    if schema_version is not None:
        for migration in _applicable(all_migrations, is_web, _dialect(session)):
            if migration.name.startswith(SCHEMA_VERSION_PREFIX) and migration.version <= schema_version.version:
                applied.add(migration.name)
    for (name,) in session.query(models.Migration.name):
        applied.add(name)
    return applied


def execute_sql_file(session: Session, filename: str, migration_path: Optional[object] = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    folder = migration_path if migration_path is not None else _migration_folder()
    sql = (folder / filename).read_text(encoding="utf-8")
    # Statements end at ";" (the files keep ";" out of strings and comments).
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))
