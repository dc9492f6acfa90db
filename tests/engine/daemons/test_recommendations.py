"""Recommendation records for a scan: the shipped training example, and the ordering and failure rules."""
import json
import re
from pathlib import Path

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import vemo_ostrel.engine.implementations.test_recommenders as recommenders
from vemo_ostrel.engine.daemons.utils import generate_recommendations, get_all_recommenders
from vemo_ostrel.engine.entities.scanner import DataStateFactory, ModelState
from vemo_ostrel.engine.entities.test_config import Category, EntityTest
from vemo_ostrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from vemo_ostrel.engine.implementations.test_recommenders import RecommenderRepository
from vemo_ostrel.engine.test_pool import ConfigTestPool

SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "scripts" / "train_credit.py"
KEYS = ["vemo_api", "description", "code_line", "line_no", "test_id", "content", "rank"]
TEST_ID = re.compile(r"(.+)__[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@pytest.fixture(scope="module")
def scanned():
    result = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), {"__file__": str(SCRIPT)})
    assert result.scan_errors is None
    return result


@pytest.fixture(scope="module")
def repository():
    return RecommenderRepository(get_all_recommenders(), ConfigTestPool())


def test_the_training_example_gets_ranked_records_for_its_frames_and_model(scanned, repository):
    records = generate_recommendations(repository, scanned)
    assert json.loads(json.dumps(records)) == records  # the reply is plain JSON
    assert all(list(r) == KEYS for r in records)

    (model,) = scanned.get_models()
    model_data = {model.training_dataset.object_id, model.training_labels.object_id}
    model_data |= {s.object_id for s in model.validation_dataset + model.validation_labels}
    for r in records:
        content = r["content"]
        assert "version" not in content and r["vemo_api"] == "vemo." + content["alias"]
        assert TEST_ID.fullmatch(r["test_id"]).group(1) == content["alias"]
        bound_to_model_data = any(v in model_data for v in content["parameters"].values() if isinstance(v, int))
        general = content["category"] == Category.GENERAL
        expected = 1 if content["category"] == Category.MODEL else 3 if general and bound_to_model_data else 4
        assert r["rank"] == expected, r["vemo_api"]

    ranks = [r["rank"] for r in records]
    assert ranks == sorted(ranks) and {1, 3, 4} <= set(ranks)
    model_records = [r for r in records if r["rank"] == 1]
    assert {r["vemo_api"] for r in model_records} >= {"vemo.scan_accuracy_metrics", "vemo.scan_drift_metrics"}
    assert model_records[0]["code_line"] == "Line 24: model = LogisticRegression(max_iter=1000)"
    assert model_records[0]["content"]["parameters"]["model"] == model.object_id

    # within a rank: candidate-state order, then the repository's order for the state
    expected_order = [
        (state.line_no, test.alias, test.get_test_rank(scanned))
        for state in scanned.candidate_test_states
        for test in repository.recommend(state)
    ]
    expected_order.sort(key=lambda item: item[2])
    assert [(r["line_no"], r["content"]["alias"], r["rank"]) for r in records] == expected_order
    lines = {r["line_no"] for r in records}
    assert {18, 21, 22, 23, 24, 26} <= lines


def test_records_of_one_test_get_their_own_ids(scanned, repository):
    first, second = (generate_recommendations(repository, scanned) for _ in range(2))
    assert [r["content"] for r in first] == [r["content"] for r in second]
    ids = [r["test_id"] for r in first + second]
    assert len(set(ids)) == len(ids)


def make_test(name, category, models=0):
    return EntityTest.model_validate({
        "name": name, "category": category, "parameters": {"dataset": None}, "number_of_datasets_required": 1,
        "number_of_models_required": models, "description": name, "feature_type": ["numerical"],
        "version": "2.0.0", "active": True,
    })  # fmt: skip


class Repository:
    def __init__(self, answers):
        self.answers = answers

    def recommend(self, state, target_state=None):
        assert target_state is None
        return [t.model_copy(deep=True) for t in self.answers[state.line_no]]


class Scan:
    def __init__(self, states):
        self.candidate_test_states = states

    def get_models(self):
        return []


def frame_state(line, source=None):
    import astroid

    state = DataStateFactory.create_datastate(line_no=line, value=pd.DataFrame({"a": [line]}))
    state.node = None if source is None else astroid.extract_node(source)
    return state


def test_equal_ranks_keep_state_then_repository_order():
    first, second = frame_state(12, "df = pd.read_csv(path)"), frame_state(14, "out = df.copy()")
    repository = Repository({
        12: [make_test("scan_outliers", "univariate"), make_test("scan_missing_data", "general", models=1)],
        14: [make_test("scan_sparsity", "general", models=1)],
    })  # fmt: skip
    records = generate_recommendations(repository, Scan([first, second]))
    assert [(r["line_no"], r["vemo_api"], r["rank"]) for r in records] == [
        (12, "vemo.scan_missing_data", 2), (14, "vemo.scan_sparsity", 2), (12, "vemo.scan_outliers", 4),
    ]  # fmt: skip
    assert records[0]["code_line"] == "Line 12: df = pd.read_csv(path)"
    assert generate_recommendations(repository, Scan([])) == []


def test_a_state_without_a_statement_keeps_its_records_and_the_others():
    # data the model hooks captured from an argument expression has no statement of its own
    nodeless, named = frame_state(30), frame_state(31, "y = frame['target']")
    repository = Repository({30: [make_test("scan_outliers", "general")], 31: [make_test("scan_sparsity", "general")]})
    records = generate_recommendations(repository, Scan([nodeless, named]))
    assert [(r["code_line"], r["vemo_api"]) for r in records] == [
        ("Line 30: ", "vemo.scan_outliers"), ("Line 31: y = frame['target']", "vemo.scan_sparsity"),
    ]  # fmt: skip


def test_the_service_uses_the_exported_recommenders_in_order():
    classes = get_all_recommenders()
    assert [c.__name__ for c in classes] == [
        "DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
        "ModelTestRecommender", "UnivariateTestRecommender", "CategoricalDataTestRecommender",
    ]  # fmt: skip
    assert all(getattr(recommenders, c.__name__) is c for c in classes)
    model = ModelState(value=LogisticRegression(), line_no=1)
    assert RecommenderRepository(classes, ConfigTestPool()).recommend(model) == []  # never fitted nor validated


def test_recommended_builtin_tests_run_on_the_captured_frames(scanned, repository):
    records = [r for r in generate_recommendations(repository, scanned) if r["vemo_api"] == "vemo.z_score"]
    assert {r["line_no"] for r in records} >= {18, 21}
    for r in records:
        config = EntityTest.model_validate({**r["content"], "version": "2.0.0"})
        parameters = dict(config.parameters)
        state = scanned.get_dataframe_state_by_object_id(parameters.pop("dataset"))
        segments, issues, summary = config.test(dataset=state, **parameters)
        assert segments is None and len(summary) == len(state.numerical_features)
        assert summary["total_issues_tested"].eq(len(state)).all()

    credit = scanned.get_dataframe_state("credit")
    parameters = {"dataset": credit.object_id, "rule_logic": "age >= 21"}
    rule = EntityTest.model_validate({**make_test("pandas_logic_test", "data_patterns").model_dump(),
                                      "parameters": parameters})  # fmt: skip
    segments, issues, summary = rule.test(dataset=credit, rule_logic=rule.parameters["rule_logic"])
    assert segments["number_of_samples"][0] == len(credit) == summary["total_issues_tested"][0]
    assert summary["issues_found"][0] == len(credit.value.query("not (age >= 21)")) == len(issues)
