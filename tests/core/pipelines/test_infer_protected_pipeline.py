import logging
import math

import numpy as np
import pandas as pd
import pytest
from steps_host import BIAS, credit_dataset, credit_frame, credit_model

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.pipelines.data_pipeline import DataPipeline
from vemo_ostrel.core.pipelines.infer_protected_pipeline import (
    InferProtectedDataPipeline,
    ProtectedInferenceStep,
    infer_key_classes,
)
from vemo_ostrel.core.pipelines.pipeline import Pipeline, PipelineState
from vemo_ostrel.core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from vemo_ostrel.core.store import Store

HOUSING = {"own": (0.6, 0.3), "rent": (0.3, 0.5), "free": (0.1, 0.2)}


def ln(p):
    """The C library's logarithm (math.log), which is the same on every CPU; np.log's SIMD loops are not."""
    return math.log(p) if p > 0 else (-math.inf if p == 0 else math.nan)


def reference_classes(key_records, linked_records, lookup, decode=None, prior0=0.5, prior1=0.5):
    """Key by key, comparing every record with the key, counting values in order of first appearance."""
    out = [None] * len(key_records)
    for key in sorted(set(k for k in key_records if k == k)):
        counted = {}
        for k, value in zip(key_records, linked_records):
            if k == key:
                counted[value] = counted.get(value, 0) + 1
        if decode is not None:
            counted = {decode(value): c for value, c in counted.items()}
        post0, post1 = ln(prior0), ln(prior1)
        for value, c in counted.items():
            post0 += ln(lookup[value][0]) * c
            post1 += ln(lookup[value][1]) * c
        cls = 0 if post0 >= post1 else 1
        for i, k in enumerate(key_records):
            if k == key:
                out[i] = cls
    return out


@pytest.mark.parametrize("key", [None, "purpose", "existing_loans"])
def test_classes_match_the_key_by_key_rule_on_the_credit_sample(key):
    frame = credit_frame()
    keys = list(range(len(frame))) if key is None else frame[key].tolist()
    linked = frame["housing"].tolist()
    got = infer_key_classes(np.array(keys, dtype=object), np.array(linked, dtype=object), HOUSING)
    assert got.tolist() == reference_classes(keys, linked, HOUSING)


class Decoder:
    def __init__(self, values):
        self.values, self.calls = values, 0

    def inverse_transform(self, codes):
        self.calls += 1
        return [self.values[codes[0]]]


@pytest.mark.parametrize(
    "keys, linked, lookup, priors, expected",
    [
        # equal likelihoods and priors: a tie goes to class 0
        ([0, 1], ["a", "b"], {"a": (0.5, 0.5), "b": (0.1, 0.9)}, (0.5, 0.5), [0, 1]),
        # a zero class-1 likelihood settles the key, as does a zero class-1 prior
        (["k", "k", "k"], ["z", "b", "b"], {"z": (0.2, 0.0), "b": (0.1, 0.9)}, (0.5, 0.5), [0, 0, 0]),
        ([0, 1], ["b", "b"], {"b": (0.1, 0.9)}, (0.5, 0.0), [0, 0]),
        # both scores minus infinity: class 0; an undefined score: class 1
        ([0, 1], ["z", "n"], {"z": (0.0, 0.0), "n": (-1.0, 0.5)}, (0.5, 0.5), [0, 1]),
        # a, a, b counted together: 2 ln(t[a][c]) + ln(t[b][c])
        (["k", "k", "k"], ["a", "a", "b"], {"a": (0.4, 0.5), "b": (0.9, 0.5)}, (0.5, 0.5),
         [0 if 2 * math.log(0.4) + math.log(0.9) >= 2 * math.log(0.5) + math.log(0.5) else 1] * 3),
        # rows without a key are never grouped and keep their value
        ([None, np.nan, 3], ["a", "b", "b"], {"b": (0.1, 0.9)}, (0.5, 0.5), [-1, -1, 1]),
        ([], [], {}, (0.5, 0.5), []),
    ],
)
def test_edge_cases_of_the_rule(keys, linked, lookup, priors, expected):
    got = infer_key_classes(np.array(keys, dtype=object), np.array(linked, dtype=object), lookup, None, *priors)
    assert got.tolist() == expected


# Keys whose two scores are equal in exact arithmetic: 0.1 x 0.6 == 0.2 x 0.3, and so on. The class then rests
# on the last bit of each logarithm and on the order of the sums, so the reference takes both as the rule does.
EXACT_TIES = [
    (["free"] * 12 + ["own"] * 12, HOUSING, (0.5, 0.5)),
    (["own"] * 12 + ["free"] * 12, HOUSING, (0.5, 0.5)),
    (["own", "free"] * 12, HOUSING, (0.5, 0.5)),
    (["free", "rent", "own", "own"], HOUSING, (0.5, 0.5)),
    (["a", "b"], {"a": (0.2, 0.4), "b": (0.4, 0.2)}, (0.5, 0.5)),
    (["b", "a", "a", "b"], {"a": (0.2, 0.4), "b": (0.4, 0.2)}, (0.5, 0.5)),
    (["a"] * 3, {"a": (0.3, 0.6)}, (0.6 ** 3, 0.3 ** 3)),
    (["a", "c"], {"a": (0.3, 0.7), "c": (0.7, 0.3)}, (0.1, 0.1)),
]


@pytest.mark.parametrize("other_cpu", [False, True])
@pytest.mark.parametrize("linked, lookup, priors", EXACT_TIES)
def test_exact_ties_are_decided_as_the_rule_computes_them(request, linked, lookup, priors, other_cpu):
    if other_cpu:
        request.getfixturevalue("np_log_of_another_cpu")
    for keys in (["k"] * len(linked), list(range(len(linked))), [f"k{i % 2}" for i in range(len(linked))]):
        got = infer_key_classes(np.array(keys, dtype=object), np.array(linked, dtype=object), lookup, None, *priors)
        assert got.tolist() == reference_classes(keys, linked, lookup, None, *priors)


def test_decoding_is_once_per_code_and_a_later_count_replaces_an_earlier():
    # codes 0 and 2 both decode to "x": the key counts x with code 2's count, in code 0's place
    decoder = Decoder({0: "x", 1: "y", 2: "x"})
    lookup = {"x": (0.9, 0.1), "y": (0.1, 0.9)}
    keys = np.array(["k"] * 6 + ["m"] * 3, dtype=object)
    linked = np.array([0, 0, 0, 1, 1, 2, 2, 1, 1], dtype=object)
    got = infer_key_classes(keys, linked, lookup, decoder)
    want = reference_classes(keys.tolist(), linked.tolist(), lookup, decode=lambda c: decoder.values[c])
    assert got.tolist() == want == [1] * 6 + [1] * 3
    assert decoder.calls == 3


@pytest.fixture
def small():
    return credit_dataset(frame=credit_frame().head(20).reset_index(drop=True))


def test_step_writes_every_split_and_a_new_record(small, caplog):
    store = Store()
    store.dataset, store.encoder, store.bias_params = small, None, BIAS
    host = Pipeline(name="host", steps=[ProtectedInferenceStep("sex", "housing", HOUSING, privileged_class=1)],
                    store=store)
    held = small.protected_validation
    with caplog.at_level(logging.INFO):
        host.run()
    housing = list(small.feature("housing"))
    expected = reference_classes(list(range(20)), housing, HOUSING)
    got = small._protected_train.tolist() + small._protected_valid.tolist() + small._protected_test.tolist()
    assert got == expected and held.tolist() == small._protected_valid.tolist()
    record = store.bias_params
    assert (record.protected, record.privileged, record.unprivileged) == ("sex", 1, 0)
    assert (record.positive_outcome_label, record.negative_outcome_label) == (1, 0)
    assert 'Infering protected feature "sex" using feature "housing"' in caplog.text
    assert "[16, 17, 18, 19]" in caplog.text


def test_step_groups_a_key_across_splits(small):
    store = Store()
    store.dataset, store.encoder, store.bias_params = small, {}, BIAS
    ProtectedInferenceStep("sex", "housing", HOUSING, feature_key="purpose", privileged_class=2).execute(
        logging.getLogger("t"), Pipeline(name="h", steps=[], store=store))
    got = small._protected_train.tolist() + small._protected_valid.tolist() + small._protected_test.tolist()
    assert got == reference_classes(list(small.feature("purpose")), list(small.feature("housing")), HOUSING)
    assert (store.bias_params.privileged, store.bias_params.unprivileged) == (2, 0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "infer_feature must be specified."),
        ({"infer_feature": "sex"}, "linked_feature must be specified."),
        ({"infer_feature": "sex", "linked_feature": "housing"},
         r"feature_prob_lookup \(linked likelihoods\) must be specified."),
        ({"infer_feature": "sex", "linked_feature": "housing", "feature_prob_lookup": {}},
         r"feature_prob_lookup \(linked likelihoods\) must be specified."),
    ],
)
def test_constructor_checks(kwargs, message):
    with pytest.raises(ValueError, match=message):
        InferProtectedDataPipeline(credit_dataset(), bias_params=BIAS, **kwargs)


def test_pipeline_infers_before_measuring_with_the_inferred_groups():
    dataset = credit_dataset()
    pipeline = InferProtectedDataPipeline(dataset, None, BIAS, credit_model(), infer_feature="sex",
                                          linked_feature="housing", feature_prob_lookup=HOUSING, privileged_class=1)
    assert pipeline.TYPE == "infer-protected" and pipeline.store.feature_lookup_probs is HOUSING
    assert pipeline.store.data_key_column is None
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    kinds = [type(step) for step in pipeline.steps]
    assert kinds[:2] == [ProtectedInferenceStep, FitModelStep] and kinds[3:] == [DataPipelineKPIsStep, BinningStep]
    assert issubclass(kinds[2], CalculateMetricsStep)
    record = pipeline.store.bias_params
    assert record.protected == "sex" and record.privileged == 1
    # the groups the metrics were split by are the inferred ones
    assert pipeline.steps[2].bias_params is record
    assert set(np.unique(dataset.protected_validation)) <= {0, 1}
    assert pipeline.store.protected_metrics[pipeline.name]


def test_given_steps_run_alone():
    given = [BinningStep()]
    pipeline = InferProtectedDataPipeline(credit_dataset(), bias_params=BIAS, steps=given, infer_feature="s",
                                          linked_feature="housing", feature_prob_lookup=HOUSING)
    pipeline.init_steps()
    assert pipeline.steps is given and isinstance(pipeline, DataPipeline)
