from importlib import import_module

from .drift_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreePandas
from .drift_dataset_decision_tree import VemoDriftDecisionTree as VemoDriftDecisionTreeDataset
from .metric_dataset_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreeDataset
from .metric_decision_tree import VemoMetricDecisionTree as VemoMetricDecisionTreePandas

# the concept-drift and bias trees are bound on first use, so this package imports without their modules
_LATER = {
    "VemoConceptDriftDecisionTree": ".concept_drift_decision_tree",
    "VemoCorrelationDecisionTree": ".bias_decision_trees",
    "VemoProxyDecisionTree": ".bias_decision_trees",
    "VemoSkewDecisionTree": ".bias_decision_trees",
}


def __getattr__(name):
    if name not in _LATER:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = globals()[name] = getattr(import_module(_LATER[name], __name__), name)
    return value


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
