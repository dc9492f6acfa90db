from vemo_ostrel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from vemo_ostrel.engine.anomaly_detection.core.base_test import BaseTest
from vemo_ostrel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)
from vemo_ostrel.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    PositiveValueTest,
    ZScoreTest,
)

__all__ = [
    "BaseInterpreter",
    "BaseTest",
    "CorrelationTest",
    "DateRangeTest",
    "IsolationForestTest",
    "MahalanobisTest",
    "PositiveValueTest",
    "ZScoreTest",
]
