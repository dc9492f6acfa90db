import math

import pytest
from pydantic_ai import format_as_xml

from vemo_ostrel.agent.code_fix_base_agent import FullCodeContext, dataset_lines, failed_test_lines

EXAMPLE_TEST = {"test_name": "null_check", "description": "Checks for missing values.",
                "comparison_dataset_object_id": None, "model_object_id": None, "terminal_features_set": None,
                "results_summary": {"thresholds": [0.0, 0.1], "value": 0.25, "features": ["age"],
                                    "measure": [0.25]}}
EXAMPLE_DATASET = {
    "id": "d1", "object_id": "101", "variable_names": ["df"],
    "table": {"number_of_rows": 4, "number_of_columns": 2}, "parent_function": None,
    "columns": {
        "age": {"dtype": "float64", "number_of_nulls": 1, "number_of_unique": 3, "is_id_feature": False,
                "min": 20.0, "max": 40.0, "mean": 30.0, "std": 10.0},
        "city": {"dtype": "object", "number_of_nulls": 0, "number_of_unique": 2, "is_id_feature": False,
                 "category_counts": {"Oslo": 3, "Rome": 1}},
    },
}


class Ctx:
    def __init__(self, tests=None, datasets=None):
        self.deps = FullCodeContext(original_code="", code_fix_regions={}, test_result_metadata=tests or {},
                                    dataset_metadata=datasets or {}, code_scan_results=None)


@pytest.fixture(scope="module")
def agent(support):
    from vemo_ostrel.agent.code_fix_base_agent import AbstractCodeFixAgent

    return support.scripted_agent_class(AbstractCodeFixAgent)(support.Script({}))


def test_worked_example(agent):
    test_text = "\n".join([
        "The test **null_check** was executed.", "It is designed to: Checks for missing values.",
        "The test was run on the dataset with ID **101**.", "", "### What the test discovered",
        "- The expected acceptable range for this test is [0.0, 0.1] (interpreted according to test type).",
        "- The measured value is 0.25 and is outside the range of the thresholds.",
        "The issue is associated with the following features: age.",
        "The test reported these measure values: 0.25."])
    assert agent.summarize_test_metadata(Ctx(tests={101: EXAMPLE_TEST})) == (
        "The following is the test metadata <dataset_test_metadata>"
        + format_as_xml({"dataset_id": 101, "metadata": test_text}, root_tag="test_metadata")
        + "</dataset_test_metadata>")
    dataset_text = "\n".join([
        "The dataset with ID **d1** (object ID 101) was used in this analysis.",
        "It contains **4 rows** and **2 columns**.",
        "It is associated with the following variable names: df.", "", "### Column-by-column summary",
        "- **age** (dtype: `float64`):", "  - Contains 1 missing values.", "  - Has 3 unique values.",
        "  - Numeric values range from 20.0 to 40.0.", "  - Mean: 30.000, Standard deviation: 10.000.", "",
        "- **city** (dtype: `object`):", "  - Contains no missing values.", "  - Has 2 unique values.",
        "  - Categorical column with 2 categories.", "  - Sample categories: Oslo: 3, Rome: 1", "",
        "This summary provides an overview of the dataset's structure and value distributions."])
    assert agent.summarize_dataset_metadata(Ctx(datasets={101: EXAMPLE_DATASET})) == (
        "The following is the test metadata <dataset_metadata>"
        + format_as_xml({"dataset_id": "101", "metadata": dataset_text}, root_tag="metadata")
        + "</dataset_metadata>")


def test_empty_maps_give_the_bare_frames(agent):
    assert agent.summarize_test_metadata(Ctx()) == \
        "The following is the test metadata <dataset_test_metadata></dataset_test_metadata>"
    assert agent.summarize_dataset_metadata(Ctx()) == \
        "The following is the test metadata <dataset_metadata></dataset_metadata>"


def test_entries_follow_insertion_order(agent):
    text = agent.summarize_test_metadata(Ctx(tests={9: {"test_name": "b"}, 2: {"test_name": "a"}}))
    assert text.index("**b**") < text.index("**a**")


@pytest.mark.parametrize("test, expected", [
    ({}, ["The test **Unknown test** was executed.", "It is designed to: ",
          "The test was run on the dataset with ID **5**.", "", "### What the test discovered",
          "No specific features were flagged by the test.", "The test did not report any associated measures."]),
    ({"test_name": None, "description": None}, ["The test **None** was executed.", "It is designed to: None"]),
    ({"comparison_dataset_object_id": "", "model_object_id": ""}, ["It is designed to: "]),
    ({"comparison_dataset_object_id": "8", "model_object_id": "9"},
     ["It also compared this dataset to another dataset with ID **8**.",
      "The test involved a model identified as **9**."]),
    ({"results_summary": {"value": 0, "thresholds": []}}, ["### What the test discovered",
                                                           "No specific features were flagged by the test."]),
    # the results summary of a test result without issue table is a text: read as empty
    ({"results_summary": "No compatible results found"}, ["No specific features were flagged by the test."]),
    # the form the test-result summary stores: a one-item tuple holding the feature list
    ({"results_summary": {"features": (["age", "city"],), "measure": (None,)}},
     ["The issue is associated with the following features: ['age', 'city'].",
      "The test did not report any associated measures."]),
    ({"results_summary": {"features": "age", "measure": 3}}, ["No specific features were flagged by the test.",
                                                              "The test did not report any associated measures."]),
    ({"results_summary": {"features": [None, "b", None, "a"]}},
     ["The issue is associated with the following features: b, a."]),
    ({"terminal_features_set": ["x"], "features_grouped": True, "results_summary": {"features": ["age"]}},
     ["The issues that have their root cause in the datasets for this test are associated with the following "
      "features: x.", " These features are grouped together and any fix should address them as a whole not "
      "individually"]),
    ({"terminal_features_set": set(), "results_summary": {"features": ["age"]}},
     ["The issue is associated with the following features: age."]),
])
def test_test_lines(test, expected):
    lines = failed_test_lines(test, 5, test.get("terminal_features_set"), test.get("features_grouped"))
    assert lines == expected if len(expected) == 7 else _contains_run(lines, expected)


def _contains_run(lines, run):
    return any(lines[i:i + len(run)] == run for i in range(len(lines)))


@pytest.mark.parametrize("column, expected", [
    ({}, ["- **c** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.", ""]),
    ({"number_of_nulls": None}, ["  - Contains None missing values."]),
    ({"min": None, "max": 5.0, "mean": 2.5, "std": None}, ["  - Has None unique values.",
                                                           "  - Numeric values range from None to 5.0.", ""]),
    ({"min": None, "max": None, "mean": 2.5, "std": 1.0}, ["  - Has None unique values.", ""]),
    ({"min": 0.0, "max": 1.0, "mean": 2.5, "std": math.nan}, ["  - Mean: 2.500, Standard deviation: nan."]),
    ({"min": 0.0, "max": 1.0, "mean": 2.5, "std": 0.12345}, ["  - Mean: 2.500, Standard deviation: 0.123."]),
    ({"is_id_feature": True}, ["  - This column is marked as an identifier feature, meaning values uniquely "
                               "identify rows."]),
    ({"category_counts": {f"k{i}": 7 - i for i in range(7)}},
     ["  - Categorical column with 7 categories.", "  - Sample categories: k0: 7, k1: 6, k2: 5, k3: 4, k4: 3"]),
    ({"category_counts": {}}, ["  - Has None unique values.", ""]),
])
def test_column_lines(column, expected):
    lines = dataset_lines({"columns": {"c": column}})
    assert _contains_run(lines, expected), lines


def test_dataset_without_columns():
    assert dataset_lines({}) == [
        "The dataset with ID **None** (object ID None) was used in this analysis.",
        "It contains **None rows** and **None columns**.", "", "### Column-by-column summary",
        "This summary provides an overview of the dataset's structure and value distributions."]


def test_dataset_summary_of_a_scanned_frame(agent, scanned):
    """The metadata a scanned data state gives is read without a gap."""
    scan_result, _ = scanned
    state = next(s for s in scan_result.values if "df" in s.names)
    text = agent.summarize_dataset_metadata(Ctx(datasets={state.object_id: state.metadata_json()}))
    assert f"<dataset_id>{state.object_id}</dataset_id>" in text
    assert "The dataset originates from the function **pd.DataFrame**" in text
    assert "- **age** (dtype: `float64`):\n  - Contains 1 missing values." in text
