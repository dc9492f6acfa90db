"""Built-in tests by name: one shared, stateless instance of each."""

from vemo_ostrel.engine.implementations.vemo_tests.python.data_patterns_logic import PandasLogicTest
from vemo_ostrel.engine.implementations.vemo_tests.python.univariate import ZScore

VEMO_TEST_MAPPING = {
    ZScore.name: ZScore(),
    PandasLogicTest.name: PandasLogicTest(),
}
