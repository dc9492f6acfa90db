"""The one-call Spark factories against the pandas ones, on the credit sample.

Known differences, by design: checksums (Spark hashes rows with xxhash64 into one 64-bit
number per split); the random split (Spark's randomSplit draws its own, approximate rows);
the role lists, which keep the prediction column and, in the bias dataset, the protected one.
"""
from importlib.resources import files

import pandas as pd
import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.biasparams import BiasParams  # noqa: E402
from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment  # noqa: E402
from vemo_ostrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from vemo_ostrel.core.datasets.dataprofile import FeatureType  # noqa: E402
from vemo_ostrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder  # noqa: E402

HASHED = True
ROLES = dict(label="target", prediction="prediction", register_creation=False)
BIAS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1, negative_outcome_label=0)
NUMBERS = ("age", "income", "loan_amount")


@pytest.fixture(scope="module")
def credit():
    return pd.read_csv(files("vemo_ostrel.core.sample_data").joinpath("credit.csv"))


@pytest.fixture(scope="module")
def one_frame(spark, credit):
    return (
        SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(credit), **ROLES),
        SimpleDatasetBuilder.dataset(credit, **ROLES),
    )


@pytest.fixture(scope="module")
def split_frames(spark, credit):
    training, validation = credit.iloc[:1500], credit.iloc[1500:]
    return (
        SimpleSparkDatasetBuilder.datasets(
            spark.createDataFrame(training), validation_features=spark.createDataFrame(validation), **ROLES
        ),
        SimpleDatasetBuilder.datasets(training, validation_features=validation, **ROLES),
    )


def _same_roles(remote, local, leftover=("prediction",)):
    assert remote.all_feature_names == local.all_feature_names
    assert (remote.target_name, remote.prediction_name, remote.target_categorical) == (
        local.target_name, local.prediction_name, local.target_categorical
    )
    assert set(remote.categorical_features) - set(leftover) == set(local.categorical_features)
    assert set(remote.continuous_features) - set(leftover) == set(local.continuous_features)


def test_one_frame_dataset_agrees_over_all_rows(one_frame):
    remote, local = one_frame
    _same_roles(remote, local)
    assert remote.number_of_samples == local.number_of_samples == 2000
    assert remote.number_of_testing_samples == local.number_of_testing_samples == 0
    # randomSplit draws about, not exactly, 80% of the rows for training.
    assert abs(remote.number_of_training_samples - 1600) < 100
    assert len(remote.overall_checksum) == 16 and remote.overall_checksum != local.overall_checksum
    for name in NUMBERS:
        assert (remote.feature_min(name), remote.feature_max(name)) == (local.feature_min(name), local.feature_max(name))
        assert remote.mean(name) == pytest.approx(local.mean(name), rel=1e-12)
    assert remote.filter_count("purpose = 'home'") == local.filter_count("purpose == 'home'")
    labels, counts = remote.histogram("purpose")
    assert dict(zip(labels, counts)) == dict(zip(*local.histogram("purpose")))


def test_split_datasets_agree_split_by_split(split_frames):
    remote, local = split_frames
    _same_roles(remote, local, leftover=("prediction",))
    counts = ("number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples")
    assert [getattr(remote, c) for c in counts] == [getattr(local, c) for c in counts] == [1500, 500, 0]
    for segment in (DatasetSegment.TRAINING, DatasetSegment.VALIDATION):
        assert remote.mean("income", segment) == pytest.approx(local.mean("income", segment), rel=1e-12)
        assert remote.filter_count("age > 40", segment) == local.filter_count("age > 40", segment)
    remote_profiles = {p.feature: p for p in remote.generate_data_profile().feature_profiles}
    for profile in local.generate_data_profile().feature_profiles:
        other = remote_profiles[profile.feature]
        assert (other.type, other.missing_values, other.distinct_values) == (
            profile.type, profile.missing_values, profile.distinct_values
        )
        if profile.type == FeatureType.Continuous:
            assert (other.minimum, other.maximum) == (profile.minimum, profile.maximum)
    assert sum(1 for _ in remote.check_duplicate_row_violations()) == sum(
        1 for _ in local.check_duplicate_row_violations()
    )


def test_bias_dataset_agrees_with_the_pandas_bias_dataset(spark, credit):
    remote = BiasSparkDatasetBuilder.dataset(spark.createDataFrame(credit), bias_params=BIAS, **ROLES)
    local = BiasDatasetBuilder.dataset(credit, bias_params=BIAS, **ROLES)
    # Both leave the protected column out of the model features, and the Spark lists keep it.
    _same_roles(remote, local, leftover=("prediction", "gender"))
    assert "gender" not in remote.all_feature_names
    assert remote.protected_name == local.protected_name == "gender"
    assert remote.number_of_samples == local.number_of_samples
    women = remote.protected.filter("gender = 'female'").count()
    assert women == int((credit["gender"] == "female").sum())
    data, _, target, protected = remote.get_metric_calculation_params()
    assert (target, protected) == ("target", ["gender"])
    assert data.columns[-3:] == ["target", "gender", "prediction"]
    assert remote.filter("gender = 'female'").number_of_samples == women
