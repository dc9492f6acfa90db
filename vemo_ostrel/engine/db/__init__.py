"""The engine's own SQL store: connection and sessions, migrations, tables and JSON writer."""
