"""Bring the engine store up to date: the library store's migration rules on the engine's tables.

A new install is decided by the tables present before creation, each file runs in its own
transaction, and a lock keeps two processes from migrating one database at once.
"""

from sqlalchemy.engine import Engine

from vemo_ostrel.core.db import migrate as _runner
from vemo_ostrel.core.db.migrate import Migration, MigrationVersionError, get_available_migrations  # noqa: F401
from vemo_ostrel.engine.db import models
from vemo_ostrel.engine.utils.get_sample_data_path import _get_sample_data_path

# Relative to the engine package: the files ship in vemo_ostrel/engine/db/migrations.
MIGRATIONS_FOLDER = "db/migrations"


def migrations_folder():
    return _get_sample_data_path(MIGRATIONS_FOLDER)


def migrate(engine: Engine, SessionClass) -> None:
    _runner.migrate(engine, SessionClass, models=models, folder=migrations_folder())


def apply_migrations_in_folder(session, migration_path) -> None:
    _runner.apply_migrations_in_folder(session, migration_path, models)


def get_applied_migrations(session, all_migrations, is_web: bool):
    return _runner.get_applied_migrations(session, all_migrations, is_web, models)


def execute_sql_file(session, filename: str) -> None:
    _runner.execute_sql_file(session, filename, migrations_folder())
