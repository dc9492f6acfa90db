from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult  # noqa: F401
