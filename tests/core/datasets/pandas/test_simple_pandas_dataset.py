import hashlib

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.datasets.pandas import SimplePandasDataset
from vemo_ostrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache
from vemo_ostrel.core.datasets.utils import hash_pandas_df
from vemo_ostrel.core.utils import load_sample

FEATURE_KEYS = ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
PREDICTION_KEYS = ["prediction_train", "prediction_valid", "prediction_test"]


def md5_int(text: str) -> int:
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def split_frames():
    x_train = pd.DataFrame({"a": [1, 5, 3, 7], "c": ["x", "y", "x", "z"]}, index=[10, 11, 12, 13])
    x_valid = pd.DataFrame({"a": [2, 8, 4], "c": ["y", "y", "x"]}, index=[20, 21, 22])
    x_test = pd.DataFrame({"a": [6, 9], "c": ["z", "x"]}, index=[30, 31])
    y_train = pd.Series([0, 1, 0, 1], name="label", index=x_train.index)
    y_valid = pd.Series([1, 1, 0], name="label", index=x_valid.index)
    y_test = pd.Series([0, 1], name="label", index=x_test.index)
    return x_train, y_train, x_valid, y_valid, x_test, y_test


def make_dataset(with_predictions=True, **overrides):
    x_train, y_train, x_valid, y_valid, x_test, y_test = split_frames()
    arguments = dict(
        x_train=x_train,
        y_train=y_train,
        x_valid=x_valid,
        y_valid=y_valid,
        x_test=x_test,
        y_test=y_test,
        feature_names=["a", "c"],
        categorical_features=["c"],
        continuous_features=["a"],
        target_name="label",
        name="toy",
    )
    if with_predictions:
        arguments.update(
            prediction_train=pd.Series([0, 1, 1, 1], name="pred"),
            prediction_valid=pd.Series([1, 0, 0], name="pred"),
            prediction_test=pd.Series([0, 0], name="pred"),
            prediction_name="pred",
        )
    arguments.update(overrides)
    return SimplePandasDataset(**arguments)


def credit_dataset(prediction_name="prediction"):
    frame = load_sample("credit")
    features = [c for c in frame.columns if c not in ("target", "prediction")]
    categorical = [c for c in features if frame[c].dtype == object]
    continuous = [c for c in features if c not in categorical]
    parts = {}
    for suffix, rows in (("train", slice(0, 1200)), ("valid", slice(1200, 1600)), ("test", slice(1600, None))):
        chunk = frame.iloc[rows]
        parts["x_" + suffix] = chunk[features]
        parts["y_" + suffix] = chunk["target"]
        parts["prediction_" + suffix] = chunk["prediction"]
    return frame, SimplePandasDataset(
        **parts,
        feature_names=features,
        categorical_features=categorical,
        continuous_features=continuous,
        prediction_name=prediction_name,
        name="credit",
    )


class TestChecksums:
    def test_keys_follow_prediction_name(self):
        assert list(make_dataset().checksum) == FEATURE_KEYS + PREDICTION_KEYS
        # Prediction series without a prediction name are not hashed.
        assert list(make_dataset(prediction_name=None).checksum) == FEATURE_KEYS

    def test_prediction_name_without_series_hashes_empty_parts(self):
        x_train, y_train, *_ = split_frames()
        dataset = SimplePandasDataset(
            x_train=x_train, y_train=y_train, feature_names=["a", "c"], categorical_features=["c"],
            continuous_features=["a"], prediction_name="pred",
        )
        checksum = dataset.checksum
        assert list(checksum) == FEATURE_KEYS + PREDICTION_KEYS
        assert [checksum[k] for k in ("x_valid", "x_test", "y_valid", "y_test", *PREDICTION_KEYS)] == ["0"] * 7

    def test_part_texts_and_overall_sum(self):
        dataset = make_dataset()
        x_train, y_train, *_ = split_frames()
        assert dataset.checksum["x_train"] == format(hash_pandas_df(x_train), "x")
        assert dataset.checksum["y_train"] == format(hash_pandas_df(y_train.to_frame()), "x")
        total = sum(int(text, 16) for text in dataset.checksum.values())
        assert dataset.overall_checksum == format(total & ((1 << 128) - 1), "x")

    def test_one_row_text_drops_leading_zeros(self):
        # md5("1|b") begins with "00"
        dataset = SimplePandasDataset(
            x_train=pd.DataFrame({"n": [1], "s": ["b"]}), y_train=pd.Series([0]),
            feature_names=["n", "s"], categorical_features=["s"], continuous_features=["n"],
        )
        digest = hashlib.md5(b"1|b").hexdigest()
        assert digest.startswith("00")
        assert dataset.checksum["x_train"] == digest[2:]

    def test_overall_wraps_at_128_bits(self):
        # Two one-row parts whose digests sum past 2**128.
        texts = [str(i) for i in range(400)]
        big = sorted(texts, key=md5_int)[-2:]
        dataset = SimplePandasDataset(
            x_train=pd.DataFrame({"s": [big[0]]}), y_train=pd.Series([], dtype="int64"),
            x_valid=pd.DataFrame({"s": [big[1]]}), y_valid=pd.Series([], dtype="int64"),
            feature_names=["s"], categorical_features=["s"],
        )
        total = md5_int(big[0]) + md5_int(big[1])
        assert total >= 1 << 128
        assert dataset.overall_checksum == format(total & ((1 << 128) - 1), "x")
        assert len(dataset.overall_checksum) <= 32

    def test_row_order_and_column_order(self):
        base = make_dataset()
        x_train, y_train, x_valid, y_valid, x_test, y_test = split_frames()
        shuffled = make_dataset(x_train=x_train.iloc[::-1], y_train=y_train.iloc[::-1],
                                prediction_train=pd.Series([1, 1, 1, 0], name="pred"))
        assert shuffled.checksum == base.checksum
        swapped = make_dataset(x_train=x_train[["c", "a"]], x_valid=x_valid[["c", "a"]], x_test=x_test[["c", "a"]],
                               feature_names=["c", "a"])
        assert swapped.checksum["x_train"] != base.checksum["x_train"]
        assert swapped.checksum["y_train"] == base.checksum["y_train"]

    def test_algorithmic_dataset_hashes_nothing(self):
        dataset = make_dataset(is_algorithmic=True)
        assert set(dataset.checksum.values()) == {"0"}
        assert dataset.overall_checksum == "0"

    def test_core_errors_pass_through(self):
        with pytest.raises(ValueError, match="No feature names specified."):
            SimplePandasDataset()

    def test_backtick_column_names_refused(self):
        frame = pd.DataFrame({"a`b": [1]})
        with pytest.raises(DatasetError):
            SimplePandasDataset(x_train=frame, y_train=pd.Series([0]), feature_names=["a`b"],
                                continuous_features=["a`b"])


class TestFilter:
    def test_all_segments(self):
        dataset = make_dataset()
        filtered = dataset.filter("a > 3")
        assert filtered.name == "toy|a > 3"
        assert filtered.feature("a").tolist() == [5, 7, 8, 4, 6, 9]
        assert filtered.target.tolist() == [1, 1, 1, 0, 0, 1]
        assert not filtered.has_predictions
        assert list(filtered.checksum) == FEATURE_KEYS
        assert set(filtered.checksum.values()) == {"0"} and filtered.overall_checksum == "0"
        assert filtered.history is dataset.history
        assert dataset.number_of_samples == 9  # parent unchanged

    def test_one_segment_keeps_the_others(self):
        filtered = make_dataset().filter("a > 3", DatasetSegment.TRAINING)
        assert filtered.number_of_training_samples == 2
        assert filtered.number_of_validation_samples == 3
        assert filtered.number_of_testing_samples == 2

    def test_condition_on_target_and_prediction(self):
        filtered = make_dataset().filter("label == 1 and pred == 1")
        assert filtered.feature("a").tolist() == [5, 7, 2]

    def test_unknown_segment_filters_nothing(self):
        filtered = make_dataset().filter("a > 3", "training")
        assert filtered.number_of_samples == 9
        assert filtered.overall_checksum == "0"

    def test_name_none_and_repeated_filter(self):
        dataset = make_dataset(name=None)
        twice = dataset.filter("a > 1").filter("a < 9")
        assert twice.name == "None|a > 1|a < 9"

    def test_bad_condition_raises(self):
        with pytest.raises(Exception):
            make_dataset().filter("nope >")

    def test_code_in_condition_refused(self):
        with pytest.raises(ValueError):
            make_dataset().filter("a.__class__ == 1")


class TestCompareFeature:
    def test_equal_and_different(self):
        dataset = make_dataset()
        other = make_dataset(x_test=pd.DataFrame({"a": [6, 10], "c": ["z", "x"]}))
        assert dataset.compare_feature(other, "c")
        assert not dataset.compare_feature(other, "a")
        assert dataset.compare_feature(other, "label")

    def test_sizes_and_nan(self):
        dataset = make_dataset()
        assert not dataset.compare_feature(dataset.filter("a > 1"), "c")
        with_nan = make_dataset(x_test=pd.DataFrame({"a": [6.0, np.nan], "c": ["z", "x"]}))
        assert not with_nan.compare_feature(with_nan, "a")
        empty = SimplePandasDataset(feature_names=["a"], continuous_features=["a"])
        assert empty.compare_feature(empty, "a")

    def test_target_compared_whatever_the_other_calls_it(self):
        dataset = make_dataset()
        other = make_dataset(target_name="outcome")
        assert dataset.compare_feature(other, "label")

    def test_unknown_feature(self):
        with pytest.raises(ValueError, match="Unknown feature nope"):
            make_dataset().compare_feature(make_dataset(), "nope")


def validation_predictions():
    return pd.DataFrame({"a": [2, 8, 4], "label": [1, 1, 0], "pred": [1, 0, 0]}, index=[7, 8, 9])


class TestPredictionCache:
    def test_created_then_refilled(self):
        dataset = make_dataset()
        assert dataset.get_predictions_cache() is None
        dataset.cache_predictions(validation_predictions(), "pred", "")
        cache = dataset.get_predictions_cache()
        assert isinstance(cache, SimplePandasPredictionCache)
        assert cache.get_data().index.tolist() == [0, 1, 2]
        assert "index" not in cache.get_data().columns
        assert cache.get_data() is cache.get_data("")
        assert cache.get_protected() is None and cache.get_protected("a > 2") is None
        assert cache.get_target("a > 2").tolist() == [1, 0]

        dataset.cache_predictions(validation_predictions().assign(pred=[9, 9, 9]), "pred", "")
        assert dataset.get_predictions_cache() is cache
        assert cache._eval_cache is dataset._eval_cache[DatasetSegment.VALIDATION]
        assert cache.get_predicted("a > 2").tolist() == [9, 9]

    def test_narrowing_condition(self):
        dataset = make_dataset()
        dataset.cache_predictions(validation_predictions(), "pred", "a > 2")
        assert len(dataset.get_predictions_cache().get_data()) == 2

    def test_bad_condition_leaves_cache(self):
        dataset = make_dataset()
        dataset.cache_predictions(validation_predictions(), "pred", "")
        with pytest.raises(Exception):
            dataset.cache_predictions(validation_predictions().iloc[:1], "pred", "nope >")
        assert len(dataset.get_predictions_cache().get_data()) == 3

    def test_condition_cache_answers_first_and_memo_repeats(self):
        cache = SimplePandasPredictionCache(validation_predictions(), "label", "pred")
        cache.set_eval_cache({"not a query !": pd.Series([True, False, True])})
        assert cache.get_predicted("not a query !").tolist() == [1, 0]
        first = cache.get_data("a > 2")
        assert cache.get_data("a > 2") is first
        cache.set_eval_cache({"a > 2": pd.Series([True, False, False])})
        assert cache.get_target("a > 2").tolist() == [1]

    def test_misaligned_condition_mask_is_not_used(self):
        # A cache narrowed to fewer rows than the validation split evaluates afresh.
        cache = SimplePandasPredictionCache(validation_predictions().iloc[1:], "label", "pred")
        cache.set_eval_cache({"a > 2": pd.Series([False, True, True])})
        assert cache.get_data("a > 2")["a"].tolist() == [8, 4]

    def test_instances_do_not_share_answers(self):
        one = SimplePandasPredictionCache(validation_predictions(), "label", "pred")
        two = SimplePandasPredictionCache(validation_predictions().assign(a=[0, 0, 0]), "label", "pred")
        assert len(one.get_data("a > 2")) == 2 and len(two.get_data("a > 2")) == 0
        assert two.get_target("a > 2").empty and list(two.get_data("a > 2").columns) == ["a", "label", "pred"]

    def test_errors(self):
        cache = SimplePandasPredictionCache(validation_predictions(), "label", "missing")
        with pytest.raises(KeyError):
            cache.get_predicted()
        with pytest.raises(Exception):
            cache.get_cache_query("")


def test_credit_sample():
    frame, dataset = credit_dataset()
    assert dataset.number_of_samples == len(frame)
    features = frame.drop(columns=["target", "prediction"])
    expected = {
        "x_train": hash_pandas_df(features.iloc[:1200]),
        "x_valid": hash_pandas_df(features.iloc[1200:1600]),
        "x_test": hash_pandas_df(features.iloc[1600:]),
    }
    for key, value in expected.items():
        assert dataset.checksum[key] == format(value, "x")
    # Whole rows moved between splits keep the overall checksum.
    parts = hash_pandas_df(features) + hash_pandas_df(frame[["target"]]) + hash_pandas_df(frame[["prediction"]])
    assert dataset.overall_checksum == format(parts & ((1 << 128) - 1), "x")
    older = dataset.filter("age > 60 and gender == 'female'")
    assert older.feature("age").min() > 60 and set(older.feature("gender")) == {"female"}
