import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.datasets.abstract_dataset import DatasetSegment
from vemo_ostrel.core.datasets.dataprofile import FeatureType
from vemo_ostrel.core.datasets.dataset_error import DatasetError
from vemo_ostrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from vemo_ostrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache
from vemo_ostrel.core.datasets.utils import hash_pandas_df
from vemo_ostrel.core.utils import load_sample

COL = {"features_col": ["a", "c", "k"], "cat_col": ["c"], "cont_col": ["a"]}
BASE_KEYS = ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid",
             "y_test", "protected_test"]
PREDICTION_KEYS = ["prediction_train", "prediction_valid", "prediction_test"]


def parts():
    x_train = pd.DataFrame({"a": [1, 5, 3, 7], "c": ["x", "y", "x", "z"], "k": [1, 2, 3, 4]}, index=[10, 11, 12, 13])
    x_valid = pd.DataFrame({"a": [2, 8, 4], "c": ["y", "y", "x"], "k": [5, 6, 7]}, index=[20, 21, 22])
    x_test = pd.DataFrame({"a": [6, 9], "c": ["z", "x"], "k": [8, 9]}, index=[30, 31])
    return dict(
        x_train=x_train,
        y_train=pd.Series([0, 1, 0, 1], name="label", index=x_train.index),
        protected_train=pd.Series(["m", "f", "f", "m"], name="sex", index=[5, 6, 7, 8]),
        x_valid=x_valid,
        y_valid=pd.Series([1, 1, 0], name="label"),
        protected_valid=pd.Series(["f", "m", "f"], name="sex"),
        x_test=x_test,
        y_test=pd.Series([0, 1], name="label"),
        protected_test=pd.Series(["m", "m"], name="sex"),
    )


def make_dataset(**overrides):
    arguments = dict(parts(), col={k: list(v) for k, v in COL.items()}, target_name="label",
                     protected_name="sex", id_features=["k"], name="toy")
    arguments.update(overrides)
    return BiasPandasDataset(**arguments)


class TestConstruction:
    def test_col_required_first(self):
        with pytest.raises(ValueError, match="col must not be None"):
            BiasPandasDataset(history=None)
        with pytest.raises(KeyError):
            BiasPandasDataset(col={"features_col": ["a"], "cat_col": []})
        with pytest.raises(ValueError, match="No feature names specified."):
            BiasPandasDataset(col={"features_col": None, "cat_col": [], "cont_col": []})

    def test_protected_parts(self):
        dataset = make_dataset()
        assert dataset.protected_name == "sex"
        assert dataset.protected_training.index.tolist() == [0, 1, 2, 3]
        assert dataset.protected_training is dataset.protected_training
        assert dataset.protected.tolist() == ["m", "f", "f", "m", "f", "m", "f", "m", "m"]
        assert dataset._all_training["sex"].tolist() == ["m", "f", "f", "m"]
        assert dataset.col is not None and dataset.col["features_col"] == ["a", "c", "k"]

    def test_defaults_for_missing_protected(self):
        dataset = make_dataset(protected_name=None, protected_test=None)
        assert dataset.protected_name == "protected"
        assert dataset.protected_testing.name == "protected"
        assert dataset.protected_testing.dtype == np.int64 and dataset.protected_testing.empty
        assert dataset._all_testing["protected"].isna().all() and len(dataset._all_testing) == 2
        assert dataset.checksum["protected_test"] == "0"

    def test_protected_of_other_length(self):
        dataset = make_dataset(protected_valid=pd.Series(["f"]), protected_test=pd.Series(["a", "b", "c"]))
        assert dataset._all_validation["sex"].tolist()[0] == "f"
        assert dataset._all_validation["sex"].isna().tolist() == [False, True, True]
        assert dataset._all_testing["sex"].tolist() == ["a", "b"]
        assert dataset.checksum["protected_test"] == format(hash_pandas_df(pd.DataFrame({"p": ["a", "b", "c"]})), "x")

    def test_protected_name_equal_to_feature(self):
        dataset = make_dataset(protected_name="c")
        assert dataset._all_training["c"].tolist() == ["m", "f", "f", "m"]
        assert dataset._x_train["c"].tolist() == ["x", "y", "x", "z"]

    def test_backtick_protected_name_refused(self):
        with pytest.raises(DatasetError):
            make_dataset(protected_name="s`x")

    def test_checksum_keys_and_sum(self):
        dataset = make_dataset()
        assert list(dataset.checksum) == BASE_KEYS
        with_predictions = make_dataset(prediction_name="pred", prediction_valid=pd.Series([1, 0, 0], name="pred"))
        assert list(with_predictions.checksum) == BASE_KEYS + PREDICTION_KEYS
        total = sum(int(text, 16) for text in dataset.checksum.values()) & ((1 << 128) - 1)
        assert dataset.overall_checksum == format(total, "x")
        assert dataset.checksum["protected_train"] == format(hash_pandas_df(parts()["protected_train"].to_frame()), "x")
        assert dataset.get_dataset_checksum() is dataset.checksum

    def test_algorithmic(self):
        dataset = make_dataset(is_algorithmic=True)
        assert dataset.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
        assert dataset.overall_checksum == "0"
        assert len(dataset.history) == 1

    def test_moving_whole_rows_keeps_overall(self):
        p = parts()
        moved = make_dataset(
            x_train=p["x_train"].iloc[:3], y_train=p["y_train"].iloc[:3], protected_train=p["protected_train"].iloc[:3],
            x_valid=pd.concat([p["x_valid"], p["x_train"].iloc[3:]]),
            y_valid=pd.concat([p["y_valid"], p["y_train"].iloc[3:]]),
            protected_valid=pd.concat([p["protected_valid"], p["protected_train"].iloc[3:]]),
        )
        base = make_dataset()
        assert moved.overall_checksum == base.overall_checksum
        assert moved.checksum["x_train"] != base.checksum["x_train"]

    def test_history(self):
        given = [("a", "one", {}), ("b", "two", {})]
        dataset = make_dataset(history=given)
        assert len(given) == 2 and len(dataset.history) == 3
        assert dataset.history[-1] == (dataset.id, "toy", dataset.checksum)
        assert dataset.history[-1][2] is dataset.checksum
        assert make_dataset(name=None).history[0][1] == ""
        assert dataset.get_dataset_history() is dataset.history
        assert dataset.get_predictions_cache() is None

    def test_protected_index_labels(self):
        dataset = make_dataset(protected_test=None, protected_valid=pd.Series(["f", "m"]),
                               protected_train=pd.Series(["a", "b", "c"]))
        assert dataset.protected.index.tolist() == [0, 1, 2, 0, 1]


class TestFilter:
    def test_all_splits(self):
        dataset = make_dataset()
        filtered = dataset.filter("a > 3")
        assert isinstance(filtered, BiasPandasDataset)
        assert filtered.name == "toy|a > 3"
        assert filtered.protected.tolist() == ["f", "m", "m", "f", "m", "m"]
        assert filtered.id_feature_names == ("k",)
        assert filtered.overall_checksum == "0"
        assert filtered.history[:1] == dataset.history and len(filtered.history) == 2
        assert filtered.history[1] == (filtered.id, "toy|a > 3", filtered.checksum)
        assert len(dataset.history) == 1

    def test_one_split_keeps_the_others(self):
        # Mended: the splits the condition does not apply to stay whole.
        filtered = make_dataset().filter("a > 3", DatasetSegment.VALIDATION)
        assert filtered.number_of_training_samples == 4
        assert filtered.number_of_validation_samples == 2
        assert filtered.number_of_testing_samples == 2
        assert filtered.protected_validation.tolist() == ["m", "f"]
        assert filtered.protected_training.tolist() == ["m", "f", "f", "m"]

    def test_condition_on_target_and_protected(self):
        filtered = make_dataset().filter("label == 1 and sex == 'f'")
        assert filtered.feature("a").tolist() == [5, 2]

    def test_bad_condition(self):
        with pytest.raises(Exception):
            make_dataset().filter("")


class TestColumnOrdering:
    def test_positions_without_ids(self):
        dataset = make_dataset(id_features=[], col={"features_col": ["a", "c", "k"], "cat_col": ["c"],
                                                    "cont_col": ["a", "k"]})
        rows = list(dataset.check_column_ordering_violations(gt_feature="k", lt_feature="a"))
        assert [label for label, _ in rows] == [1, 3, 5]
        label, row = rows[0]
        assert row.index.tolist() == ["a", "k", "order_violation_id"]
        assert row["order_violation_id"] == 1 and row["a"] == 5 and row["k"] == 2

    def test_id_texts(self):
        frame = parts()
        frame["x_train"] = frame["x_train"].assign(k=["p", "q", "r", "s"])
        dataset = make_dataset(
            x_train=frame["x_train"].assign(n=7), x_valid=frame["x_valid"].assign(n=0),
            x_test=frame["x_test"].assign(n=0),
            col={"features_col": ["a", "c", "k", "n"], "cat_col": ["c"], "cont_col": ["a"]}, id_features=["n", "k"],
        )
        rows = list(dataset.check_column_ordering_violations(gt_feature="label", lt_feature="a", ids=("n", "k")))
        assert rows[0][1]["order_violation_id"] == "7-p"
        # Without ids: the id features in feature order.
        rows = list(dataset.check_column_ordering_violations(gt_feature="label", lt_feature="a"))
        assert rows[0][1]["order_violation_id"] == "p-7"

    def test_protected_and_target_columns(self):
        dataset = make_dataset(protected_train=pd.Series([0, 9, 0, 0]), protected_valid=pd.Series([0, 0, 0]),
                               protected_test=pd.Series([0, 0]))
        rows = list(dataset.check_column_ordering_violations(gt_feature="a", lt_feature="sex", ids=()))
        assert [label for label, _ in rows] == [1]
        assert list(dataset.check_column_ordering_violations(gt_feature="label", lt_feature="label")) == []

    def test_missing_values_and_equal_values_are_no_violation(self):
        frame = parts()
        dataset = make_dataset(x_train=frame["x_train"].assign(a=[np.nan, 1, 3, 7]),
                               y_train=pd.Series([0, 1, 0, 1]))
        assert list(dataset.check_column_ordering_violations(gt_feature="label", lt_feature="a", ids=())) != []
        labels = [label for label, _ in dataset.check_column_ordering_violations("label", "a", ids=())]
        assert 0 not in labels and 1 not in labels

    @pytest.mark.parametrize(
        "arguments, message",
        [
            (("nope", "a"), "Feature or target nope does not exist."),
            (("a", "nope"), "Feature or target nope does not exist."),
            (("a", "label", ("c",)), "c is not a valid id feature."),
        ],
    )
    def test_errors_at_call(self, arguments, message):
        with pytest.raises(ValueError, match=message):
            make_dataset().check_column_ordering_violations(*arguments)


class TestSegmentData:
    def test_protected_on_all_with_mask(self):
        dataset = make_dataset()
        values = dataset.get_segment_data("sex", DatasetSegment.ALL, "k == 5")
        assert values.tolist() == ["f"]

    def test_protected_per_split(self):
        dataset = make_dataset()
        assert dataset.get_segment_data("sex", DatasetSegment.TESTING).tolist() == ["m", "m"]
        assert dataset.get_segment_data("sex", DatasetSegment.VALIDATION, "a > 3").tolist() == ["m", "f"]
        assert dataset.get_segment_data("sex").tolist() == dataset.protected.tolist()

    def test_delegates_and_memoises(self):
        dataset = make_dataset()
        first = dataset.get_segment_data("a", DatasetSegment.TRAINING, "a > 3")
        assert first.tolist() == [5, 7]
        again = dataset.get_segment_data("a", DatasetSegment.TRAINING, "a > 3")
        pd.testing.assert_series_equal(first, again)
        assert dataset.get_segment_data("label", DatasetSegment.ALL).tolist() == dataset.target.tolist()


class TestCompareFeature:
    def test_cases(self):
        dataset = make_dataset()
        other = make_dataset(protected_test=pd.Series(["m", "f"]))
        assert dataset.compare_feature(make_dataset(), "sex")
        assert not dataset.compare_feature(other, "sex")
        assert dataset.compare_feature(other, "a")
        assert dataset.compare_feature(other, "label")
        assert not dataset.compare_feature(dataset.filter("a > 3"), "a")

    def test_protected_against_simple_dataset(self):
        dataset = make_dataset()
        p = parts()
        simple = SimplePandasDataset(
            x_train=p["x_train"], y_train=p["y_train"], x_valid=p["x_valid"], y_valid=p["y_valid"],
            x_test=p["x_test"], y_test=p["y_test"], feature_names=["a", "c", "k"], categorical_features=["c"],
            continuous_features=["a"], id_features=["k"], target_name="label",
        )
        assert not dataset.compare_feature(simple, "sex")
        assert dataset.compare_feature(simple, "c")

    def test_nan_is_never_equal(self):
        dataset = make_dataset(protected_test=pd.Series([np.nan, 1.0]))
        assert not dataset.compare_feature(dataset, "sex")


class TestWholeDataViews:
    def test_to_dataframe(self):
        dataset = make_dataset()
        frame = dataset.to_dataframe()
        assert list(frame.columns) == ["a", "c", "k", "label", "sex"]
        assert frame["sex"].tolist() == dataset.protected.tolist()
        assert list(make_dataset(protected_name="c").to_dataframe().columns) == ["a", "c", "k", "label"]

    def test_data_profile(self):
        profile = make_dataset().generate_data_profile()
        protected = [p for p in profile.feature_profiles if p.feature == "sex"]
        assert len(protected) == 1
        assert protected[0].type == FeatureType.Categorical and protected[0].distinct_values == 2
        grouped = make_dataset().generate_data_profile(group_by="c")
        assert [p.condition for p in grouped.feature_profiles if p.feature == "sex"] == [None]

    def test_data_profile_protected_among_features(self):
        # Mended: a protected attribute kept among the features gets one profile instead of an error.
        dataset = make_dataset(protected_name="c", protected_train=pd.Series(["u", "v", "w", "u"]))
        profile = dataset.generate_data_profile()
        same = [p for p in profile.feature_profiles if p.feature == "c"]
        assert len(same) == 1 and same[0].distinct_values == 5  # u, v, w, f, m
        assert [p.feature for p in profile.feature_profiles][:3] == ["a", "c", "k"]


class TestPredictions:
    def test_metric_params(self):
        dataset = make_dataset()
        whole = dataset.get_protected_metric_calculation_params()
        assert whole.tolist() == ["f", "m", "f"] and whole.index.tolist() == [0, 1, 2]
        part = dataset.get_protected_metric_calculation_params("`a` > 3")
        assert part.tolist() == ["m", "f"] and part.index.tolist() == [0, 1]
        with pytest.raises(ValueError, match='Unknown operator "=<"'):
            dataset.get_protected_metric_calculation_params("`a` =< 3")

    def test_cache_predictions(self):
        dataset = make_dataset()
        predictions = pd.DataFrame({"a": [2, 8, 4], "label": [1, 1, 0], "sex": ["f", "m", "f"], "pred": [1, 0, 1]})
        dataset.cache_predictions(predictions, "pred")
        cache = dataset.get_predictions_cache()
        assert isinstance(cache, BiasPandasPredictionCache)
        assert cache.get_protected("`a` > 3").tolist() == ["m", "f"]
        assert cache.get_protected().tolist() == ["f", "m", "f"]
        first = cache.get_predicted("`a` > 3")
        dataset.cache_predictions(predictions.assign(pred=[5, 5, 5]), "pred", "")
        assert dataset.get_predictions_cache() is cache
        assert cache._eval_cache is dataset._eval_cache[DatasetSegment.VALIDATION]
        assert cache.get_predicted("`a` > 3").tolist() == [5, 5] and first.tolist() == [0, 1]

    def test_cache_narrowed_by_condition(self):
        dataset = make_dataset()
        predictions = pd.DataFrame({"a": [2, 8, 4], "label": [1, 1, 0], "sex": ["f", "m", "f"], "pred": [1, 0, 1]})
        dataset.cache_predictions(predictions, "pred", '`sex` == "f"')
        cache = dataset.get_predictions_cache()
        assert cache.get_data()["a"].tolist() == [2, 4]
        # The dataset's mask for the validation split no longer lines up; the cache evaluates afresh.
        dataset.get_eval(DatasetSegment.VALIDATION, "`a` > 3")
        assert cache.get_data("`a` > 3")["a"].tolist() == [4]

    def test_condition_cache_used_for_segment_condition(self):
        cache = BiasPandasPredictionCache(pd.DataFrame({"a": [1, 2], "t": [0, 1], "p": ["x", "y"], "q": [1, 1]}),
                                          "t", "p", "q")
        cache.set_eval_cache({"`a` > 1 extra": pd.Series([True, False])})
        assert cache.get_protected("`a` > 1 extra").tolist() == ["x"]
        with pytest.raises(KeyError):
            cache.get_data("`b` > 1")


def test_credit_sample_with_drifted_comparison():
    def build(frame):
        features = [c for c in frame.columns if c not in ("target", "prediction", "gender")]
        categorical = [c for c in features if frame[c].dtype == object]
        n = len(frame)
        cuts = {"train": slice(0, n * 6 // 10), "valid": slice(n * 6 // 10, n * 8 // 10), "test": slice(n * 8 // 10, n)}
        arguments = {}
        for suffix, rows in cuts.items():
            chunk = frame.iloc[rows]
            arguments.update({"x_" + suffix: chunk[features], "y_" + suffix: chunk["target"],
                              "protected_" + suffix: chunk["gender"], "prediction_" + suffix: chunk["prediction"]})
        col = {"features_col": features, "cat_col": categorical,
               "cont_col": [c for c in features if c not in categorical]}
        return BiasPandasDataset(**arguments, col=col, protected_name="gender", prediction_name="prediction",
                                 target_name="target", name="credit")

    credit, drifted = load_sample("credit"), load_sample("credit_drifted")
    base, comparison = build(credit), build(drifted)
    assert base.number_of_samples == len(credit) and comparison.number_of_samples == len(drifted)
    assert set(base.protected) == {"male", "female"}
    everything = hash_pandas_df(credit.drop(columns=["target", "prediction", "gender"]))
    everything += sum(hash_pandas_df(credit[[c]]) for c in ("target", "gender", "prediction"))
    assert base.overall_checksum == format(everything & ((1 << 128) - 1), "x")
    assert not base.compare_feature(comparison, "gender")
    assert base.filter("gender == 'female'").protected.eq("female").all()
