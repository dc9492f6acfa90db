from vemo_ostrel.engine.interfaces.db.storage_test_logs import StorageTestLogs  # noqa: F401
