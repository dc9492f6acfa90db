from .drift_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreePandas
from .metric_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreePandas

__all__ = [
    "VemoDriftDecisionTreePandas",
    "VemoMetricDecisionTreePandas",
]
