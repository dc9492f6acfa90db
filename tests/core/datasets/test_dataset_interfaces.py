import inspect
import types
import typing
from numbers import Number

import pandas as pd
import pytest

import vemo_ostrel.core.datasets as datasets_pkg
from vemo_ostrel.core.datasets import abstract_dataset, bias_dataset, simple_dataset
from vemo_ostrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vemo_ostrel.core.datasets.backend import DataBackend
from vemo_ostrel.core.datasets.bias_dataset import BiasDataset
from vemo_ostrel.core.datasets.simple_dataset import SimpleDataset

# Every back-end must implement exactly these, in this declaration order.
ABSTRACT_DATASET_MEMBERS = [
    "data_backend", "overall_checksum", "checksum", "history", "id", "name",
    "number_of_features", "number_of_id_features", "number_of_date_features", "number_of_samples",
    "number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples",
    "all_features", "features", "id_features", "date_features",
    "features_training", "id_features_training", "date_features_training", "target_training",
    "features_validation", "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing",
    "target", "prediction_name", "has_predictions", "prediction",
    "prediction_training", "prediction_validation", "prediction_testing",
    "target_categorical", "prediction_categorical",
    "categorical_features", "continuous_features", "target_name", "all_feature_names", "feature_names",
    "id_feature_names", "date_feature_names",
    "feature", "feature_training", "feature_validation", "feature_testing",
    "filter", "filter_count",
    "is_target_categorical", "is_numerical", "is_categorical_feature", "is_continuous_feature",
    "is_target_continuous", "is_id_feature", "is_date_feature", "get_restricted_features",
    "get_feature_profile", "generate_data_profile", "histogram",
    "get_feature_categories", "get_segment_data", "all_identical", "median", "mean", "quantiles",
    "feature_min", "feature_max", "feature_combined_std",
    "compare_feature", "check_column_ordering_violations", "check_duplicate_row_violations", "check_missing_ids",
    "get_metric_calculation_params", "cache_predictions", "get_predictions_cache",
]

BIAS_MEMBERS = [
    "protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
    "get_protected_metric_calculation_params",
]


def implement(base, skip=()):
    """A subclass of `base` overriding every abstract member but `skip`; each returns its own name."""
    origin = typing.get_origin(base) or base
    namespace = {}
    for name in origin.__abstractmethods__:
        if name in skip:
            continue
        if isinstance(inspect.getattr_static(origin, name), property):
            namespace[name] = property(lambda self, _n=name: _n)
        else:
            namespace[name] = lambda self, *args, _n=name, **kwargs: _n
    return types.new_class(f"Concrete{origin.__name__}", (base,), exec_body=lambda ns: ns.update(namespace))


# --- DatasetSegment ---------------------------------------------------------------


def test_dataset_segment_members_and_lookup():
    assert list(DatasetSegment) == [
        DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING
    ]
    assert [m.value for m in DatasetSegment] == [0, 1, 2, 3]
    assert DatasetSegment(2) is DatasetSegment.VALIDATION
    assert DatasetSegment["TESTING"] is DatasetSegment.TESTING
    assert DatasetSegment.ALL != 0
    with pytest.raises(ValueError):
        DatasetSegment(4)
    with pytest.raises(KeyError):
        DatasetSegment["NONE"]


# --- PredictionCache ----------------------------------------------------------------


class _FullCache(PredictionCache[pd.DataFrame, pd.Series]):
    def get_data(self, condition):
        return "data"

    def get_target(self, condition=""):
        return "target"

    def get_protected(self, condition=""):
        return None

    def get_predicted(self, condition=""):
        return super().get_predicted(condition)


def test_prediction_cache_is_abstract_until_all_four_are_overridden():
    with pytest.raises(TypeError):
        PredictionCache()

    class NoProtected(PredictionCache):
        def get_data(self, condition):
            pass

        def get_target(self, condition=""):
            pass

        def get_predicted(self, condition=""):
            pass

    with pytest.raises(TypeError, match="get_protected"):
        NoProtected()

    cache = _FullCache()
    # The base declaration carries no behaviour.
    assert cache.get_predicted() is None
    assert cache.get_data("`a` > 1") == "data"


def test_prediction_cache_signatures():
    params = inspect.signature(PredictionCache.get_data).parameters
    assert params["condition"].default is inspect.Parameter.empty
    for method in (PredictionCache.get_target, PredictionCache.get_protected, PredictionCache.get_predicted):
        assert inspect.signature(method).parameters["condition"].default == ""


def test_prediction_cache_generic_arity():
    PredictionCache[pd.DataFrame, pd.Series]
    with pytest.raises(TypeError):
        PredictionCache[pd.DataFrame]
    with pytest.raises(TypeError):
        PredictionCache[pd.DataFrame, pd.Series, int]


# --- AbstractDataset ------------------------------------------------------------------


def test_abstract_dataset_members_and_abstract_set():
    declared = [k for k in vars(AbstractDataset) if k in set(ABSTRACT_DATASET_MEMBERS)]
    assert declared == ABSTRACT_DATASET_MEMBERS
    assert AbstractDataset.__abstractmethods__ == frozenset(ABSTRACT_DATASET_MEMBERS) - {"get_predictions_cache"}
    assert len(AbstractDataset.__abstractmethods__) == 77
    props = [n for n in ABSTRACT_DATASET_MEMBERS if isinstance(vars(AbstractDataset)[n], property)]
    assert len(props) == 45
    for role in ("categorical_features", "continuous_features"):
        assert vars(AbstractDataset)[role].fset is not None
    with pytest.raises(TypeError):
        AbstractDataset()


def test_concrete_dataset_instantiates_and_inherits_empty_cache():
    Concrete = implement(AbstractDataset)
    ds = Concrete()
    assert ds.get_predictions_cache() is None
    # Properties stay properties, methods stay methods.
    assert ds.target_categorical == "target_categorical"
    assert ds.is_target_categorical() == "is_target_categorical"
    # Calling the base version through the parent returns None.
    assert AbstractDataset.filter(ds, "") is None
    assert AbstractDataset.data_backend.fget(ds) is None

    with pytest.raises(TypeError, match="histogram"):
        implement(AbstractDataset, skip={"histogram"})()


def test_getter_only_role_override_is_instantiable_but_read_only():
    Concrete = implement(AbstractDataset)
    ds = Concrete()
    with pytest.raises(AttributeError):
        ds.categorical_features = ["a"]


@pytest.mark.parametrize(
    "member, param, default",
    [
        ("filter", "condition", inspect.Parameter.empty),
        ("filter_count", "condition", inspect.Parameter.empty),
        ("cache_predictions", "condition", inspect.Parameter.empty),
        ("filter", "dataset_segment", DatasetSegment.ALL),
        ("filter_count", "dataset_segment", DatasetSegment.ALL),
        ("median", "dataset_segment", DatasetSegment.ALL),
        ("quantiles", "dataset_segment", DatasetSegment.ALL),
        ("feature_combined_std", "dataset_segment", DatasetSegment.ALL),
        ("feature", "mask", ""),
        ("get_segment_data", "mask", ""),
        ("get_metric_calculation_params", "mask", ""),
        ("histogram", "bins", 15),
        ("generate_data_profile", "group_by", None),
        ("check_column_ordering_violations", "ids", None),
        ("check_duplicate_row_violations", "duplicate_features_subset", None),
        ("check_duplicate_row_violations", "ids", None),
        ("check_missing_ids", "primary_ids", None),
    ],
)
def test_abstract_dataset_parameter_defaults(member, param, default):
    parameter = inspect.signature(getattr(AbstractDataset, member)).parameters[param]
    if default is inspect.Parameter.empty:
        assert parameter.default is inspect.Parameter.empty
    else:
        assert parameter.default == default and type(parameter.default) is type(default)


def test_parameter_order_of_statistics():
    names = lambda m: list(inspect.signature(getattr(AbstractDataset, m)).parameters)  # noqa: E731
    assert names("quantiles") == ["self", "name", "quantile_vals", "dataset_segment", "mask"]
    assert names("feature_combined_std") == ["self", "other_dataset", "name", "dataset_segment", "mask"]


def test_abstract_dataset_annotations():
    ann = lambda m: getattr(AbstractDataset, m).__annotations__  # noqa: E731
    assert ann("filter")["return"] == "AbstractDataset[T,S]"
    assert ann("feature_combined_std")["other_dataset"] == "AbstractDataset[T, S]"
    assert ann("compare_feature")["other_dataset"] == "AbstractDataset[T, S]"
    assert "return" not in ann("histogram")
    assert "return" not in vars(AbstractDataset)["categorical_features"].fset.__annotations__
    assert ann("cache_predictions")["return"] is None
    assert ann("median")["return"] is Number and ann("mean")["return"] is Number
    assert vars(AbstractDataset)["data_backend"].fget.__annotations__["return"] is DataBackend


def test_abstract_dataset_subscription():
    ds = implement(AbstractDataset[pd.DataFrame, pd.Series])()
    assert isinstance(ds, AbstractDataset)
    with pytest.raises(TypeError):
        AbstractDataset[pd.DataFrame]


# --- SimpleDataset and BiasDataset --------------------------------------------------


def test_simple_dataset_adds_nothing():
    assert SimpleDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__
    ds = implement(SimpleDataset)()
    assert isinstance(ds, SimpleDataset) and isinstance(ds, AbstractDataset)
    assert not isinstance(ds, BiasDataset)


def test_bias_dataset_members():
    assert BiasDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__ | set(BIAS_MEMBERS)
    assert [k for k in vars(BiasDataset) if k in BIAS_MEMBERS] == BIAS_MEMBERS
    assert BiasDataset.__doc__ == "Abstract bias dataset class"
    assert inspect.signature(BiasDataset.get_protected_metric_calculation_params).parameters["mask"].default == ""


@pytest.mark.parametrize("missing", BIAS_MEMBERS)
def test_bias_dataset_needs_all_six(missing):
    with pytest.raises(TypeError):
        implement(BiasDataset, skip={missing})()


def test_concrete_bias_dataset_is_every_kind():
    ds = implement(BiasDataset[pd.DataFrame, pd.Series])()
    assert isinstance(ds, BiasDataset) and isinstance(ds, SimpleDataset) and isinstance(ds, AbstractDataset)
    assert ds.protected == "protected"
    assert BiasDataset.protected_name.fget(ds) is None


# --- the package ----------------------------------------------------------------------


def test_package_exports_are_the_submodule_objects():
    namespace = {}
    exec("from vemo_ostrel.core.datasets import *", namespace)
    exported = set(namespace) - {"__builtins__"}
    assert exported == set(datasets_pkg.__all__)
    assert "T" not in exported and "S" not in exported
    assert datasets_pkg.BiasDataset is bias_dataset.BiasDataset
    assert datasets_pkg.SimpleDataset is simple_dataset.SimpleDataset
    assert datasets_pkg.AbstractDataset is abstract_dataset.AbstractDataset
    assert datasets_pkg.DatasetSegment is abstract_dataset.DatasetSegment


def test_package_exports_the_whole_family_in_order():
    from vemo_ostrel.core.datasets import builders, utils

    assert datasets_pkg.__all__ == [
        "AbstractDataset", "AbstractEmbeddingsDataset", "AbstractRecommenderDataset", "SimpleDataset",
        "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder", "calculate_conditional_probs",
        "DataBackend", "PredictionCache", "DatasetSegment", "AbstractTimeseriesDataset",
    ]
    assert datasets_pkg.SimpleDatasetBuilder is builders.SimpleDatasetBuilder
    assert datasets_pkg.calculate_conditional_probs is utils.calculate_conditional_probs
    assert not hasattr(datasets_pkg, "DatasetError")
