from .drift_dataset_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreeDataset
from .drift_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreePandas
from .metric_dataset_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreeDataset
from .metric_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreePandas

__all__ = [
    "VemoDriftDecisionTreeDataset",
    "VemoDriftDecisionTreePandas",
    "VemoMetricDecisionTreeDataset",
    "VemoMetricDecisionTreePandas",
]
