import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.implementations.test_recommenders import DistributionChangesTestRecommender

TEMPLATES = ("scan_drift_metrics", "scan_distribution_change")


@pytest.fixture
def pool(template, pool_of):
    return pool_of([
        template(name, category="distribution_differences", datasets=2, metadata={"k": 1},
                 parameters={"dataset": None, "comparison_dataset": None, "features": None, "bins": 10})
        for name in TEMPLATES
    ])  # fmt: skip


def columns(*names):
    return {name: [1.0, 2.0] for name in names}


def groups(tests, state):
    return [(t.parameters["comparison_dataset"], sorted(t.parameters["features"])) for t in tests[:: len(TEMPLATES)]]


def test_chain_covers_features_from_the_oldest_ancestor_first(make_state, pool, record):
    a = make_state(columns("x"), name="a", line=1)
    b = make_state(columns("x", "y"), name="b", line=2, parents=[a])
    c = make_state(columns("x", "y", "z"), name="c", line=3, parents=[b])
    tests = DistributionChangesTestRecommender(pool).recommend(state=c, target_state=a)
    assert [t.name for t in tests] == list(TEMPLATES) * 2
    assert groups(tests, c) == [(a.object_id, ["x"]), (b.object_id, ["x", "y"])]  # z stays uncovered
    assert tests[0].parameters["dataset"] == c.object_id and tests[0].parameters["bins"] == 10
    assert tests[0].metadata == {"parameters": {"dataset": record(c), "comparison_dataset": record(a)}}
    assert pool.untouched()


def test_the_walk_passes_through_parents_sharing_another_feature(make_state, pool):
    a = make_state(columns("y"), name="a", line=1)
    b = make_state(columns("x"), name="b", line=2, parents=[a])
    c = make_state(columns("x", "y"), name="c", line=3, parents=[b])
    tests = DistributionChangesTestRecommender(pool).recommend(state=c)
    assert groups(tests, c) == [(a.object_id, ["y"]), (b.object_id, ["x"])]


def test_two_parents_each_cover_their_feature(make_state, pool):
    p = make_state(columns("x"), name="p", line=1)
    q = make_state(columns("y"), name="q", line=2)
    c = make_state(columns("x", "y"), name="c", line=3, parents=[p, q])
    assert sorted(groups(DistributionChangesTestRecommender(pool).recommend(state=c), c)) == sorted(
        [(p.object_id, ["x"]), (q.object_id, ["y"])]
    )


def test_a_cycle_in_the_lineage_ends_the_walk(make_state, pool):
    a = make_state(columns("x"), name="a", line=1)
    b = make_state(columns("x"), name="b", line=2, parents=[a])
    a.parent.add(b)  # a link back to a state already on the path
    c = make_state(columns("x"), name="c", line=3, parents=[b])
    assert groups(DistributionChangesTestRecommender(pool).recommend(state=c), c) == [(a.object_id, ["x"])]


@pytest.mark.parametrize("case", ["no-parents", "no-numerical", "parent-shares-nothing", "model-parent"])
def test_nothing_to_compare_gives_nothing(make_state, pool, case):
    older = make_state(columns("x"), name="older")
    if case == "no-parents":
        state = make_state(columns("x"))
    elif case == "no-numerical":
        state = make_state({"t": ["u", "v"]}, parents=[older])
    elif case == "parent-shares-nothing":
        state = make_state(columns("x"), parents=[make_state(columns("y"), parents=[older])])
    else:
        state = make_state(columns("x"))
        model = ModelState(value=LogisticRegression(), line_no=1)
        model.parent.add(older)
        state.parent.add(model)
    assert DistributionChangesTestRecommender(pool).recommend(state=state) == []


def test_templates_without_a_dataset_are_copied_per_grandparent(make_state, template, pool_of):
    pool = pool_of([template("plain", category="distribution_differences", parameters={"x": 1}, metadata={"k": 1})])
    a = make_state(columns("x"), name="a")
    c = make_state(columns("x"), name="c", parents=[a])
    assert [(t.parameters, t.metadata) for t in DistributionChangesTestRecommender(pool).recommend(state=c)] == [
        ({"x": 1}, {"k": 1})
    ]
