"""Hooks run at the call of a model's fit, predict or evaluate: they record which data the model
was trained and validated on."""
from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Callable, Optional

from vemo_ostrel.engine.entities.scanner import DataStateType, ModelState

if TYPE_CHECKING:
    from types import FrameType

    from vemo_ostrel.engine.implementations.scanner.scan_results import CodeScannerResult

BINARY_PARAM_LENGTH = 2

# (features state, labels state or None) per predict/evaluate call, in call order: the model test
# recommender pairs features with labels by call instead of by list position.
VALIDATION_PAIRS_ATTR = "_validation_pairs"


def _features_selector(features: Any, _: Any) -> Any:
    return features


def _labels_selector(_: Any, labels: Any) -> Any:
    return labels


def _predict_features(f_locals: dict) -> Any:
    # "X" wins whenever it is a parameter, even when its value is None
    return f_locals["X"] if "X" in f_locals else f_locals.get("x")


def _record_validation_pair(model_state: ModelState, features, labels) -> None:
    pairs = getattr(model_state, VALIDATION_PAIRS_ATTR, None)
    if pairs is None:
        pairs = []
        object.__setattr__(model_state, VALIDATION_PAIRS_ATTR, pairs)
    pairs.append((features, labels if labels else None))


def validation_pairs(model_state: ModelState) -> list[tuple[Any, Optional[Any]]]:
    """The (features, labels or None) pairs recorded for a model's predict/evaluate calls."""
    return list(getattr(model_state, VALIDATION_PAIRS_ATTR, None) or ())


def _known_model_state(f_locals: dict, scan_results: CodeScannerResult) -> Optional[ModelState]:
    model_state = scan_results.get_model_state_by_object_id(id(f_locals["self"]))
    return model_state if isinstance(model_state, ModelState) else None


def _x_or_upper_x(f_locals: dict) -> Any:
    x_param = f_locals.get("x")
    return f_locals.get("X") if x_param is None else x_param


FeaturesReader = Callable[[dict], Any]


def record_fit(
    frame: FrameType,
    scan_results: CodeScannerResult,
    unlabelled_features: FeaturesReader = _x_or_upper_x,
    labelled_features: FeaturesReader = _x_or_upper_x,
) -> None:
    """The training data of a fit call; the readers choose the features argument when "y" is
    None (it may hold a (features, labels) pair) and when "y" is given."""
    f_locals = frame.f_locals
    model_state = _known_model_state(f_locals, scan_results)
    if model_state is None:
        return
    line = frame.f_lineno
    if f_locals["y"] is None:
        x_param = unlabelled_features(f_locals)
        if (
            x_param is not None
            and len(x_param) == BINARY_PARAM_LENGTH
            and isinstance(x_param[0], Iterable)
            and isinstance(x_param[1], Iterable)
        ):
            dataset_state = scan_results.get_or_add_state_from_dataframe(x_param.map(_features_selector), line)
            training_labels = scan_results.get_or_add_state_from_dataframe(x_param.map(_labels_selector), line)
        else:
            dataset_state = scan_results.get_or_add_state_from_dataframe(x_param, line)
            training_labels = None
    else:
        dataset_state = scan_results.get_or_add_state_from_dataframe(labelled_features(f_locals), line)
        training_labels = scan_results.get_or_add_state_from_dataframe(f_locals["y"], line)
    dataset_state.datastate_type = DataStateType.DATASET
    if training_labels:
        training_labels.datastate_type = DataStateType.LABELS
    model_state.training_dataset = dataset_state
    model_state.training_labels = training_labels


def handle_model_fit(frame: FrameType, scan_results: CodeScannerResult) -> None:
    record_fit(frame, scan_results)


def handle_model_predict(frame: FrameType, scan_results: CodeScannerResult) -> None:
    f_locals = frame.f_locals
    dataset_state = scan_results.get_or_add_state_from_dataframe(_predict_features(f_locals), frame.f_lineno)
    model_state = scan_results.get_model_state_by_object_id(id(f_locals["self"]))
    dataset_state.datastate_type = DataStateType.DATASET
    if model_state and dataset_state not in model_state.validation_dataset:
        model_state.validation_dataset.append(dataset_state)
        validation_labels = scan_results.get_validation_dfstate(model_state)
        if validation_labels:
            validation_labels.datastate_type = DataStateType.LABELS
            model_state.validation_labels.append(validation_labels)
        _record_validation_pair(model_state, dataset_state, validation_labels)


def handle_model_evaluate(frame: FrameType, scan_results: CodeScannerResult) -> None:
    f_locals = frame.f_locals
    model_state = _known_model_state(f_locals, scan_results)
    if model_state is None:
        return
    line = frame.f_lineno
    if f_locals["y"] is None:
        dataset_state = scan_results.get_or_add_state_from_dataframe(f_locals.get("x").map(_features_selector), line)
        labels = scan_results.get_or_add_state_from_dataframe(f_locals.get("x").map(_labels_selector), line)
    else:
        dataset_state = scan_results.get_or_add_state_from_dataframe(_predict_features(f_locals), line)
        labels = scan_results.get_or_add_state_from_dataframe(f_locals.get("y"), line)
    dataset_state.datastate_type = DataStateType.DATASET
    labels.datastate_type = DataStateType.LABELS
    model_state.validation_dataset.append(dataset_state)
    model_state.validation_labels.append(labels)
    _record_validation_pair(model_state, dataset_state, labels)
