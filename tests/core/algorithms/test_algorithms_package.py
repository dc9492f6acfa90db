"""The names the algorithms package exports."""
import importlib

import pytest

EXPORTS = ["VemoDriftDecisionTreeDataset", "VemoDriftDecisionTreePandas", "VemoMetricDecisionTreeDataset",
           "VemoMetricDecisionTreePandas", "VemoConceptDriftDecisionTree", "VemoCorrelationDecisionTree",
           "VemoProxyDecisionTree", "VemoSkewDecisionTree"]

def test_export_list_names_the_eight_trees_in_order():
    package = importlib.import_module("vemo_ostrel.core.algorithms")
    assert package.__all__ == EXPORTS


@pytest.mark.parametrize("export, module, cls", [
    ("VemoDriftDecisionTreePandas", "drift_decision_tree", "VemoDriftDecisionTree"),
    ("VemoDriftDecisionTreeDataset", "drift_dataset_decision_tree", "VemoDriftDecisionTree"),
    ("VemoMetricDecisionTreePandas", "metric_decision_tree", "VemoMetricDecisionTree"),
    ("VemoMetricDecisionTreeDataset", "metric_dataset_decision_tree", "VemoMetricDecisionTree"),
    ("VemoConceptDriftDecisionTree", "concept_drift_decision_tree", "VemoConceptDriftDecisionTree"),
    ("VemoCorrelationDecisionTree", "bias_decision_trees", "VemoCorrelationDecisionTree"),
    ("VemoProxyDecisionTree", "bias_decision_trees", "VemoProxyDecisionTree"),
    ("VemoSkewDecisionTree", "bias_decision_trees", "VemoSkewDecisionTree"),
])
def test_each_export_is_the_class_of_its_module(export, module, cls):
    full = f"vemo_ostrel.core.algorithms.{module}"
    package = importlib.import_module("vemo_ostrel.core.algorithms")
    exported = getattr(package, export)
    assert exported is getattr(importlib.import_module(full), cls) and exported.__name__ == cls


def test_frame_and_dataset_variants_are_different_classes_without_a_plain_name():
    package = importlib.import_module("vemo_ostrel.core.algorithms")
    assert package.VemoDriftDecisionTreePandas is not package.VemoDriftDecisionTreeDataset
    assert package.VemoMetricDecisionTreePandas is not package.VemoMetricDecisionTreeDataset
    for plain in ("VemoDriftDecisionTree", "VemoMetricDecisionTree", "VemoEDADecisionTree", "TreeNode"):
        with pytest.raises(AttributeError):
            getattr(package, plain)


def test_star_import_binds_exactly_the_eight_names():
    namespace = {}
    exec("from vemo_ostrel.core.algorithms import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPORTS)
