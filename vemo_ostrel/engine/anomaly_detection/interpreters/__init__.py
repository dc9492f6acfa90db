from vemo_ostrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    RuleInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

__all__ = [
    "CorrelationInterpreter",
    "DateRangeInterpreter",
    "MultivariateFeatureAnomalyInterpreter",
    "NumericRangeInterpreter",
    "RuleInterpreter",
    "TypeDominanceInterpreter",
    "UnivariateThresholdInterpreter",
]
