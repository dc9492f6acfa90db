"""The Spark dataset mixin on tiny frames: construction, roles, segments, statistics,
profiles, histograms and integrity checks."""
import math
from datetime import date, datetime, timezone

import pytest

pytest.importorskip("pyspark")

from vemo_ostrel.core.datasets import DataBackend, DatasetSegment  # noqa: E402
from vemo_ostrel.core.datasets.dataprofile import FeatureType  # noqa: E402
from vemo_ostrel.core.datasets.dataset_error import DatasetError  # noqa: E402
from vemo_ostrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin  # noqa: E402

SCHEMA = "id string, age long, city string, score double, day date, target long, pred long"
TRAIN = [
    ("i1", 30, "a", 1.0, date(2020, 1, 1), 1, 1),
    ("i2", 40, "b", 2.0, date(2020, 1, 2), 0, 1),
    ("i3", 30, "b", None, date(2020, 1, 3), 1, 0),
]
VALID = [
    ("i4", 50, "a", 4.0, date(2020, 1, 4), 0, 0),
    ("i5", 30, None, 2.0, date(2020, 1, 5), 1, 1),
]
TEST = [(None, 40, "b", 3.0, date(2020, 1, 6), 0, 0)]
FEATURES = ["id", "age", "city", "score", "day", "pred"]
ROLES = dict(categorical_features=["city"], continuous_features=["age", "score", "pred"], id_features=["id"], date_features=["day"])


@pytest.fixture(scope="module")
def frames(spark):
    return tuple(spark.createDataFrame(rows, SCHEMA) for rows in (TRAIN, VALID, TEST))


def build(frames, **overrides):
    train, valid, test = frames
    kwargs = dict(
        training_data=train,
        validation_data=valid,
        testing_data=test,
        feature_names=FEATURES,
        target_name="target",
        prediction_name="pred",
        **ROLES,
    )
    kwargs.update(overrides)
    return BaseSparkDatasetMixin(**kwargs)


@pytest.fixture(scope="module")
def dataset(frames):
    return build(frames, name="people")


def test_identity_and_defaults(frames, dataset):
    assert dataset.data_backend == DataBackend.SPARK
    assert (dataset.name, dataset.checksum, dataset.overall_checksum) == ("people", {}, "")
    unnamed = build(frames)
    assert unnamed.name == unnamed.id and unnamed.id != dataset.id and len(unnamed.id) == 36
    assert build(frames, name="").name == ""
    history = []
    assert build(frames, history=history).history is history

    # Only a testing split: the others are empty with its schema, the target its last column.
    only_test = BaseSparkDatasetMixin(testing_data=frames[2], feature_names=FEATURES, **ROLES)
    assert only_test.target_name == "pred"
    assert (only_test.number_of_training_samples, only_test.number_of_samples) == (0, 1)
    assert only_test.features_validation.columns == ["age", "city", "score"]


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(training_data=None, validation_data=None, testing_data=None), "Expected training, validation or test data."),
        (dict(target_name="nope"), "nope not in training data"),
        (dict(prediction_name="nope"), "nope not in training data"),
        (dict(categorical_features=["zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(continuous_features=["zz"]), 'Continuous feature" zz" not present in features.'),
        (dict(categorical_features=["city", "age"]), "Features ['age'] are bothcategorical and continuous."),
        (dict(continuous_features=["age", "pred"]), "Category of features {'score'} not specified."),
        (dict(feature_names=FEATURES[:-1], continuous_features=["age", "score"]), "Expecting 6 feature names but you provided 5."),
    ],
)
def test_construction_refusals(frames, overrides, message):
    with pytest.raises(ValueError) as raised:
        build(frames, **overrides)
    assert str(raised.value) == message


def test_split_column_mismatches(spark, frames):
    train, valid, test = frames
    wider = valid.withColumn("extra", valid.age)
    with pytest.raises(ValueError, match=r"^Expecting 7 features in validationdata but you provided 8\.$"):
        build(frames, validation_data=wider)
    # Same count, other names: the count test passes, the name test refuses.
    renamed = test.withColumnRenamed("score", "points")
    with pytest.raises(ValueError, match="^Testing dataframe contains columns not in training dataframe$"):
        build(frames, testing_data=renamed)
    with pytest.raises(ValueError, match="^Validation dataframe contains columns not in training dataframe$"):
        build(frames, validation_data=valid.withColumnRenamed("score", "points"))


def test_splits_are_joined_by_column_name(frames):
    train, valid, test = frames
    shuffled = valid.select(list(reversed(valid.columns)))
    dataset = build(frames, validation_data=shuffled)
    rows = dataset.to_dataframe()
    assert list(rows.columns) == train.columns
    assert rows["age"].tolist() == [30, 40, 30, 50, 30, 40]


def test_backtick_names_are_refused(spark):
    frame = spark.createDataFrame([(1, 0)], "`a``b` long, target long")
    with pytest.raises(DatasetError, match="backtick"):
        BaseSparkDatasetMixin(training_data=frame, feature_names=["a`b"], continuous_features=["a`b"])


def test_names_holding_a_dot_are_read_as_names(spark):
    frame = spark.createDataFrame([(1.0, 2, 0), (1.0, 2, 1), (None, 4, 0), (float("nan"), 4, 0)], "`a.b` double, c long, t long")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["a.b", "c"], continuous_features=["a.b", "c"])
    assert dataset.histogram("a.b") == (["1"], [2])
    profile = dataset.get_feature_profile("a.b", dataset.feature("a.b"), FeatureType.Categorical)
    assert (profile.distinct_values, profile.missing_values) == (1, 2)
    assert len(list(dataset.check_duplicate_row_violations(("a.b", "c")))) == 2
    assert dataset.get_metric_calculation_params()[0].columns == ["a.b", "c", "t"]


def test_identifier_and_date_roles_win_and_the_cap(spark, frames, capsys, monkeypatch):
    dataset = build(frames, categorical_features=["city", "id"])
    assert dataset.categorical_features == ("city",) and dataset.id_feature_names == ("id",)

    import vemo_ostrel.spark.datasets.base_spark_dataset as module

    monkeypatch.setattr(module, "FEATURE_CAP", 2)
    frame = spark.createDataFrame([(1, 2, 3, 4, 0)], "c long, a long, b long, d long, target long")
    capped = BaseSparkDatasetMixin(
        training_data=frame, feature_names=["c", "a", "b", "d"], continuous_features=["d", "a", "c"], categorical_features=["b"]
    )
    assert capped.all_feature_names == ("c", "a") and capped.continuous_features == ("a", "c")
    assert capped.categorical_features == () and capped.to_dataframe().columns.tolist() == ["c", "a", "target"]
    # With a prediction column the capped dataset keeps it as a feature name, so its counts agree.
    with_prediction = BaseSparkDatasetMixin(
        training_data=frame, feature_names=["c", "a", "b", "d"], continuous_features=["c", "a", "b", "d"], prediction_name="d"
    )
    assert with_prediction.all_feature_names == ("c", "a") and with_prediction.to_dataframe().columns.tolist() == ["c", "a", "target", "d"]
    out = capsys.readouterr().out.splitlines()[:2]
    assert out == [
        "The training dataset has 4 features",
        "The training dataset has more than 2 features.We included only the first 2 features in the dataset",
    ]


def test_role_lists_frames_and_counts(dataset):
    assert dataset.get_restricted_features() == ("target", "pred")
    assert dataset.all_feature_names == ("id", "age", "city", "score", "day")
    assert dataset.feature_names == ("age", "city", "score") and dataset.number_of_features == 3
    assert (dataset.number_of_id_features, dataset.number_of_date_features) == (1, 1)
    assert dataset.features.columns == ["age", "city", "score"]
    assert dataset.id_features_testing.columns == ["id"] and dataset.date_features.columns == ["day"]
    assert dataset.target.columns == ["target"] and dataset.prediction_validation.columns == ["pred"]
    assert (dataset.number_of_samples, dataset.number_of_training_samples) == (6, 3)
    assert (dataset.number_of_validation_samples, dataset.number_of_testing_samples) == (2, 1)
    assert dataset.target_categorical and dataset.prediction_categorical and not dataset.is_target_continuous()
    assert [dataset.is_numerical(name) for name in ("age", "score", "city", "day", "nope")] == [True, True, False, False, False]
    assert BaseSparkDatasetMixin.spark_numeric_types == ["byte", "short", "integer", "long", "float", "double", "decimal"]


def test_without_predictions(frames):
    plain = build(frames, prediction_name=None, target_categorical=False, predictions_categorical=True)
    assert plain.get_restricted_features() == ("target",)
    assert plain.prediction is plain.empty_pred and plain.prediction_testing is plain.empty_pred
    assert plain.prediction_categorical is False
    assert "pred" in plain.feature_names


def test_role_setters(frames):
    dataset = build(frames)
    dataset.categorical_features = ["city", "id", "target", "pred", "city"]
    assert sorted(dataset.categorical_features) == ["city", "id"]
    assert sorted(dataset.continuous_features) == ["age", "pred", "score"]
    assert dataset.id_feature_names == () and "id" in dataset.feature_names
    assert dataset.features.columns == ["age", "city", "score"]  # fixed at construction
    dataset.continuous_features = []
    assert dataset.continuous_features == () and sorted(dataset.categorical_features) == ["age", "city", "id", "pred", "score"]
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'zip'\} not in dataset features\.$"):
        dataset.categorical_features = ["city", "zip"]


def test_columns_under_masks(dataset):
    assert [r[0] for r in dataset.feature("age", "city = 'b'").collect()] == [40, 30, 40]
    with pytest.raises(ValueError, match='^Problem with mask "nope > 1" for feature "age"$'):
        dataset.feature("age", "nope > 1")
    with pytest.raises(Exception) as raised:
        dataset.feature_validation("age", "nope > 1")
    assert not isinstance(raised.value, ValueError) or "Problem with mask" not in str(raised.value)


@pytest.mark.parametrize(
    "name, segment, mask, expected",
    [
        ("age", DatasetSegment.ALL, "", [30, 40, 30, 50, 30, 40]),
        ("age", DatasetSegment.TRAINING, "target = 1", [30, 30]),
        ("target", DatasetSegment.VALIDATION, "", [0, 1]),
        ("target", DatasetSegment.TESTING, "age > 0", [0]),
        ("target", 7, "age = 30", [1, 1, 1]),
    ],
)
def test_segment_data(dataset, name, segment, mask, expected):
    frame = dataset.get_segment_data(name, segment, mask)
    assert frame.columns == [name] and [r[0] for r in frame.collect()] == expected


def test_filter_count_and_metric_params(dataset):
    assert dataset.filter_count("age = 30") == 3
    assert dataset.filter_count("", DatasetSegment.VALIDATION) == 2
    frame, prediction, target, protected = dataset.get_metric_calculation_params("age = 50")
    assert (prediction, target, protected) == ("pred", "target", None)
    assert frame.columns == ["age", "city", "score", "target", "pred"] and frame.count() == 1


def test_categories_and_identical(spark):
    frame = spark.createDataFrame([("b", 1.0, 3), (None, None, 3), ("a", float("nan"), 3), ("b", 2.0, 3)], "c string, x double, t long")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["c", "x"], categorical_features=["c"], continuous_features=["x"])
    # Missing values sort after the present ones instead of failing the sort.
    assert dataset.get_feature_categories("c") == ("a", "b", None)
    categories = dataset.get_feature_categories("x")
    assert categories[:2] == (1.0, 2.0) and math.isnan(categories[2]) and categories[3] is None
    assert dataset.get_feature_categories("t") == (3,)
    assert dataset.all_identical("t") and not dataset.all_identical("c")
    assert not dataset.all_identical("c", mask="t > 5")


def test_statistics(spark, dataset, frames):
    assert (dataset.feature_min("age"), dataset.feature_max("age")) == (30, 50)
    assert dataset.feature_min("city") == "a" and dataset.feature_max("day") == date(2020, 1, 6)
    assert dataset.mean("age", DatasetSegment.TRAINING) == pytest.approx(100 / 3)
    assert dataset.median("score") == 2.0
    assert dataset.quantiles("score", [0.75, 0.25, 0.0, 1.0]) == [3.0, 2.0, 1.0, 4.0]
    none = "age > 100"
    assert dataset.feature_min("age", mask=none) is None and math.isnan(dataset.mean("age", mask=none))
    assert math.isnan(dataset.median("age", mask=none))
    assert all(math.isnan(v) for v in dataset.quantiles("age", [0.25, 0.75], mask=none))
    other = build(frames)
    assert dataset.feature_combined_std(other, "age", DatasetSegment.VALIDATION) == pytest.approx(
        math.sqrt(sum((v - 40) ** 2 for v in (50, 30, 50, 30)) / 3)
    )

    class Pandas:
        data_backend = DataBackend.PANDAS

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        dataset.feature_combined_std(Pandas(), "age")


def test_data_profile(spark, dataset):
    profile = dataset.generate_data_profile()
    assert profile.name == "people"
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["id", "age", "city", "score", "day", "target", "pred"]
    city = by_name["city"]
    assert (city.type, city.distinct_values, city.missing_values, city.minimum) == (FeatureType.Categorical, 2, 1, math.inf)
    score = by_name["score"]
    assert (score.minimum, score.maximum, score.distinct_values, score.missing_values) == (1.0, 4.0, 6, 1)
    assert score.missing_values_percentage == pytest.approx(1 / 6)
    assert (by_name["id"].type, by_name["id"].distinct_values, by_name["id"].missing_values) == (FeatureType.ID, 5, 1)
    day = by_name["day"]
    # Calendar dates count from midnight UTC.
    assert (day.type, day.minimum, day.maximum) == (FeatureType.Date, 1577836800.0, 1577836800.0 + 5 * 86400)
    with pytest.raises(NotImplementedError, match="Group By not implemented for Spark"):
        dataset.generate_data_profile("city")


def test_timestamp_profile_in_posix_seconds(spark):
    moments = [(datetime(1970, 1, 2, tzinfo=timezone.utc), 0), (datetime(1970, 1, 3, tzinfo=timezone.utc), 1)]
    frame = spark.createDataFrame(moments, "at timestamp, t long")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["at"], date_features=["at"])
    profile = dataset.get_feature_profile("at", dataset.feature("at"), FeatureType.Date)
    assert (profile.minimum, profile.maximum, profile.distinct_values) == (86400.0, 172800.0, 2)


def test_empty_dataset_gives_an_empty_profile(spark):
    empty = spark.createDataFrame([], "x double, t long")
    dataset = BaseSparkDatasetMixin(training_data=empty, feature_names=["x"], continuous_features=["x"])
    assert dataset.generate_data_profile().feature_profiles == []
    assert dataset.get_feature_profile("x", dataset.feature("x"), FeatureType.Continuous).missing_values_percentage == 0.0


@pytest.mark.parametrize(
    "values, kind, bins, labels, counts",
    [
        ([0, 0, 0, 1, 1, 2, 2], "long", 15, ["0", "1", "2"], [3, 2, 2]),
        ([0, 1, 10], "long", 15, ["0", "5", "8"], [2, 0, 1]),
        ([0, 10, 20], "long", 15, ["0", "10", "17"], [1, 1, 1]),
        ([0.5, 1.5, 2.0, None], "double", 4, ["0.5", "0.88", "1.25", "1.62", "2.0"], [1, 0, 1, 1]),
        ([0.0, 0.5, 2.0, 4.0, 6.0, 8.0, 10.0], "double", 5, ["0.0", "2.0", "4.0", "6.0", "8.0", "10.0"], [2, 1, 1, 1, 2]),
        ([1.0, 2.0, 3.0], "double", 15, ["1", "2", "3"], [1, 1, 1]),
        # A constant column: one bin holds every row.
        ([7, 7, 7], "long", 15, ["7"], [3]),
        ([2.5, 2.5], "double", 2, ["2.5", "2.5", "2.5"], [2, 0]),
    ],
)
def test_numeric_histograms(spark, values, kind, bins, labels, counts):
    frame = spark.createDataFrame([(v, 0) for v in values], f"v {kind}, t long")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["v"], continuous_features=["v"])
    assert dataset.histogram("v", bins) == (labels, counts)


@pytest.mark.parametrize("values", [[1.0, float("inf"), 2.0], [float("-inf"), 0.5, 1.5, None], [float("inf")] * 3])
def test_histogram_of_a_column_with_infinite_values_fails(spark, values):
    frame = spark.createDataFrame([(v, 0) for v in values], "`odd #v` double, t long")
    dataset = BaseSparkDatasetMixin(training_data=frame, feature_names=["odd #v"], continuous_features=["odd #v"])
    with pytest.raises(ValueError, match="'odd #v' holds infinite values"):
        dataset.histogram("odd #v")


def test_other_histograms(spark, dataset):
    labels, counts = dataset.histogram("city")
    assert labels == ["b", "a"] and counts == [3, 2]
    wide = spark.range(101).selectExpr("id as v", "0 as t")
    hundred = BaseSparkDatasetMixin(training_data=wide, feature_names=["v"], continuous_features=["v"])
    labels, counts = hundred.histogram("v")
    assert len(labels) == 16 and sum(counts) == 101
    labels, counts = hundred.histogram("v", 2)
    assert labels == ["0.0", "50.0", "100.0"] and counts == [50, 51]
    with pytest.raises(ValueError, match="^No feature, protected feature or target nope in dataset.$"):
        dataset.histogram("nope")


@pytest.fixture(scope="module")
def checked(spark):
    rows = [
        ("u1", "d1", 1, 5, 1.0, 0),
        ("u2", "d1", 1, 5, 1.0, 1),
        (None, "d2", 7, 3, 2.0, 0),
        ("u4", "d2", 7, 3, 2.0, 0),
        ("u5", None, None, 3, None, 0),
    ]
    frame = spark.createDataFrame(rows, "cust string, day string, lo long, hi long, `rate%` double, target long")
    return BaseSparkDatasetMixin(
        training_data=frame,
        feature_names=["cust", "day", "lo", "hi", "rate%"],
        id_features=["cust"],
        categorical_features=["day"],
        continuous_features=["lo", "hi", "rate%"],
    )


def _rows(result):
    return [row.to_dict() for _, row in result]


def test_missing_ids(checked):
    found = _rows(checked.check_missing_ids("cust"))
    assert len(found) == 1 and found[0]["missing_record_id"] == "day=d2|hi=3|lo=7|rate%=2.0"
    assert _rows(checked.check_missing_ids("cust", primary_ids=["day"]))[0]["missing_record_id"] == "day=d2"


def test_column_ordering(checked):
    found = _rows(checked.check_column_ordering_violations("hi", "lo"))
    assert [r["order_violation_id"] for r in found] == ["cust=null", "cust=u4"]
    assert list(found[0]) == ["order_violation_id", "lo", "hi", "cust"]
    found = _rows(checked.check_column_ordering_violations("target", "lo", ids=()))
    assert len(found) == 3 and found[0]["order_violation_id"] == "cust=u1|day=d1|hi=5|rate%=1.0"
    assert list(found[0]) == ["order_violation_id", "lo", "target"]
    with pytest.raises(ValueError, match="^Feature or target nope does not exist.$"):
        checked.check_column_ordering_violations("nope", "lo")
    with pytest.raises(ValueError, match="^day is not a valid id feature.$"):
        checked.check_column_ordering_violations("hi", "lo", ids=("day",))


def test_duplicate_rows(checked):
    found = _rows(checked.check_duplicate_row_violations())
    assert [r["duplicate_record_id"] for r in found] == ["cust=u1", "cust=u2", "cust=null", "cust=u4"]
    # The target may be among the compared columns (the duplicate-row scan names it).
    found = _rows(checked.check_duplicate_row_violations(("day", "lo", "target")))
    assert [r["duplicate_record_id"] for r in found] == ["cust=null", "cust=u4"]
    assert list(found[0]) == ["cust", "day", "lo", "hi", "rate%", "target", "duplicate_record_id"]
    assert _rows(checked.check_duplicate_row_violations(())) == []


def test_leaving_the_memos_releases_the_cached_rows(frames, monkeypatch):
    memo = BaseSparkDatasetMixin.filter_count.memo
    monkeypatch.setattr(memo, "maxsize", 1)
    # Datasets over equal frames share Spark's cached rows; these two do not.
    first = build(frames)
    second = build(tuple(frame.filter("age > 0") for frame in frames))
    assert first._all_data.storageLevel.useMemory
    first.filter_count("age > 0")
    second.filter_count("age > 0")  # pushes out the first dataset's only entry
    assert not first._all_data.storageLevel.useMemory
    assert second._all_data.storageLevel.useMemory
    first.filter_count("age > 30")  # back in a memo: cached again
    assert first._all_data.storageLevel.useMemory
    assert first.filter_count("age > 30") == 3


@pytest.fixture(scope="module")
def credit_pair(spark):
    """The credit sample as a pandas dataset and as a Spark mixin dataset over the same rows."""
    from importlib.resources import files

    import pandas as pd

    from vemo_ostrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    frame = pd.read_csv(files("vemo_ostrel.core.sample_data").joinpath("credit.csv")).drop(columns=["prediction"])
    features = [c for c in frame.columns if c != "target"]
    categorical = ["gender", "employment", "housing", "credit_history", "purpose", "existing_loans"]
    continuous = [c for c in features if c not in categorical]
    roles = dict(feature_names=features, categorical_features=categorical, continuous_features=continuous, target_name="target")
    local = SimplePandasDataset(x_train=frame[features], y_train=frame["target"], **roles)
    remote = BaseSparkDatasetMixin(training_data=spark.createDataFrame(frame), **roles)
    return local, remote


def test_agrees_with_the_pandas_dataset(credit_pair):
    local, remote = credit_pair
    assert remote.number_of_samples == local.number_of_samples
    for condition in ("age > 40", "purpose == 'home'"):
        assert remote.filter_count(condition.replace("==", "=")) == local.filter_count(condition)
    for name in ("age", "income", "loan_amount"):
        assert remote.feature_min(name) == local.feature_min(name)
        assert remote.feature_max(name) == local.feature_max(name)
        assert remote.mean(name) == pytest.approx(local.mean(name), rel=1e-12)
    assert remote.get_feature_categories("purpose") == tuple(local.get_feature_categories("purpose"))
    labels, counts = remote.histogram("purpose")
    assert dict(zip(labels, counts)) == dict(zip(*local.histogram("purpose")))
    remote_profiles = {p.feature: p for p in remote.generate_data_profile().feature_profiles}
    for profile in local.generate_data_profile().feature_profiles:
        other = remote_profiles[profile.feature]
        assert (other.type, other.missing_values, other.distinct_values) == (profile.type, profile.missing_values, profile.distinct_values)
        if profile.type == FeatureType.Continuous:
            assert (other.minimum, other.maximum) == (profile.minimum, profile.maximum)
    local_duplicates = sum(1 for _ in local.check_duplicate_row_violations())
    assert sum(1 for _ in remote.check_duplicate_row_violations()) == local_duplicates


def test_counts_and_segment_data_are_computed_once_per_dataset(frames):
    dataset = build(frames)

    class Counting:
        calls = 0

        def count(self):
            Counting.calls += 1
            return 42

    dataset._all_data = Counting()
    assert (dataset.number_of_samples, dataset.number_of_samples) == (42, 42) and Counting.calls == 1
    segment = dataset.get_segment_data("age", DatasetSegment.TRAINING, "age > 0")
    assert dataset.get_segment_data("age", DatasetSegment.TRAINING, "age > 0") is segment
    assert build(frames).number_of_samples == 6  # another object, another entry
