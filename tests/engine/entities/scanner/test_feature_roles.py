import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataframeState, ModelState


def state_of(frame):
    return DataframeState(line_no=1, value=frame)


@pytest.mark.parametrize(
    "column, categorical",
    [
        ([7] * 20, False),  # 1/20 is not below 0.05
        ([7] * 21, True),
        ([1, 2] * 30, True),  # small whole numbers
        (["1", "2"] * 30, True),  # whole numbers as text
        (["2021-01-01", "2021-02-01"] * 30, False),  # dates that are not numbers
        (["red", "blue"] * 30, True),  # labels
        ([None] * 30, False),  # nothing present
        ([[1], [2]] * 30, False),  # unhashable values are skipped, not raised
    ],
)
def test_categorical_rule(column, categorical):
    assert ("c" in state_of(pd.DataFrame({"c": column})).categorical_features) is categorical


def test_categorical_sampling_repeats():
    # 150 values, about 91% dates and no numbers: a sample of 100 lies near the 0.9 date share,
    # so an unseeded sample would flip the answer from read to read.
    column = pd.Series(["2021-01-01", "2021-02-01"] * 68 + ["x"] * 14).sample(frac=1, random_state=1)
    state = state_of(pd.DataFrame({"c": column.to_numpy()}))
    assert len({tuple(state.categorical_features) for _ in range(40)}) == 1


@pytest.mark.parametrize(
    "frame, ids",
    [
        (pd.DataFrame({"a": [1], "f": [0.5], "s": ["x"]}), ["a", "s"]),  # one row: all but floats
        (pd.DataFrame({"a": []}), []),
        (pd.DataFrame({"Customer_ID": [1] * 50, "score_id": [0.1] * 50}), ["Customer_ID"]),
        (pd.DataFrame({"k": list(range(91)) + [0] * 9}), ["k"]),
        (pd.DataFrame({"k": list(range(90)) + [0] * 10}), []),
        (pd.DataFrame({"k": pd.array(list(range(50)) + [None] * 50, dtype="Int64")}), ["k"]),
        (pd.DataFrame({"all_id": [None] * 5, "none": [None] * 5}, dtype=object), ["all_id"]),
    ],
)
def test_identifier_rule(frame, ids):
    assert state_of(frame).id_features == ids


def test_roles_follow_the_live_frame_but_identifiers_are_kept():
    frame = pd.DataFrame({"x": np.arange(300) % 3, "t": ["a"] * 300})
    state = state_of(frame)
    first = state.id_features
    frame["new_id"] = 1
    assert state.id_features is first and "new_id" not in first
    assert "new_id" in state.numerical_features and "new_id" in state.categorical_features


def test_empty_frame():
    state = state_of(pd.DataFrame())
    assert state.numerical_features == [] == state.categorical_features == state.id_features
    assert state.number_of_features() == 0


def test_feature_mapping_and_presence(frame_state, model):
    parent = frame_state(pd.DataFrame({"a": [1], "dropped": [2]}))
    model_parent = ModelState(line_no=1, value=model)
    child = frame_state(pd.DataFrame({"a": [1], "own": [3]}), parents=[parent, model_parent])
    mapping = child.feature_mapping
    assert mapping == {"a": {parent}, "own": set(), "dropped": {parent}}
    assert mapping["absent"] == set() and "absent" in mapping
    assert child.feature_present("own") and child.feature_present_in_datastate("own")
    assert not child.feature_present("dropped") and child.number_of_features() == 2


def test_identifiers_in_lineage_skip_models_and_count_shared_ancestors_once(frame_state, model):
    grand = frame_state(pd.DataFrame({"g_id": [1, 1]}))
    left = frame_state(pd.DataFrame({"l_id": [1, 1]}), parents=[grand])
    right = frame_state(pd.DataFrame({"v": [1.0, 1.0]}), parents=[grand])
    fitted = ModelState(line_no=1, value=model, parent={left})
    prediction = frame_state(pd.DataFrame({"p": [0.1, 0.2]}), parents=[fitted, right, left])
    assert prediction.id_features_in_lineage == {"g_id", "l_id"}
    assert grand.id_features_in_lineage == {"g_id"}
