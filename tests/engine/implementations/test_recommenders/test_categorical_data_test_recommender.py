import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.implementations.test_recommenders import CategoricalDataTestRecommender

CITY = ["a", "b"] * 30  # two values in sixty rows: categorical
OTHER = ["x", "y", "z"] * 20


@pytest.fixture
def lineage(make_state):
    first = make_state({"city": CITY, "n": range(60)}, name="first", line=1)
    second = make_state({"city": CITY}, name="second", line=2)
    unrelated = make_state({"kind": OTHER}, name="unrelated", line=3)
    model = ModelState(value=LogisticRegression(), line_no=4)
    state = make_state({"city": CITY, "kind": OTHER}, name="state", line=5, parents=[first, second, unrelated])
    state.parent.add(model)
    return state, first, second


def test_each_template_is_bound_to_each_parent_sharing_a_categorical_feature(lineage, template, pool_of, record):
    state, first, second = lineage
    pool = pool_of([
        template("unknown_missing_categories_scan", category="categorical_data", datasets=2, metadata={"k": 1}),
        template("scan_categorical_data_metrics", category="categorical_data", datasets=2,
                 parameters={"dataset": 5, "metric_filter": ["m"]}),
    ])  # fmt: skip
    tests = CategoricalDataTestRecommender(pool).recommend(state=state, target_state=first)
    assert [(t.name, t.parameters["comparison_dataset"]) for t in tests] == [
        ("unknown_missing_categories_scan", first.object_id), ("unknown_missing_categories_scan", second.object_id),
        ("scan_categorical_data_metrics", first.object_id), ("scan_categorical_data_metrics", second.object_id),
    ]  # fmt: skip
    assert all(t.parameters["dataset"] == state.object_id for t in tests)
    assert tests[3].parameters["metric_filter"] == ["m"]
    assert tests[0].metadata == {"parameters": {"dataset": record(state), "comparison_dataset": record(first)}}
    assert pool.untouched()


def test_templates_without_a_dataset_are_copied_once_per_parent(lineage, template, pool_of):
    state, _, _ = lineage
    pool = pool_of([template("plain", category="categorical_data", parameters={"x": 1}, metadata={"k": 1})])
    tests = CategoricalDataTestRecommender(pool).recommend(state=state)
    assert [(t.parameters, t.metadata) for t in tests] == [({"x": 1}, {"k": 1})] * 2


@pytest.mark.parametrize(
    "frame, parent_frame",
    [({"city": CITY}, None), ({"n": range(60)}, {"n": range(60)}), ({"city": CITY}, {"kind": OTHER})],
    ids=["no-parents", "no-categorical", "nothing-shared"],
)
def test_no_shared_categorical_feature_gives_nothing(make_state, template, pool_of, frame, parent_frame):
    parents = [make_state(parent_frame)] if parent_frame else []
    state = make_state(frame, parents=parents)
    pool = pool_of([template("unknown_missing_categories_scan", category="categorical_data", datasets=2)])
    assert CategoricalDataTestRecommender(pool).recommend(state=state) == []
