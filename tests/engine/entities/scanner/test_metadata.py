import json

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.engine.entities.scanner import DataframeState, FunctionMapping, ModelState


@pytest.fixture
def meta():
    frame = pd.DataFrame(
        {
            "small": [1, 2] * 30,
            "user_id": np.arange(60),
            "text": [f"t{i}" for i in range(60)],
            "empty": [np.nan] * 60,
            "one": [5.0] + [np.nan] * 59,
            "spread": np.linspace(0, 1, 60),
            "big": [np.inf] + list(np.linspace(0, 1, 59)),
        }
    )
    state = DataframeState(line_no=1, value=frame, names={"b", "a"})
    return state, state.metadata_json()


def test_data_state_metadata_layout(meta):
    state, data = meta
    assert list(data) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert data["object_id"] == str(id(state.value)) and data["variable_names"] == ["a", "b"]
    assert data["table"] == {"number_of_rows": 60, "number_of_columns": 7}
    assert data["parent_function"] is None
    columns = data["columns"]
    assert columns["small"]["category_counts"] == {"1": 30, "2": 30} and "mean" not in columns["small"]
    assert list(columns["user_id"]) == ["dtype", "number_of_nulls", "number_of_unique", "is_id_feature"]
    assert columns["user_id"]["is_id_feature"] is True
    assert list(columns["text"]) == ["dtype", "number_of_nulls", "number_of_unique", "is_id_feature"]
    assert columns["empty"]["number_of_nulls"] == 60
    assert [columns["empty"][k] for k in ("min", "max", "mean", "std")] == [None] * 4
    assert columns["spread"]["max"] == 1.0


def test_metadata_is_strict_json(meta):
    _, data = meta
    text = json.dumps(data, allow_nan=False)
    assert json.loads(text)["columns"]["one"] == {
        "dtype": "float64", "number_of_nulls": 59, "number_of_unique": 1, "is_id_feature": False,
        "min": 5.0, "max": 5.0, "mean": 5.0, "std": None,
    }
    assert data["columns"]["big"]["max"] is None and data["columns"]["big"]["mean"] is None


def test_durations_are_described_by_their_nanoseconds():
    hours = pd.to_timedelta(np.r_[np.tile([1.0, 2.0, 4.0], 19), [np.nan, 1.0, 2.0]], unit="h")
    column = DataframeState(line_no=1, value=pd.DataFrame({"waited": hours})).metadata_json()["columns"]["waited"]
    json.dumps(column, allow_nan=False)
    assert column["number_of_nulls"] == 1
    assert (column["min"], column["max"]) == (3600e9, 4 * 3600e9)
    assert column["mean"] == pytest.approx(hours.mean().value)


def test_metadata_edges():
    empty = DataframeState(line_no=1, value=pd.DataFrame(), parent_func_mapping=FunctionMapping(function_name="f"))
    data = empty.metadata_json()
    assert data["table"] == {"number_of_rows": 0, "number_of_columns": 0} and data["columns"] == {}
    assert data["parent_function"]["function_name"] == "f"


def test_model_metadata(model):
    def data(rows):
        return DataframeState(line_no=1, value=pd.DataFrame({"a": range(rows)}))

    bare = ModelState(line_no=1, value=model, names={"m"}).metadata_json()
    assert list(bare) == ["id", "object_id", "model", "variable_names", "training_dataset", "validation_datasets"]
    assert bare["training_dataset"] == {"features": None, "labels": None} and bare["validation_datasets"] == []
    labels = data(3)
    state = ModelState(
        line_no=1, value=model, training_dataset=data(0), training_labels=labels,
        validation_dataset=[data(2), data(2)], validation_labels=[labels],
    )
    full = state.metadata_json()
    assert full["training_dataset"] == {"features": None, "labels": str(labels.state_id)}
    assert len(full["validation_datasets"]) == 1
    json.dumps(full, allow_nan=False)
