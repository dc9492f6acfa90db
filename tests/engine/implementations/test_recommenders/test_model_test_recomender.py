import pytest
from sklearn.linear_model import LogisticRegression

from vemo_ostrel.engine.entities.scanner import ModelState
from vemo_ostrel.engine.implementations.scanner.model_handlers import VALIDATION_PAIRS_ATTR
from vemo_ostrel.engine.implementations.test_recommenders import ModelTestRecommender

ONE = {"model": None, "dataset": None, "dataset_label": None}
TWO = {**ONE, "comparison_dataset": None, "comparison_dataset_label": None}


@pytest.fixture
def frames(make_state):
    """Named data states: train/train_y, first/first_y, second/second_y."""
    return {name: make_state({"a": [1, 2]}, name=name) for name in
            ("train", "train_y", "first", "first_y", "second", "second_y")}  # fmt: skip


@pytest.fixture
def pool(template, pool_of):
    return pool_of([
        template("scan_accuracy_metrics", category="model", models=1, parameters=dict(ONE)),
        template("scan_drift_metrics", category="model", datasets=2, models=1, parameters=dict(TWO)),
        template("no_model", category="model", models=0, parameters=dict(ONE)),
        template("no_data", category="model", datasets=0, models=1, parameters={"model": None}),
    ])  # fmt: skip


def model(frames, training=(), validation=(), labels=(), calls=None):
    state = ModelState(value=LogisticRegression(), names={"model"}, line_no=9)
    if training:
        state.training_dataset = frames[training[0]]
        state.training_labels = frames[training[1]] if len(training) > 1 else None
    state.validation_dataset = [frames[n] for n in validation]
    state.validation_labels = [frames[n] for n in labels]
    if calls is not None:
        # what the predict/evaluate hooks record: each call's features with its labels, or None
        object.__setattr__(state, VALIDATION_PAIRS_ATTR,
                           [(frames[f], frames[y] if y else None) for f, y in calls])  # fmt: skip
    return state


def bound(tests, frames):
    names = {s.object_id: s.state_name or next(iter(s.names)) for s in frames.values()}
    return [
        (t.name, tuple(names.get(t.parameters[k], "model") for k in t.parameters if k != "model"))
        for t in tests
    ]


@pytest.mark.parametrize(
    "links, expected",
    [
        ({}, []),
        ({"training": ("train", "train_y")}, []),  # fitted, never validated
        ({"validation": ["first"], "labels": ["first_y"]}, [("scan_accuracy_metrics", ("first", "first_y"))]),
        (
            {"training": ("train",), "validation": ["first"], "labels": ["first_y"]},
            [("scan_accuracy_metrics", ("first", "first_y"))],  # no training labels: no comparison
        ),
        (
            {"training": ("train", "train_y"), "validation": ["first", "second"], "labels": ["first_y", "second_y"]},
            [
                ("scan_accuracy_metrics", ("first", "first_y")),
                ("scan_accuracy_metrics", ("second", "second_y")),
                ("scan_drift_metrics", ("train", "train_y", "first", "first_y")),
                ("scan_drift_metrics", ("train", "train_y", "second", "second_y")),
            ],
        ),
        # lists from a model state made without the hooks pair by position; surplus entries are unused
        ({"validation": ["first", "second"], "labels": ["first_y"]}, [("scan_accuracy_metrics", ("first", "first_y"))]),
        # the first predict call found no labels: the second call's labels belong to its own features
        (
            {"validation": ["first", "second"], "labels": ["second_y"],
             "calls": [("first", None), ("second", "second_y")]},
            [("scan_accuracy_metrics", ("second", "second_y"))],
        ),
    ],
    ids=["nothing", "fit-only", "one-pair", "fit-without-labels", "two-pairs", "by-position", "by-call"],
)
def test_tests_are_bound_to_the_models_own_data(frames, pool, record, links, expected):
    state = model(frames, **links)
    tests = ModelTestRecommender(pool).recommend(state=state, target_state=frames["train"])
    assert bound(tests, frames) == expected
    assert pool.untouched()
    for test in tests:
        assert test.parameters["model"] == state.object_id
        assert list(test.metadata["parameters"]) == list(test.parameters)
        assert test.metadata["parameters"]["model"] == record(state)
    assert len({id(t.metadata["parameters"]) for t in tests}) == len(tests)  # copies share nothing


def test_a_data_state_gets_nothing(frames, pool):
    assert ModelTestRecommender(pool).recommend(state=frames["train"]) == []
