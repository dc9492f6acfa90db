"""Runs one configured test on the states a scan of a user's script captured."""

import inspect
import uuid
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional

import pandas as pd

from vemo_ostrel.engine.entities.results.entity_test_result import EntityTestResult
from vemo_ostrel.engine.entities.test_config.entity_test import Category
from vemo_ostrel.engine.interfaces.runners.abstract_runner import ContextAwareAbstractRunner

if TYPE_CHECKING:
    from vemo_ostrel.engine.entities.test_config.entity_test import EntityTest
    from vemo_ostrel.engine.interfaces.db.storage_test_logs import StorageTestLogs
    from vemo_ostrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

# Parameters that name captured states: they never reach a snapshot scan as options.
OBJECT_ID_PARAMETERS = ("dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model")

# Scans whose base and comparison datasets both come from a captured model's data.
COMPARISON_SCANS = (
    "scan_target_leakage_comparison",
    "scan_concept_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_drift_metrics",
)

# Snapshot operations that are not scans a test may name.
_NOT_TESTS = {"scan_expectations"}


def _now() -> datetime:
    return datetime.now(timezone.utc)


def snapshot_scan_names() -> frozenset:
    """The snapshot operations a library test may name: its scan methods and nothing else."""
    from vemo_ostrel.core.snapshots.snapshots import Snapshot

    return frozenset(
        name
        for name, member in inspect.getmembers(Snapshot, inspect.isfunction)
        if (name.startswith("scan_") or name.endswith("_scan")) and name not in _NOT_TESTS
    )


def _expectation(validator: Any, alias: str) -> Optional[Any]:
    # Only registered expectations: the alias comes from a request and must not reach any other attribute.
    if not alias.startswith("expect_"):
        return None
    method = getattr(validator, alias, None)
    return method if callable(method) else None


def _keywords_for(method: Any, params: Dict[str, Any]) -> Dict[str, Any]:
    """`params` without "label" when the method takes no such keyword."""
    if "label" not in params:
        return params
    try:
        signature = inspect.signature(method)
    except (TypeError, ValueError):
        return params
    accepted = signature.parameters
    if "label" in accepted or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in accepted.values()):
        return params
    return {key: value for key, value in params.items() if key != "label"}


def _wrapped(message: str, error: BaseException) -> Exception:
    return Exception([Exception(message), error])


def _squeezed(frame: Any) -> Any:
    return frame.squeeze() if isinstance(frame, pd.DataFrame) and frame.shape[1] == 1 else frame


def _frame(state: Any) -> Any:
    return None if state is None else state.dataframe


def _one_frame(data: Any) -> Any:
    return data.to_frame() if isinstance(data, pd.Series) else data


class VemoV1ContextAwareRunner(ContextAwareAbstractRunner):
    def __init__(self, code_scan_results: "AbstractCodeScannerResult", rca_recommender=None, telemetry=None) -> None:
        self.code_scan_results = code_scan_results
        self.rca_recommender = rca_recommender
        self.telemetry = telemetry

    # -- datasets and models from captured states ------------------------------------------------

    @staticmethod
    def _get_filtered_dataframe_or_series(
        parameters_metadata: Optional[Mapping[str, Any]], adataframe_state: Any, parameter_name: str
    ) -> Any:
        feature_filter = None
        if isinstance(parameters_metadata, Mapping) and parameter_name in parameters_metadata:
            entry = parameters_metadata[parameter_name]
            feature_filter = entry.get("features") if isinstance(entry, Mapping) else None
        dataset_df = adataframe_state.dataframe
        if isinstance(feature_filter, list) and isinstance(dataset_df, pd.DataFrame):
            wanted = set(feature_filter)
            dataset_df = dataset_df[[column for column in dataset_df.columns if column in wanted]]
        return dataset_df

    @staticmethod
    def _construct_v1_dataset(
        code_scan_results: "AbstractCodeScannerResult",
        dataset_features_name: str,
        dataset_label_name: str,
        parameters: Mapping[str, Any],
        parameters_metadata: Optional[Mapping[str, Any]],
    ) -> Any:
        from vemo_ostrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
        from vemo_ostrel.core.datasets.dataset_error import DatasetError

        if not parameters.get(dataset_features_name):
            return None
        filtered = VemoV1ContextAwareRunner._get_filtered_dataframe_or_series
        try:
            dataset_state = code_scan_results.get_dataframe_state_by_object_id(parameters[dataset_features_name])
            if dataset_state is None:
                return None
            features_df = filtered(parameters_metadata, dataset_state, dataset_features_name)
            if dataset_label_name in parameters:
                label_state = code_scan_results.get_dataframe_state_by_object_id(parameters[dataset_label_name])
                if label_state is not None:
                    label_df = filtered(parameters_metadata, label_state, dataset_label_name)
                    if label_df is not None:
                        return SimpleDatasetBuilder.datasets(
                            validation_features=_one_frame(features_df), validation_target=label_df
                        )
            label = parameters.get("label")
            if label is None or isinstance(label, str):
                return SimpleDatasetBuilder.dataset(features=_one_frame(features_df), label=label)
            raise TypeError("Dataset label (name) has unknown type '" + str(type(label)) + "'")
        except (DatasetError, ValueError) as error:
            raise _wrapped("Dataset issue with the raw dataset", error) from error
        except Exception as error:
            raise _wrapped("Failed to parse dataset to vemo 1.x format", error) from error

    def _model_and_datasets(self, test_config: "EntityTest", dataset: Any, comparison: Any):
        from vemo_ostrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
        from vemo_ostrel.core.models.model import Model

        try:
            model_state = self.code_scan_results.get_model_state_by_object_id(test_config.parameters["model"])
            if model_state is None:
                return None, dataset, comparison
            model = Model(model_architecture=model_state.value, model_fitted=model_state.value)

            def from_validation():
                features = model_state.validation_dataset[0] if model_state.validation_dataset else None
                labels = model_state.validation_labels[0] if model_state.validation_labels else None
                return SimpleDatasetBuilder.datasets(
                    validation_features=_frame(features), validation_target=_squeezed(_frame(labels))
                )

            if test_config.name in COMPARISON_SCANS:
                if dataset is None:
                    dataset = SimpleDatasetBuilder.datasets(
                        validation_features=_frame(model_state.training_dataset),
                        validation_target=_squeezed(_frame(model_state.training_labels)),
                    )
                if comparison is None:
                    comparison = from_validation()
            elif dataset is None:
                # A comparison dataset the parameters name is kept: only the base comes from the model.
                dataset = from_validation()
            return model, dataset, comparison
        except Exception as error:
            raise _wrapped("Failed to parse model to vemo 1.x format", error) from error

    # -- the run ------------------------------------------------------------------------------------

    def run(
        self,
        test_config: "EntityTest",
        line_no: Optional[int] = None,
        logs_storage: Optional["StorageTestLogs"] = None,
    ) -> EntityTestResult:
        test_name = test_config.alias
        result = EntityTestResult(
            run_id=uuid.uuid4(),
            test_name=test_name,
            test_params=test_config.parameters,
            test_started=_now(),
            test=test_config,
        )
        test_config = test_config.model_copy(deep=True)

        if test_config.category in (Category.UNIVARIATE, Category.DATA_PATTERNS):
            from vemo_ostrel.engine.implementations.vemo_tests.vemo_test_mappings import VEMO_TEST_MAPPING

            if test_config.alias not in VEMO_TEST_MAPPING:
                raise NotImplementedError("Test: " + test_config.name + " is not implemented")
            builtin = test_config.test
            dataset = self.code_scan_results.get_dataframe_state_by_object_id(test_config.parameters.get("dataset"))
            del test_config.parameters["dataset"]
            result.result = builtin(dataset=dataset, **test_config.parameters)
            result.test_ran = True
            result.test_finished = _now()
        else:
            self._run_library_test(test_config, test_name, result)

        if logs_storage is not None:
            result.format_issue_summary()
            logs_storage.store(result)
        if self.telemetry:
            self.telemetry.event(event_type="test", label=test_name)
        if self.rca_recommender is not None:
            result.rca_config = self.rca_recommender.recommend(result)
        return result

    def _run_library_test(self, test_config: "EntityTest", test_name: str, result: EntityTestResult) -> None:
        from vemo_ostrel.core import projects

        parameters = test_config.parameters
        is_expectation = test_config.category == Category.GREAT_EXPECTATIONS
        # A name outside the known operations calls nothing, not even the dataset conversion.
        if not is_expectation and test_config.name not in snapshot_scan_names():
            raise ValueError('Unable to find appropriate test for "' + test_name + '"')
        metadata = test_config.metadata.get("parameters") if isinstance(test_config.metadata, Mapping) else None
        dataset = self._construct_v1_dataset(
            code_scan_results=self.code_scan_results, dataset_features_name="dataset",
            dataset_label_name="dataset_label", parameters=parameters, parameters_metadata=metadata,
        )  # fmt: skip
        comparison = self._construct_v1_dataset(
            code_scan_results=self.code_scan_results, dataset_features_name="comparison_dataset",
            dataset_label_name="comparison_dataset_label", parameters=parameters, parameters_metadata=metadata,
        )  # fmt: skip
        model = None
        if parameters.get("model"):
            model, dataset, comparison = self._model_and_datasets(test_config, dataset, comparison)

        project = projects.open(name=test_name)
        snapshot = project.snapshots.create(
            name=test_name, dataset=dataset, comparison_dataset=comparison, model=model
        )
        params = {key: value for key, value in parameters.items() if key not in OBJECT_ID_PARAMETERS}

        if is_expectation:
            validator = snapshot.get_validator()
            expectation = _expectation(validator, test_name)
            if expectation is None:
                result.test_ran = False
                result.test_finished = _now()
                result.result = None
                return
            expectation(**params)
            tables = snapshot.scan_expectations(validator=validator)
        else:
            method = getattr(snapshot, test_config.name)
            tables = method(**_keywords_for(method, params))
        result.test_ran = True
        result.test_finished = _now()
        result.result = tables
