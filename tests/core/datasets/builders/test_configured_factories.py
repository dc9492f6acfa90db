import json
import logging

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core import config as cfg
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.config import vemo_config
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.datasets.builders import simple_dataset_builder as sdb
from vemo_ostrel.core.datasets.builders.simple_dataset_builder import DatasetError
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from vemo_ostrel.core.utils import load_sample

SEX = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture(autouse=True)
def fresh_config():
    def wipe():
        cfg._current_config.clear()
        cfg._current_scan_names.clear()
        cfg._current_overriden_config.clear()

    wipe()
    yield
    wipe()


@pytest.fixture(scope="module")
def credit():
    return load_sample("credit")


@pytest.fixture
def config_file(tmp_path):
    def write(section):
        path = tmp_path / "vemo.json"
        path.write_text(json.dumps({"dataset": section}))
        return path

    return write


def sizes(ds):
    return ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples


def split_frames(df):
    parts = df.iloc[:1200], df.iloc[1200:1600], df.iloc[1600:]
    return {
        kw: value
        for name, part in zip(("training", "validation", "testing"), parts)
        for kw, value in ((f"{name}_features", part.drop(columns="target")), (f"{name}_target", part[["target"]]))
    }


# ---------------------------------------------------------------- simple builder


def test_dataset_on_sample_data(credit):
    original = credit.copy()
    ds = SimpleDatasetBuilder.dataset(credit, label="target", prediction="prediction", name="credit")
    assert isinstance(ds, SimplePandasDataset) and ds.name == "credit"
    assert sizes(ds) == (1600, 400, 0)
    assert ds.target_name == "target" and ds.prediction_name == "prediction"
    assert set(ds.categorical_features) == {"gender", "employment", "housing", "credit_history", "purpose"}
    pd.testing.assert_frame_equal(credit, original)
    again = SimpleDatasetBuilder.dataset(credit, label="target", prediction="prediction", register_creation=False)
    assert again.checksum == ds.checksum


def test_dataset_target_defaults_to_last_column(credit):
    ds = SimpleDatasetBuilder.dataset(credit.drop(columns="prediction"))
    assert ds.target_name == "target" and not ds.has_predictions


def test_datasets_on_sample_data(credit):
    frames = split_frames(credit)
    originals = {k: v.copy() for k, v in frames.items()}
    ds = SimpleDatasetBuilder.datasets(**frames, label="target")
    assert sizes(ds) == (1200, 400, 400) and ds.target_name == "target"
    for key, value in frames.items():
        pd.testing.assert_frame_equal(value, originals[key])


def test_dataset_section_fills_missing_arguments(credit, config_file):
    path = config_file(
        {"label": "target", "prediction": "prediction", "train_valid_test_splits": [0.5, 0.25, 0.25], "random_seed": 9}
    )
    with vemo_config(path):
        ds = SimpleDatasetBuilder.dataset(credit)
        assert ds.prediction_name == "prediction" and sizes(ds) == (1000, 500, 500)
        # datasets has no split shares: the same section leaves its split alone
        split = SimpleDatasetBuilder.datasets(**split_frames(credit))
        assert sizes(split) == (1200, 400, 400) and split.prediction_name == "prediction"
        explicit = SimpleDatasetBuilder.dataset(credit.drop(columns="prediction"), label=None, prediction=None)
        assert explicit.target_name == "target" and explicit.prediction_name is None
        assert cfg._current_overriden_config["dataset"]["label"] is None
        with pytest.raises(DatasetError, match="Target feature target not present in dataframe."):
            SimpleDatasetBuilder.dataset(credit.drop(columns="target"))
    assert SimpleDatasetBuilder.dataset(credit).prediction_name is None  # section gone with the block


def test_dataset_section_extras(credit, config_file):
    with vemo_config(config_file({"label": "target", "extras": {"name": "from-extras"}})):
        assert SimpleDatasetBuilder.dataset(credit.drop(columns="prediction")).name == "from-extras"
    with vemo_config(config_file({"extras": {"colour": "red"}})):
        with pytest.raises(TypeError, match="colour"):
            SimpleDatasetBuilder.dataset(credit)


def test_dataset_joins_target_by_label_datasets_by_position():
    features = pd.DataFrame({"a": np.arange(4) * 1.5, "b": np.arange(4) * 2.5}, index=[10, 11, 12, 13])
    target = pd.DataFrame({"t": [0.1, 0.2, 0.3, 0.4]})
    ds = SimpleDatasetBuilder.dataset(features, target, label="t", cat_col=[], train_valid_test_splits=(0.5, 0.5, 0.0))
    assert ds.number_of_samples == 8 and ds.target.isna().sum() == 4
    split = SimpleDatasetBuilder.datasets(features, target, label="t", cat_col=[])
    assert split.target_training.tolist() == [0.1, 0.2, 0.3, 0.4]
    assert split.features_training["a"].tolist() == features["a"].tolist()


MIXED = pd.DataFrame({"m": [1, "x", 2, "y"], "a": [1.0, 2.0, 3.0, 4.0]})
TARGET = pd.DataFrame({"t": [1.0, 2.0, 3.0, 4.0]})
MIXED_TARGET = pd.DataFrame({"t": [1, "x", 2, "y"]})


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(features=MIXED, target=MIXED_TARGET),
         "Columns ['m'] of your dataframe contain mixed types.Please fix this before creating a pandas dataset."),
        (dict(features=MIXED[["a"]], target=MIXED_TARGET),
         "Columns ['t'] contain mixed types.Please fix this before creating a pandas dataset."),
    ],
)  # fmt: skip
def test_dataset_refuses_mixed_types(builder, kwargs, message):
    with pytest.raises(ValueError) as caught:
        builder.dataset(**kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(training_target=TARGET, testing_features=MIXED),
         "Columns ['m'] of your testing dataframe contain mixed types.Please fix this before creating a pandas dataset."),
        (dict(validation_target=TARGET),
         "No validation features provided for validation target."),
        (dict(training_features=MIXED[["a"]], training_target=MIXED_TARGET),
         "Columns ['t'] of your training target dataframe contain mixed types.Please fix this before creating a pandas dataset."),
    ],
)  # fmt: skip
def test_datasets_refusals_in_order(builder, kwargs, message):
    with pytest.raises(ValueError) as caught:
        builder.datasets(**kwargs)
    assert str(caught.value) == message


def test_datasets_without_frames():
    with pytest.raises(DatasetError, match="^No feature data provided.$"):
        SimpleDatasetBuilder.datasets()


def test_configured_factories_build_through_the_simple_class(monkeypatch, credit):
    class Sub(SimpleDatasetBuilder):
        @classmethod
        def from_dataframe(cls, *args, **kwargs):
            raise AssertionError("not used")

    assert isinstance(Sub.dataset(credit), SimplePandasDataset)


# ---------------------------------------------------------------- bias builder


def test_bias_dataset_on_sample_data(credit):
    original = credit.copy()
    ds = BiasDatasetBuilder.dataset(credit, label="target", prediction="prediction", bias_params=SEX)
    assert isinstance(ds, BiasPandasDataset) and sizes(ds) == (1600, 400, 0)
    assert ds.protected_name == "gender" and "gender" not in ds.feature_names
    assert set(ds.protected) == {"male", "female"}
    pd.testing.assert_frame_equal(credit, original)
    kept = BiasDatasetBuilder.dataset(
        credit, label="target", prediction="prediction", bias_params=SEX, remove_protected_from_features=False
    )
    assert "gender" in kept.feature_names


def test_bias_datasets_on_sample_data(credit):
    ds = BiasDatasetBuilder.datasets(**split_frames(credit), label="target", bias_params=SEX)
    assert sizes(ds) == (1200, 400, 400) and ds.protected_name == "gender"
    assert ds.protected_testing.tolist() == credit["gender"].iloc[1600:].tolist()


def test_bias_dataset_without_bias_params_warns(credit, caplog):
    with caplog.at_level(logging.WARNING, logger="vemo_ostrel.core.datasets.builders.bias_dataset_builder"):
        ds = BiasDatasetBuilder.dataset(credit, label="target")
    assert ds.protected_name.startswith("protected_feature0")
    assert any(ds.protected_name in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("bad", [{"protected": "gender"}, "gender"])
def test_bias_params_of_the_wrong_kind_are_refused_clearly(credit, bad):
    with pytest.raises(ValueError, match="bias_params must be a BiasParams"):
        BiasDatasetBuilder.dataset(credit, label="target", bias_params=bad)
    with pytest.raises(ValueError, match="bias_params must be a BiasParams"):
        BiasDatasetBuilder.datasets(**split_frames(credit), bias_params=bad)


def test_bias_dataset_joins_target_by_position():
    features = pd.DataFrame({"a": [1.5, 2.5, 3.5], "s": [0, 1, 0]}, index=[10, 11, 12])
    target = pd.DataFrame({"t": [0.1, 0.2, 0.3]})
    ds = BiasDatasetBuilder.dataset(
        features, target, label="t", cat_col=[], bias_params=BiasParams("s", 1, 0, 1, 0),
        train_valid_test_splits=(0.0, 1.0, 0.0),
    )  # fmt: skip
    assert ds.target_validation.tolist() == [0.1, 0.2, 0.3] and ds.protected_validation.tolist() == [0, 1, 0]


def test_bias_dataset_seventh_positional_is_split_shares(credit):
    ds = BiasDatasetBuilder.dataset(credit, None, "target", "prediction", None, None, (0.5, 0.25, 0.25))
    assert sizes(ds) == (1000, 500, 500)


def test_bias_section_fills_label_and_bias_params(credit, config_file):
    bias = {"protected": "gender", "privileged": "male", "unprivileged": "female",
            "positive_outcome_label": 1, "negative_outcome_label": 0}  # fmt: skip
    with vemo_config(config_file({"label": "target", "prediction": "prediction", "bias_params": bias})):
        ds = BiasDatasetBuilder.dataset(credit)
        assert ds.protected_name == "gender" and ds.target_name == "target"
        split = BiasDatasetBuilder.datasets(**split_frames(credit))
        assert split.protected_name == "gender"
        assert BiasDatasetBuilder.bias_params() == BiasParams("gender", "male", "female", 1, 0)
        # an explicit None is not replaced: the last column becomes the target
        last_is_income = credit[[c for c in credit.columns if c != "income"] + ["income"]]
        assert BiasDatasetBuilder.dataset(last_is_income, label=None).target_name == "income"


def test_bias_params_factory():
    given = BiasParams("a", 1, 0, 1, 0)
    assert BiasDatasetBuilder.bias_params(given, protected="other") is given
    made = BiasDatasetBuilder.bias_params(protected="sex", privileged="m")
    assert made == BiasParams("sex", "m", None, None, None)


def test_bias_configured_factories_ignore_the_calling_class(credit):
    class Sub(BiasDatasetBuilder):
        @classmethod
        def from_dataframe(cls, *args, **kwargs):
            raise AssertionError("not used")

    assert isinstance(Sub.dataset(credit, label="target", bias_params=SEX), BiasPandasDataset)
    assert sdb.SimpleDatasetBuilder is SimpleDatasetBuilder


# ---------------------------------------------------------------- parts left out, labels of other types


def typed_frame(rows=40, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "when": pd.to_datetime("2022-03-01") + pd.to_timedelta(rng.integers(0, 10**6, rows), unit="s"),
            "flag": rng.random(rows) < 0.5,
            "x": rng.normal(size=rows),
            "name": np.array(["ann", "bo", "cy"], dtype=object)[rng.integers(0, 3, rows)],
            "n": rng.integers(0, 50, rows),
            "t": rng.normal(size=rows),
        }
    )


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
@pytest.mark.parametrize("absent", [("validation",), ("testing",), ("validation", "testing"), ("training",)])
def test_a_part_left_out_is_an_empty_part_of_the_same_types(builder, absent):
    df = typed_frame()
    parts = {"training": df.iloc[:25], "validation": df.iloc[25:33], "testing": df.iloc[33:]}
    given, empty = {}, {}
    for name, part in parts.items():
        features, target = part.drop(columns="t"), part[["t"]]
        if name in absent:
            features, target = features.iloc[:0], target.iloc[:0]
        else:
            given[f"{name}_features"], given[f"{name}_target"] = features, target
        empty[f"{name}_features"], empty[f"{name}_target"] = features, target
    left_out, handed_empty = builder.datasets(**given), builder.datasets(**empty)
    assert left_out.checksum == handed_empty.checksum
    assert left_out.overall_checksum == handed_empty.overall_checksum
    kept = pd.concat([part for name, part in parts.items() if name not in absent])
    for ds in (left_out, handed_empty):
        assert ds.all_features["when"].dtype == "datetime64[ns]" and ds.all_features["flag"].dtype == bool
        assert ds.all_features["flag"].tolist() == kept["flag"].tolist()
    for getter in ("features_training", "features_validation", "features_testing"):
        pd.testing.assert_frame_equal(getattr(left_out, getter), getattr(handed_empty, getter))
    for getter in ("target_training", "target_validation", "target_testing"):
        pd.testing.assert_series_equal(getattr(left_out, getter), getattr(handed_empty, getter))


def numbered_frame(rows=3000, seed=4):
    # what pd.DataFrame(X) gives for a NumPy array, plus one text column
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 3)))
    frame.insert(1, 3, np.array(["a", "b"], dtype=object)[rng.integers(0, 2, rows)])
    frame[4] = rng.integers(0, 2, rows)
    return frame


def test_integer_labels_are_guessed_as_themselves():
    frame = numbered_frame()
    ds = SimpleDatasetBuilder.dataset(frame)
    assert list(ds.categorical_features) == [3] and sorted(ds.continuous_features) == [0, 1, 2]
    assert ds.target_name == 4 and ds.target_categorical
    split = SimpleDatasetBuilder.datasets(frame.iloc[:2000, :-1], frame.iloc[:2000, -1:], frame.iloc[2000:, :-1],
                                          frame.iloc[2000:, -1:])  # fmt: skip
    assert list(split.categorical_features) == [3] and sorted(split.continuous_features) == [0, 1, 2]
    bias = BiasDatasetBuilder.dataset(frame, bias_params=BiasParams(3, "a", "b", 1, 0))
    assert list(bias.categorical_features) == [] and bias.protected_name == 3


def test_labels_of_several_types_with_identifier_columns():
    frame = numbered_frame(seed=5)
    frame["key"] = np.arange(len(frame))
    frame["kind"] = np.array(["u", "v"], dtype=object)[np.arange(len(frame)) % 2]
    frame = frame[[c for c in frame.columns if c != 4] + [4]]
    ds = SimpleDatasetBuilder.dataset(frame, id_col=["key"])
    assert set(ds.categorical_features) == {3, "kind"} and list(ds.id_feature_names) == ["key"]
