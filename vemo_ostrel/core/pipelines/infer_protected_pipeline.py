"""A data pipeline whose two-class protected attribute is inferred from a linked feature first."""
from __future__ import annotations

import logging
import math

import numpy as np
import pandas as pd

from vemo_ostrel import _native
from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.step import Step
from vemo_ostrel.core.pipelines.steps import CalculateMetricsStep


def _decoded_ids(values: np.ndarray, encoder) -> tuple[np.ndarray, list]:
    """Decoded id of every distinct raw value, and the decoded values in id order (decoding once per value)."""
    if encoder is None:
        return np.arange(len(values), dtype=np.int64), list(values)
    decoded, ids = [], {}
    out = np.empty(len(values), dtype=np.int64)
    for i, code in enumerate(values):
        value = encoder.inverse_transform([int(code)])[0]
        out[i] = ids.setdefault(value, len(decoded))
        if out[i] == len(decoded):
            decoded.append(value)
    return out, decoded


def _ln(probability) -> float:
    """math.log of a likelihood or prior, without its errors: the logarithm of 0 is minus infinity,
    that of a negative number or NaN is NaN (which then decides no tie)."""
    value = float(np.float64(probability))  # as the table would convert to a float array: None is NaN
    if value > 0:
        return math.log(value)
    return -math.inf if value == 0 else math.nan


def infer_key_classes(key_records, linked_records, lookup, encoder=None, class0_prior=0.5, class1_prior=0.5):
    """Class 0 or 1 of every row (-1 for a row whose key is missing: it is never grouped).

    Rows sharing a key are inferred together from the counts of their linked values, each value weighed by
    the logarithms of its two likelihoods; a tie goes to class 0.
    """
    keys, uniques = pd.factorize(np.asarray(key_records, dtype=object))
    n_keys = len(uniques)
    keyed = keys >= 0
    raw = np.full(len(keys), -1, dtype=np.int64)
    raw_codes, raw_values = pd.factorize(np.asarray(linked_records, dtype=object)[keyed], use_na_sentinel=False)
    raw[keyed] = raw_codes
    decoded_of_raw, decoded = _decoded_ids(np.asarray(raw_values, dtype=object), encoder)
    # Logarithms of the C library (math.log), once per table value: np.log picks its SIMD loop by CPU,
    # and a last-bit difference would decide an exact tie differently from one machine to the next.
    logs = np.array([[_ln(lookup[value][0]), _ln(lookup[value][1])] for value in decoded],
                    dtype=float).reshape(-1, 2)
    key_class = _native.infer_classes(
        keys.astype(np.int64), raw, decoded_of_raw, np.ascontiguousarray(logs[:, 0]),
        np.ascontiguousarray(logs[:, 1]), _ln(class0_prior), _ln(class1_prior), n_keys,
    )
    return np.where(keyed, key_class[np.where(keyed, keys, 0)] if n_keys else 0, -1)


class ProtectedInferenceStep(Step):
    def __init__(self, inferred_feature=None, linked_feature=None, feature_prob_lookup=None, feature_key=None,
                 class0_prior=0.5, class1_prior=0.5, privileged_class=0):
        self.inferred_feature = inferred_feature
        self.linked_feature = linked_feature
        self.feature_prob_lookup = feature_prob_lookup
        self.key_feature = feature_key
        self.class0_prior = class0_prior
        self.class1_prior = class1_prior
        self.privileged_class = privileged_class
        self.unprivileged_class = 1 if privileged_class == 0 else 0

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        dataset = store.dataset
        lookup = self.feature_prob_lookup
        log.info(f'Infering protected feature "{self.inferred_feature}" using feature "{self.linked_feature}"')
        sizes = (dataset.number_of_training_samples, dataset.number_of_validation_samples,
                 dataset.number_of_testing_samples)
        if self.key_feature:
            split_keys = [np.asarray(getter(self.key_feature), dtype=object) for getter in
                          (dataset.feature_training, dataset.feature_validation, dataset.feature_testing)]
        else:
            bounds = np.cumsum((0,) + sizes)
            split_keys = [np.arange(bounds[i], bounds[i + 1]) for i in range(3)]
        if log.isEnabledFor(logging.INFO):
            log.info(str(list(split_keys[2])))
        key_records = np.concatenate([np.asarray(keys, dtype=object) for keys in split_keys])
        linked_records = np.asarray(dataset.feature(self.linked_feature), dtype=object)
        encoder = None
        if len(key_records):
            encoders = store.encoder
            if encoders and self.linked_feature in encoders:
                encoder = encoders[self.linked_feature]
        classes = infer_key_classes(key_records, linked_records, lookup, encoder, self.class0_prior,
                                    self.class1_prior)
        start = 0
        for column, size in zip((dataset._protected_train, dataset._protected_valid, dataset._protected_test), sizes):
            part = classes[start:start + size]
            start += size
            chosen = part >= 0
            if chosen.any():
                column[chosen] = part[chosen]
        previous = store.bias_params
        store.bias_params = BiasParams(
            protected=self.inferred_feature, privileged=self.privileged_class, unprivileged=self.unprivileged_class,
            positive_outcome_label=previous.positive_outcome_label,
            negative_outcome_label=previous.negative_outcome_label,
        )


class _InferredMetricsStep(CalculateMetricsStep):
    """The metrics step measuring groups by the bias parameters in the store when it runs: those the
    inference step wrote, not the ones given before the attribute was inferred."""

    def execute(self, log, pipeline, **kwargs) -> None:
        self.bias_params = pipeline.store.bias_params
        super().execute(log, pipeline, **kwargs)


class InferProtectedDataPipeline(DataPipeline):
    TYPE = "infer-protected"

    def __init__(self, dataset=None, encoder=None, bias_params=None, model=None, metrics=None, store=None,
                 steps=None, infer_feature=None, linked_feature=None, data_key_column=None,
                 feature_prob_lookup=None, privileged_class: int = 0, **kwargs):
        if not infer_feature:
            raise ValueError("infer_feature must be specified.")
        if not linked_feature:
            raise ValueError("linked_feature must be specified.")
        if not feature_prob_lookup:
            raise ValueError("feature_prob_lookup (linked likelihoods) must be specified.")
        super().__init__(dataset, encoder, bias_params, model, metrics, store, steps, **kwargs)
        self.store.infer_feature = infer_feature
        self.store.linked_feature = linked_feature
        self.store.feature_lookup_probs = feature_prob_lookup
        self.store.data_key_column = data_key_column
        self.privileged_class = privileged_class

    def init_steps(self) -> None:
        if self.steps:
            return
        super().init_steps()
        store = self.store
        self.steps = [_inferred_metrics(step) if type(step) is CalculateMetricsStep else step for step in self.steps]
        self.steps.insert(0, ProtectedInferenceStep(
            inferred_feature=store.infer_feature, linked_feature=store.linked_feature,
            feature_prob_lookup=store.feature_lookup_probs, feature_key=store.data_key_column,
            privileged_class=self.privileged_class,
        ))


def _inferred_metrics(step: CalculateMetricsStep) -> _InferredMetricsStep:
    inferred = _InferredMetricsStep.__new__(_InferredMetricsStep)
    inferred.__dict__.update(step.__dict__)
    return inferred
