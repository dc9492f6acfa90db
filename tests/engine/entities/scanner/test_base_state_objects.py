import uuid

import astroid
import numpy as np
import pandas as pd
import pydantic
import pytest

from vemo_ostrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    ClassifierProtocol,
    DataframeState,
    DataStateType,
    FunctionMapping,
    ModelState,
    State,
    UnstructuredState,
)


def test_state_key_ignores_everything_but_value_identity_and_stack():
    value = [1, 2]
    first = State(line_no=1, value=value, func_stack=("main",), names={"a"})
    second = State(
        line_no=9, value=value, func_stack=("main",), names={"b"}, state_name="b",
        parent_func_mapping=FunctionMapping(), node=astroid.extract_node("x = 1"),
    )
    assert first == second and hash(first) == hash(second)
    kept = {first, second}
    assert len(kept) == 1 and next(iter(kept)) is first


@pytest.mark.parametrize(
    "stack_a, stack_b, equal",
    [(("main",), ("main", "f"), False), (("main",), ("main",), True), ((), (), True)],
)
def test_state_key_by_stack(stack_a, stack_b, equal):
    shared = 7  # an object the interpreter shares between names
    a = State(line_no=1, value=shared, func_stack=stack_a)
    b = State(line_no=2, value=7, func_stack=stack_b)
    assert (a == b) is equal and (hash(a) == hash(b)) is equal


def test_equal_contents_are_different_states_and_kinds_do_not_matter():
    assert State(line_no=1, value=[1]) != State(line_no=1, value=[1])
    frame = pd.DataFrame({"a": [1]})
    assert DataframeState(line_no=1, value=frame) == UnstructuredState(line_no=2, value=frame)


@pytest.mark.parametrize("other", [1, None, "text"])
def test_state_is_unequal_to_non_states_on_either_side(other):
    state = State(line_no=1, value=other)
    assert (state == other) is False
    assert (other == state) is False


def test_defaults_are_fresh_per_record():
    a, b = State(line_no=1, value=1), State(line_no=1, value=2)
    assert a.names == set() and a.parent == set() and a.children == set()
    assert a.state_name is None and a.parent_func_mapping is None and a.node is None
    assert a.func_stack == ()
    assert a.state_id != b.state_id and a.names is not b.names and a.parent is not b.parent


@pytest.mark.parametrize(
    "kwargs",
    [
        {"value": 1},
        {"line_no": 1},
        {"line_no": 1, "value": 1, "node": "not a node"},
        {"line_no": 1, "value": 1, "parent_func_mapping": {"x": 1, "function_name": 3}},
        {"line_no": 1, "value": 1, "func_stack": (1, 2)},
    ],
)
def test_invalid_states_are_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        State(**kwargs)


def test_function_mapping_metadata():
    mapping = FunctionMapping()
    meta = mapping.metadata_json()
    assert list(meta) == ["function_name", "function_id", "dataset_function_arguments"]
    assert meta["function_name"] == "Anonymous" and len(meta["function_id"]) == 36
    assert meta["dataset_function_arguments"] == []
    argument = uuid.uuid4()
    assert FunctionMapping(function_arguments={argument}).metadata_json()["dataset_function_arguments"] == [
        str(argument)
    ]


def test_dump_and_repr_leave_out_links_and_node():
    parent = State(line_no=1, value=1)
    state = State(line_no=2, value=2, node=astroid.extract_node("x = 1"), parent={parent})
    parent.children.add(state)
    dump = state.metadata_json()
    assert not {"parent", "children", "node"} & set(dump)
    assert list(dump) == ["state_id", "names", "state_name", "line_no", "value", "parent_func_mapping", "func_stack"]
    text = repr(state)
    assert "parent=" not in text and "children=" not in text and "node=" not in text
    assert list(UnstructuredState(line_no=1, value=1).metadata_json())[-1] == "library_used"


def test_classifier_protocol_is_structural(model):
    class OnlyFit:
        def fit(self, x, y):
            return self

    assert isinstance(model, ClassifierProtocol)
    assert not isinstance(OnlyFit(), ClassifierProtocol)
    with pytest.raises(pydantic.ValidationError):
        ModelState(line_no=1, value=OnlyFit())


def test_model_state_defaults(model):
    a, b = ModelState(line_no=1, value=model), ModelState(line_no=1, value=model)
    assert a.training_dataset is None and a.training_labels is None
    assert a.validation_dataset == [] and a.validation_dataset is not b.validation_dataset


def test_data_state_type_and_laziness():
    assert DataStateType.LABELS == "labels" and DataStateType("labels") is DataStateType.LABELS
    state = DataframeState(line_no=1, value=pd.DataFrame())
    assert state.datastate_type is DataStateType.GENERIC and state.is_lazy is False
    assert DataframeState(line_no=1, value=pd.DataFrame(), datastate_type="dataset").datastate_type is (
        DataStateType.DATASET
    )
    with pytest.raises(pydantic.ValidationError):
        DataframeState(line_no=1, value=pd.DataFrame(), datastate_type="other")


def test_abstract_kinds_cannot_be_instantiated():
    class NoLength(AbstractDataState[np.ndarray]):
        @property
        def features(self):
            return []

        @property
        def dataframe(self):
            return pd.DataFrame()

    for abstract in (AbstractDataState, AbstractAgentState, NoLength):
        with pytest.raises(TypeError):
            abstract(line_no=1, value=np.zeros(1))
