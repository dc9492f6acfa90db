from vemo_ostrel.engine.implementations.db.storage_test_logs import SQLiteStorageTestLogs

__all__ = ["SQLiteStorageTestLogs"]
