"""TensorFlow stays out of the main environment (a 1.6 GB install and a slow import): its kinds
are tested on a small stand-in of `tf.Tensor` and `tf.data.Dataset` that behaves like the real
ones where the kinds touch them."""
import importlib.util
import sys
import types

import numpy as np
import pytest

from vemo_ostrel.engine.entities.scanner import datastate_objects
from vemo_ostrel.engine.entities.scanner.datastate_factory import DataStateFactory

INFINITE, UNKNOWN = -1, -2


class TensorSpec:
    def __init__(self, shape):
        self.shape = shape


class Tensor:
    def __init__(self, array, shape=None):
        self._array = np.asarray(array)
        self.shape = tuple(self._array.shape) if shape is None else shape

    def numpy(self):
        return self._array


class Dataset:
    def __init__(self, elements, spec, cardinality=None):
        self.elements, self.element_spec = elements, spec
        self._cardinality = len(elements) if cardinality is None else cardinality

    def cardinality(self):
        return np.int64(self._cardinality)

    def reduce(self, initial, fn):
        state = initial
        for element in self.elements:
            state = fn(state, element)
        return state

    def batch(self, size):
        first = self.elements[0]
        if isinstance(first, dict):
            stacked = {k: np.stack([e[k] for e in self.elements[:size]]) for k in first}
        elif isinstance(first, tuple):
            stacked = tuple(np.stack([e[i] for e in self.elements[:size]]) for i in range(len(first)))
        else:
            stacked = np.stack(self.elements[:size])
        return types.SimpleNamespace(get_single_element=lambda: stacked)


@pytest.fixture
def tf_kinds(monkeypatch):
    """The kind module loaded afresh beside a stand-in TensorFlow; the registry is restored."""
    tf = types.ModuleType("tensorflow")
    tf_data = types.ModuleType("tensorflow.data")
    tf.Tensor, tf.TensorSpec, tf.data = Tensor, TensorSpec, tf_data
    tf_data.Dataset, tf_data.INFINITE_CARDINALITY, tf_data.UNKNOWN_CARDINALITY = Dataset, INFINITE, UNKNOWN
    monkeypatch.setitem(sys.modules, "tensorflow", tf)
    monkeypatch.setitem(sys.modules, "tensorflow.data", tf_data)
    saved, saved_by_name = dict(DataStateFactory.registry), dict(DataStateFactory.by_name)
    spec = importlib.util.spec_from_file_location("_tf_kinds_under_test", datastate_objects.__file__)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, spec.name, module)
    spec.loader.exec_module(module)
    yield module
    DataStateFactory.registry.clear()
    DataStateFactory.registry.update(saved)
    DataStateFactory.by_name.clear()
    DataStateFactory.by_name.update(saved_by_name)


def test_registered_last_and_log_level_set(tf_kinds, monkeypatch):
    assert DataStateFactory.registered_types()[-2:] == [Dataset, Tensor]
    import os

    assert os.environ["TF_CPP_MIN_LOG_LEVEL"] == "3"


@pytest.mark.parametrize(
    "tensor, names, rows",
    [
        (Tensor(np.zeros((5, 3))), ["tensor_generic_col0", "tensor_generic_col1", "tensor_generic_col2"], 5),
        (Tensor(np.zeros(5)), ["tensor_generic_col1"], 5),
        (Tensor(np.zeros((0, 2)), shape=(None, 2)), ["tensor_generic_col0", "tensor_generic_col1"], 0),
    ],
)
def test_tensor_kind(tf_kinds, tensor, names, rows):
    state = tf_kinds.TensorflowTensorState(line_no=1, value=tensor)
    assert state.features == names and len(state) == rows
    assert list(state.dataframe.columns) == names


def test_dataset_frame_is_built_from_its_elements(tf_kinds):
    mapping = Dataset([{"a": np.int64(i), "b": np.float64(i / 2)} for i in range(4)], {"a": TensorSpec(()), "b": None})
    state = tf_kinds.TensorflowDatasetState(line_no=1, value=mapping)
    assert state.features == ["a", "b"] and len(state) == 4
    assert state.dataframe.to_dict("list") == {"a": [0, 1, 2, 3], "b": [0.0, 0.5, 1.0, 1.5]}
    pairs = Dataset([(np.arange(2) + i, np.int64(i)) for i in range(3)], (TensorSpec((2,)), TensorSpec(())))
    state = tf_kinds.TensorflowDatasetState(line_no=1, value=pairs, datastate_type="dataset")
    assert state.features == ["tensorflow_dataset_dataset_col1", "tensorflow_dataset_dataset_col2"]
    frame = state.dataframe
    assert list(frame.columns) == [
        "tensorflow_dataset_dataset_col1_0", "tensorflow_dataset_dataset_col1_1", "tensorflow_dataset_dataset_col2"
    ]
    assert frame["tensorflow_dataset_dataset_col2"].tolist() == [0, 1, 2]
    single = tf_kinds.TensorflowDatasetState(line_no=1, value=Dataset([np.float64(1.0)] * 2, TensorSpec(())))
    assert single.features == ["tensorflow_dataset_generic_col1"] and single.dataframe.shape == (2, 1)
    other = tf_kinds.TensorflowDatasetState(line_no=1, value=Dataset([], "other"))
    assert other.features == [] and len(other) == 0 and other.dataframe.empty


def test_dataset_length_with_unknown_and_infinite_cardinality(tf_kinds):
    unknown = tf_kinds.TensorflowDatasetState(line_no=1, value=Dataset([np.int64(1)] * 7, TensorSpec(()), UNKNOWN))
    assert len(unknown) == 7 and type(unknown.__len__()) is int and bool(unknown)
    infinite = tf_kinds.TensorflowDatasetState(line_no=1, value=Dataset([np.int64(1)], TensorSpec(()), INFINITE))
    with pytest.raises(TypeError, match="infinite"):
        len(infinite)
    with pytest.raises(TypeError, match="infinite"):
        infinite.dataframe
