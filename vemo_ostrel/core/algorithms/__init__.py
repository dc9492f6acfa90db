from .concept_drift_decision_tree import VemoConceptDriftDecisionTree
from .drift_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreePandas
from .drift_dataset_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreeDataset
from .metric_dataset_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreeDataset
from .metric_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreePandas
from .bias_decision_trees import VemoCorrelationDecisionTree, VemoProxyDecisionTree, VemoSkewDecisionTree

__all__ = [
    "VemoDriftDecisionTreeDataset",
    "VemoDriftDecisionTreePandas",
    "VemoMetricDecisionTreeDataset",
    "VemoMetricDecisionTreePandas",
    "VemoConceptDriftDecisionTree",
    "VemoCorrelationDecisionTree",
    "VemoProxyDecisionTree",
    "VemoSkewDecisionTree",
]
