from vemo_ostrel.core.db.handlers import register_db_handlers

register_db_handlers()
