"""Bridge between the pandas datasets and Great Expectations: validators, suites, results."""

import ast
import json
import os
import re
import weakref
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

from vemo_ostrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from vemo_ostrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, _check_condition

# The library reports usage to its makers unless told not to; this switch covers every context
# made in this process, the configuration below covers ours even where the switch is overridden.
os.environ["GE_USAGE_STATS"] = "False"

NO_GE_MODULE = object()

try:
    import great_expectations as gx
    from great_expectations.data_context.types.base import (
        AnonymizedUsageStatisticsConfig,
        DataContextConfig,
        InMemoryStoreBackendDefaults,
    )
    from great_expectations.data_context import EphemeralDataContext
except ImportError:
    gx = NO_GE_MODULE

DATASET_NAME = "VEMO Dataset"
DATA_ASSET_NAME = "dataset"
EXPECTATION_SUITE_NAME = "vemo-expectations"

# Keyed by the dataset's identity; a validator lives only while someone holds it.
_VALIDATORS_BY_DATASET: "weakref.WeakValueDictionary[Any, Any]" = weakref.WeakValueDictionary()

JsonExpectation = Dict[str, Union[Dict[str, Any], Any]]


def get_validator(dataset: BasePandasDatasetMixin, context: Optional["Context"] = None) -> "Validator":  # noqa: F821
    """The one validator of this dataset, made with an in-memory context on first use."""
    if gx is NO_GE_MODULE:
        raise ImportError("Great Expectations module must be installed to use this functionality")
    if not isinstance(dataset, BasePandasDatasetMixin):
        raise TypeError("We can only operate on VEMO Pandas datasets")
    validator = _VALIDATORS_BY_DATASET.get(dataset)
    if validator is not None:
        return validator
    if not context:
        context = EphemeralDataContext(
            project_config=DataContextConfig(
                store_backend_defaults=InMemoryStoreBackendDefaults(),
                anonymous_usage_statistics=AnonymizedUsageStatisticsConfig(enabled=False),
            )
        )
    batch_request = _get_batch_request(dataset, context)
    context.add_or_update_expectation_suite(expectation_suite_name=EXPECTATION_SUITE_NAME)
    validator = context.get_validator(
        datasource_name=DATASET_NAME,
        data_asset_name=DATA_ASSET_NAME,
        batch_request=batch_request,
        expectation_suite_name=EXPECTATION_SUITE_NAME,
    )
    # Expectations added by name are recorded in the suite, and evaluated only by a checkpoint.
    validator.interactive_evaluation = False
    _VALIDATORS_BY_DATASET[dataset] = validator
    return validator


def _get_batch_request(dataset: BasePandasDatasetMixin, context: "Context"):  # noqa: F821
    """Register the dataset's frame with the context where needed; a batch request on its current frame."""
    if DATASET_NAME not in context.datasources:
        context.sources.add_pandas(name=DATASET_NAME)
    datasource = context.datasources[DATASET_NAME]
    if DATASET_NAME not in datasource.get_asset_names():
        datasource.add_dataframe_asset(dataframe=dataset.to_dataframe(), name=DATASET_NAME)
    asset = datasource.get_asset(DATASET_NAME)
    return asset.build_batch_request(dataframe=dataset.to_dataframe())


def get_context(dataset: BasePandasDatasetMixin) -> "Context":  # noqa: F821
    return get_validator(dataset).data_context


class ExpectationResult(NamedTuple):
    """Normalised expectation result"""

    success: bool
    name: str
    column: Optional[str]
    count: Optional[int]
    failed: Optional[int]
    threshold: Tuple[float, float]


def get_expectation_results(run_results: "CheckpointResult") -> List[ExpectationResult]:  # noqa: F821
    """One record per expectation of the first validation result."""
    validation_results = run_results.list_validation_results()
    if not validation_results:
        return []
    results = []
    for expectation_result in validation_results[0].results:
        config = expectation_result.expectation_config
        kwargs = config.kwargs
        if "column" in kwargs:
            column = kwargs["column"]
        elif "column_list" in kwargs:
            column = ", ".join(kwargs["column_list"])
        else:
            column = None
        outcome = expectation_result.result
        results.append(
            ExpectationResult(
                success=expectation_result.success,
                name=config.expectation_type,
                column=column,
                count=outcome.get("element_count"),
                failed=outcome.get("unexpected_count"),
                threshold=get_min_max_threshold(kwargs),
            )
        )
    return results


def get_min_max_threshold(kwargs: Dict[str, Any]) -> Tuple[Any, Any]:
    minimum = maximum = float("nan")
    for key, value in kwargs.items():
        if key.startswith("min_"):
            minimum = value
        elif key.startswith("max_"):
            maximum = value
    return minimum, maximum


# A profile's group condition as the pandas core writes it: "feature" = "text" or "feature" = value.
_GROUP_CONDITION = re.compile(r'"(?P<feature>.*?)" = (?P<value>.*)', re.DOTALL)
_MISSING_TEXTS = frozenset({"nan", "None", "NaT", "<NA>"})


def _group_row_condition(feature: str, value_text: str) -> str:
    """The pandas-grammar condition selecting one group; the value is written as an escaped literal."""
    if len(value_text) >= 2 and value_text[0] == value_text[-1] == '"':
        value: Any = value_text[1:-1]
    elif value_text in _MISSING_TEXTS:
        # Nullable columns compare missing values to nothing, so no comparison selects them.
        raise ValueError(f"The group of missing values of {feature!r} cannot be selected by a row condition.")
    else:
        try:
            value = ast.literal_eval(value_text)
        except (ValueError, SyntaxError):
            value = value_text  # dates and other texts compare as text
        if not isinstance(value, (int, float, str)):
            value = value_text
    if isinstance(value, str):
        # A double-quoted literal: the library refuses single quotes anywhere in a condition.
        return f"`{feature}` == " + json.dumps(value, ensure_ascii=False).replace("'", "\\u0027")
    return f"`{feature}` == {value!r}"


def checked_row_condition(condition: str) -> str:
    """The condition when it holds nothing but columns, literals, comparisons, in, and, or, not."""
    try:
        _check_condition(condition)
    except SyntaxError:
        raise ValueError(f"Row condition {condition!r} does not parse.") from None
    return condition


def _profile_row_condition(condition: Optional[str]) -> Dict[str, Any]:
    if condition is None:
        return {"row_condition": None}
    match = _GROUP_CONDITION.fullmatch(condition)
    if match:
        condition = _group_row_condition(match["feature"], match["value"])
    return {"row_condition": checked_row_condition(condition), "condition_parser": "pandas"}


def expectations_from_data_profile(record: FeatureDataProfile, margin: float = 0.1) -> List[JsonExpectation]:
    """Expectations the feature must keep meeting: its range or distinct count, and its non-missing share."""
    expectations: List[JsonExpectation] = []
    condition = _profile_row_condition(record.condition)
    if record.type == FeatureType.Continuous:
        expectations.append(
            {
                "expect_column_values_to_be_between": {
                    "column": record.feature,
                    "min_value": record.minimum,
                    "max_value": record.maximum,
                    "mostly": 1 - margin,
                    **condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    else:
        distinct = record.distinct_values
        error = abs(distinct * margin)
        expectations.append(
            {
                "expect_column_unique_value_count_to_be_between": {
                    "column": record.feature,
                    "min_value": max(0, distinct - error),
                    "max_value": max(distinct, distinct + error),
                    **condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    missing = record.missing_values_percentage
    expectations.append(
        {"expect_column_values_to_not_be_null": {"column": record.feature, "mostly": 1 - (missing if missing else margin)}}
    )
    return expectations


def _checked_arguments(name: Any, arguments: Dict[str, Any], available: List[str]) -> Dict[str, Any]:
    # A suite comes from a file or a request: it may name expectations and nothing else of the validator.
    if not isinstance(name, str) or not name.startswith("expect_") or name not in available:
        raise ValueError(f"{name!r} is not a registered expectation.")
    row_condition = arguments.get("row_condition")
    if row_condition:
        parser = arguments.get("condition_parser", "pandas")
        if parser != "pandas":
            raise ValueError(f"Row conditions are read by the pandas parser only, not {parser!r}.")
        checked_row_condition(row_condition)
        arguments = {**arguments, "condition_parser": "pandas"}
    return arguments


def checked_json_suite(validator: "Validator", json_suite: List[JsonExpectation]) -> List[Tuple[str, Dict[str, Any]]]:  # noqa: F821
    """The suite's calls as (expectation name, keyword arguments), in order; refused whole if one is not allowed."""
    available = validator.list_available_expectation_types() if json_suite else []
    calls = []
    for entry in json_suite:
        for name, value in entry.items():
            arguments = value if isinstance(value, dict) else {"column": value}
            calls.append((name, _checked_arguments(name, arguments, available)))
    return calls


def add_json_suite_to_validator(validator: "Validator", json_suite: List[JsonExpectation]) -> None:  # noqa: F821
    """Add each expectation of the suite to the validator, in order."""
    for name, arguments in checked_json_suite(validator, json_suite):
        getattr(validator, name)(**arguments)
