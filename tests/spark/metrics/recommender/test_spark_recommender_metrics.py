"""Spark recommender metrics: registration and dispatch, input checks, worked values, and
agreement with the in-memory family on data where both define the same number."""

import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame  # noqa: E402
from pyspark.sql.dataframe import DataFrame  # noqa: E402

import vemo_ostrel.spark.metrics.recommender as package  # noqa: E402
from vemo_ostrel.core.metrics.recommender import metrics as core  # noqa: E402
from vemo_ostrel.spark.metrics.recommender import metrics as sm  # noqa: E402

PRED = "user_id string, item_id string, score double"
LABEL = "user_id string, item_id string, engagement double"
NAN = float("nan")


_NULLABLE = {"string": "string", "double": "Float64", "long": "Int64"}


def frame(spark, rows, schema=PRED):
    # Through pandas and Arrow: no Python worker has to read the rows, and None stays a null.
    fields = [field.split() for field in schema.split(", ")]
    rows = pd.DataFrame(rows, columns=[name for name, _ in fields]).astype({n: _NULLABLE[t] for n, t in fields})
    return spark.createDataFrame(rows, schema)


def same(got, expected, tol=1e-9):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    return got == pytest.approx(expected, abs=tol)


# -- registration and dispatch -----------------------------------------------------------

REGISTERED = {
    "precision": sm.spark_precision,
    "recall_score": sm.spark_recall_score,
    "f1_score": sm.spark_f1_score,
    "map_at_k": sm.spark_map_at_k,
    "mar_at_k": sm.spark_mar_at_k,
    "ndcg": sm.spark_ndcg,
    "mae": sm.spark_mae,
    "rmse": sm.spark_rmse,
    "coverage": sm.spark_coverage,
    "personalisation": sm.spark_personalisation,
    "intra_list_similarity": sm.spark_intra_list_similarity,
    "concept_drift": sm.spark_concept_drift,
    "prediction_drift": sm.spark_prediction_drift,
    "reconstruction_loss": sm.spark_reconstruction_loss,
}


def test_every_core_metric_has_its_spark_handler_for_both_frame_classes():
    assert [m.__name__ for m in core.RECOMMENDER_METRICS_REGISTRY][:14] == list(REGISTERED)
    for name, function in REGISTERED.items():
        assert core.get_proxy_metric_handler(name, DataFrame) is function
        assert core.get_proxy_metric_handler(name, ClassicDataFrame) is function
        assert function.__name__ == "spark_" + name
    assert sorted(package.__all__) == sorted(f.__name__ for f in REGISTERED.values() if f is not sm.spark_reconstruction_loss)
    assert not hasattr(package, "spark_reconstruction_loss")


def test_core_metrics_hand_spark_frames_to_the_spark_functions(spark):
    pred = frame(spark, [("u1", "a", 5.0), ("u1", "b", 3.0), ("u1", "c", 0.4)])
    label = frame(spark, [("u1", "a", 4.0), ("u1", "b", 0.0), ("u1", "c", 1.0)], LABEL)
    record = core.precision(pred, label)
    assert record == core.RecommenderMetric("precision", 0.5)
    # The Spark default threshold (3.5) holds, not the core's 0.5.
    assert core.map_at_k(pred=pred, label=label).value == pytest.approx(1.0)
    assert core.map_at_k(pred=pred, label=label, relevance_threshold=0.5).value == pytest.approx(2 / 3)
    assert core.mar_at_k(pred=pred, label=label, relevance_threshold=4.0).value == pytest.approx(1.0)
    # The frame given as `data` decides the dispatch; `pred` and `label` are then column names.
    data = frame(spark, [(1.0, 1.0), (2.0, 2.0), (3.0, 5.0)], "p double, l double")
    assert core.reconstruction_loss(pred="p", label="l", data=data) == core.RecommenderMetric(
        "reconstruction_loss", 1.33
    )
    with pytest.raises(ValueError, match=r"None of the specified argument names \('data', 'pred'\)"):
        core.precision()


def test_a_subclass_of_a_spark_frame_finds_no_handler(spark):
    pred = frame(spark, [("u1", "a", 1.0)])
    sub = type("MyFrame", (type(pred),), {})
    pred.__class__ = sub
    with pytest.raises(TypeError, match="must be of type"):
        core.coverage(pred)


def test_vector_helpers_build_cosine_expressions(spark):
    rows = frame(
        spark,
        [(1.0, 2.0, 3.0, 1.0, 2.0, 3.0), (1.0, 0.0, 0.0, 0.0, 5.0, 0.0), (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)],
        "a1 double, a2 double, a3 double, b1 double, b2 double, b3 double",
    )
    a = [F.col(c) for c in ("a1", "a2", "a3")]
    b = [F.col(c) for c in ("b1", "b2", "b3")]
    out = rows.select(
        sm._mydot(a, b[:2]).alias("dot_short"), sm._mynorm(a).alias("norm"), sm._cos_sim_ps(a, b).alias("cos")
    ).collect()
    assert [r["dot_short"] for r in out] == [5.0, 0.0, 0.0]  # pairing stops at the shorter list
    assert out[0]["norm"] == pytest.approx(math.sqrt(14))
    assert out[0]["cos"] == pytest.approx(1.0)
    assert out[1]["cos"] == 0.0
    assert out[2]["cos"] is None  # zero norm, ANSI mode off
    with pytest.raises(TypeError):
        sm._mynorm([])


# -- input checks ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def frames(spark):
    pred = frame(spark, [("u1", "a", 1.0)])
    label = frame(spark, [("u1", "a", 1.0)], LABEL)
    meta = frame(spark, [("a", 1.0)], "item_id string, f1 double")
    return {
        "pred": pred,
        "label": label,
        "meta": meta,
        "no_user": pred.drop("user_id"),
        "no_item": pred.drop("item_id"),
        "keys_only": pred.select("user_id", "item_id"),
        "meta_items_only": meta.select("item_id"),
        "meta_no_items": meta.select("f1"),
        "meta_pandas": pd.DataFrame({"item_id": ["a"], "f1": [1.0]}),
    }


PAIRED = [sm.spark_precision, sm.spark_recall_score, sm.spark_f1_score, sm.spark_mae, sm.spark_rmse]
RANKED = [sm.spark_ndcg, sm.spark_map_at_k, sm.spark_mar_at_k]
LISTS = [sm.spark_personalisation, sm.spark_intra_list_similarity]

CHECKS = (
    [(f, ("no_user", "label"), {}, ValueError, 'Unable to find user column "user_id" in predictions.') for f in PAIRED + RANKED]
    + [(f, ("pred", "no_item"), {}, ValueError, 'Unable to find item column "item_id" in labels/ground truth.') for f in PAIRED + RANKED]
    + [(f, ("pred", "no_user"), {}, ValueError, 'Unable to find user column "user_id" in labels/ground truth.') for f in PAIRED]
    + [(f, ("no_item", "label"), {}, ValueError, 'Unable to find item column "item_id" in predictions.') for f in PAIRED]
    # k is checked before anything else
    + [(f, ("no_user", "label"), {"k": k}, ValueError, "k must be a positive number.") for f in RANKED for k in (0, -1)]
    + [(sm.spark_coverage, ("no_item",), {}, ValueError, 'Unable to find item column "item_id" in predictions.')]
    + [(f, ("keys_only", "label"), {}, IndexError, None) for f in PAIRED + RANKED + [sm.spark_coverage]]
    + [(f, ("pred", "meta_pandas"), {}, ValueError, "metadata is not a dataframe.") for f in LISTS]
    + [(f, ("pred", "meta_no_items"), {}, ValueError, "Item metadata does not contain the index column item_id.") for f in LISTS]
    + [(f, ("pred", "meta_items_only"), {}, ValueError, "Item metadata does not contain any columns other than item_id.") for f in LISTS]
    + [(f, ("keys_only", "meta"), {}, IndexError, None) for f in LISTS]
)


@pytest.mark.parametrize("function, names, kwargs, error, message", CHECKS)
def test_input_checks(frames, function, names, kwargs, error, message):
    args = [frames[n] for n in names]
    if function is sm.spark_coverage:
        args = args[:1]
    with pytest.raises(error) as raised:
        function(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_missing_index_column_error_carries_the_failed_removal(frames):
    with pytest.raises(ValueError) as raised:
        sm.spark_intra_list_similarity(frames["pred"], frames["meta_no_items"])
    assert isinstance(raised.value.__cause__, ValueError)


# -- worked values -----------------------------------------------------------------------

# (function, prediction rows, label rows, keywords, expected)
RELEVANCE = [
    # threshold equality is relevant on both sides
    (sm.spark_precision, [("u", "a", 0.5)], [("u", "a", 0.5)], {}, 1.0),
    (sm.spark_recall_score, [("u", "a", 0.5)], [("u", "a", 0.5)], {}, 1.0),
    # no common pair
    (sm.spark_precision, [("u", "a", 1.0)], [("u", "b", 1.0)], {}, NAN),
    (sm.spark_recall_score, [("u", "a", 1.0)], [("u", "b", 1.0)], {}, NAN),
    (sm.spark_f1_score, [("u", "a", 1.0)], [("u", "b", 1.0)], {}, NAN),
    # no relevant prediction among the joined rows
    (sm.spark_precision, [("u", "a", 0.1)], [("u", "a", 1.0)], {}, NAN),
    (sm.spark_recall_score, [("u", "a", 0.1)], [("u", "a", 1.0)], {}, 0.0),
    (sm.spark_f1_score, [("u", "a", 0.1)], [("u", "a", 1.0)], {}, NAN),
    # no relevant label
    (sm.spark_precision, [("u", "a", 1.0)], [("u", "a", 0.1)], {}, 0.0),
    (sm.spark_recall_score, [("u", "a", 1.0)], [("u", "a", 0.1)], {}, NAN),
    # relevant on each side, never on both
    (sm.spark_f1_score, [("u", "a", 1.0), ("u", "b", 0.1)], [("u", "a", 0.1), ("u", "b", 1.0)], {}, NAN),
    # a relevant prediction without label row does not lower precision; duplicates weigh by the join
    (sm.spark_precision, [("u", "a", 1.0), ("u", "z", 1.0)], [("u", "a", 1.0)], {}, 1.0),
    (sm.spark_precision, [("u", "a", 1.0), ("u", "a", 1.0), ("u", "b", 1.0)], [("u", "a", 1.0), ("u", "b", 0.0)], {}, 2 / 3),
    # null values are not relevant
    (sm.spark_recall_score, [("u", "a", None), ("u", "b", 1.0)], [("u", "a", 1.0), ("u", "b", 1.0)], {}, 0.5),
    (sm.spark_f1_score, [("u", "a", 1.0), ("u", "b", 1.0), ("u", "c", 0.0)], [("u", "a", 1.0), ("u", "b", 0.0), ("u", "c", 1.0)], {}, 0.5),
    (sm.spark_precision, [("u", "a", 3.0)], [("u", "a", 3.0)], {"relevance_threshold": 4.0}, NAN),
]

RANKING = [
    # NDCG: DCG 1 + 3/log2(3) + 2/2, IDCG 3 + 2/log2(3) + 1/2
    (sm.spark_ndcg, [("u", "A", 0.9), ("u", "B", 0.8), ("u", "C", 0.7)], [("u", "A", 1.0), ("u", "B", 3.0), ("u", "C", 2.0)], {}, 0.8175),
    # an unlabelled prediction keeps its rank and adds no gain
    (sm.spark_ndcg, [("u", "A", 0.9), ("u", "X", 0.8), ("u", "C", 0.7)], [("u", "A", 1.0), ("u", "B", 3.0), ("u", "C", 2.0)], {}, 0.4200),
    (sm.spark_ndcg, [("u", "A", 0.9)], [("v", "A", 1.0)], {}, NAN),
    (sm.spark_map_at_k, [("u", "a", 5.0), ("u", "b", 4.0), ("u", "c", 2.0)], [("u", "a", 5.0), ("u", "b", 1.0), ("u", "c", 4.0)], {}, 2 / 3),
    (sm.spark_mar_at_k, [("u", "a", 5.0), ("u", "b", 4.0), ("u", "c", 2.0)], [("u", "a", 5.0), ("u", "b", 1.0), ("u", "c", 4.0)], {}, 0.5),
    # k = 2.5 keeps ranks 1 and 2: "c" (the second relevant) is cut
    (sm.spark_map_at_k, [("u", "a", 5.0), ("u", "b", 4.0), ("u", "c", 2.0)], [("u", "a", 5.0), ("u", "b", 1.0), ("u", "c", 4.0)], {"k": 2.5}, 1.0),
    # a user without any relevant kept row is left out, one with relevant labels but no hit counts 0
    (sm.spark_map_at_k, [("u", "a", 5.0), ("v", "a", 5.0), ("w", "a", 1.0)], [("u", "a", 5.0), ("v", "a", 1.0), ("w", "a", 5.0)], {}, 0.5),
    (sm.spark_mar_at_k, [("u", "a", 5.0), ("v", "a", 5.0), ("w", "a", 1.0)], [("u", "a", 5.0), ("v", "a", 1.0), ("w", "a", 5.0)], {}, 0.5),
    # an unlabelled prediction takes no rank: "b" moves up to rank 1
    (sm.spark_map_at_k, [("u", "x", 9.0), ("u", "b", 4.0)], [("u", "b", 4.0)], {"k": 1}, 1.0),
    (sm.spark_map_at_k, [("u", "a", 5.0)], [("u", "b", 5.0)], {}, NAN),
]

ERRORS = [
    (sm.spark_mae, [("u1", "i1", 4.0), ("u1", "i2", 2.0)], [("u1", "i1", 5.0), ("u1", "i3", 1.0)], {}, 1.0),
    (sm.spark_rmse, [("u1", "i1", 4.0), ("u1", "i2", 2.0)], [("u1", "i1", 5.0), ("u1", "i3", 1.0)], {}, 1.0),
    (sm.spark_mae, [("u", "a", 1.0), ("u", "b", 1.0)], [("u", "a", 2.0), ("u", "b", 4.0)], {"item_metadata": 1}, 2.0),
    (sm.spark_rmse, [("u", "a", 1.0), ("u", "b", 1.0)], [("u", "a", 2.0), ("u", "b", 4.0)], {}, 2.23606797749979),
    (sm.spark_mae, [("u", "a", 1.0)], [("u", "b", 2.0)], {}, NAN),
    (sm.spark_rmse, [("u", "a", None)], [("u", "a", 2.0)], {}, NAN),
    # a pair twice in the predictions counts twice
    (sm.spark_mae, [("u", "a", 1.0), ("u", "a", 1.0), ("u", "b", 1.0)], [("u", "a", 2.0), ("u", "b", 5.0)], {}, 2.0),
]


@pytest.mark.parametrize("function, pred_rows, label_rows, kwargs, expected", RELEVANCE + RANKING + ERRORS)
def test_paired_metrics_worked_values(spark, function, pred_rows, label_rows, kwargs, expected):
    got = function(frame(spark, pred_rows), frame(spark, label_rows, LABEL), **kwargs)
    assert same(got, expected, tol=1e-4)


def test_value_columns_are_taken_by_position(spark):
    pred = frame(spark, [("u", "a", 0.0, 9.0), ("u", "b", 1.0, 0.0)], "user_id string, item_id string, score double, rank double")
    label = frame(spark, [("u", "a", 1.0), ("u", "b", 1.0)], LABEL)
    assert sm.spark_mae(pred, label) == 0.5  # "score" is the score column, "rank" ignored
    assert sm.spark_mae(pred.select("user_id", "item_id", "rank", "score"), label) == 4.5
    # Score and engagement columns of one name still give two flags.
    assert sm.spark_recall_score(pred, label.withColumnRenamed("engagement", "score")) == 0.5
    # Recall cannot take one column as both keys.
    with pytest.raises(ValueError):
        sm.spark_recall_score(pred, pred, user_col="user_id", item_col="user_id")


@pytest.mark.parametrize(
    "rows, threshold, expected",
    [
        ([("u", "a", 1.0), ("u", "b", 0.1), ("v", "c", 0.2), ("v", "d", 0.3)], 0.5, 0.25),
        ([("u", "a", 1.0), ("v", "b", 0.5)], 0.5, 1.0),
        ([("u", None, 1.0), ("u", "b", None)], 0.5, 0.5),  # a null item is one item; a null score fails
        ([], 0.5, NAN),
    ],
)
def test_coverage(spark, rows, threshold, expected):
    assert same(sm.spark_coverage(frame(spark, rows), relevance_threshold=threshold, label=None), expected)


@pytest.fixture(scope="module")
def metadata(spark):
    return frame(
        spark,
        [("i1", 1.0, 0.0), ("i2", 1.0, 0.0), ("i3", 0.0, 1.0), ("i4", 0.0, 0.0)],
        "item_id string, f1 double, f2 double",
    )


@pytest.mark.parametrize(
    "function, rows, kwargs, expected",
    [
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i2", 2.0), ("u", "i3", 1.0)], {}, 1 / 3),
        # each user weighs the same: u has one pair (1.0), v three (1, 0, 0.0)
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i2", 2.0), ("v", "i1", 3.0), ("v", "i2", 2.0), ("v", "i3", 1.0)], {}, 2 / 3),
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i2", 2.0)], {"k": 1}, NAN),
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i2", 2.0)], {"k": 0}, NAN),
        # an item without metadata makes its pairs null, and they are skipped
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i2", 2.0), ("u", "zz", 1.0)], {}, 1.0),
        # a repeated item pairs with the others once per copy, never with itself
        (sm.spark_intra_list_similarity, [("u", "i1", 3.0), ("u", "i1", 2.0), ("u", "i3", 1.0)], {}, 0.0),
        (sm.spark_personalisation, [("u1", "i1", 3.0), ("u1", "i3", 1.0), ("u2", "i1", 5.0)], {}, 1 - 0.9486832980505138),
        (sm.spark_personalisation, [("u1", "i1", 3.0), ("u2", "i2", 1.0)], {}, 0.0),
        (sm.spark_personalisation, [("u1", "i1", 3.0), ("u2", "i3", 1.0)], {}, 1.0),
        (sm.spark_personalisation, [("u1", "i1", 3.0)], {}, NAN),
        # an item without metadata adds nothing to the profile
        (sm.spark_personalisation, [("u1", "i1", 1.0), ("u1", "zz", 1.0), ("u2", "i1", 1.0)], {}, 0.0),
        (sm.spark_personalisation, [("u1", "i1", 3.0), ("u1", "i3", 1.0), ("u2", "i3", 1.0)], {"k": 1}, 1.0),
    ],
)
def test_list_diversity_worked_values(spark, metadata, function, rows, kwargs, expected):
    got = function(frame(spark, rows), metadata, label="ignored", **kwargs)
    assert same(got, expected)


# -- temporal ----------------------------------------------------------------------------

TEMPORAL = "t long, p double, l double"


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([(1, 1.0, 0.0), (1, 3.0, 0.0), (2, 2.0, 0.0), (2, 4.0, 0.0)], 0.25),
        # std 0 then 0: the mean change alone; a single-row window has a null std read as 0
        ([(1, 2.0, 0.0), (2, 3.0, 0.0)], 0.25),
        ([(1, 0.0, 0.0), (1, 0.0, 0.0), (2, 0.5, 0.0), (2, 0.5, 0.0)], 2.5e9),
        # a negative previous mean divides by its magnitude, not by the floor
        ([(1, -2.0, 0.0), (1, -2.0, 0.0), (2, -1.0, 0.0), (2, -1.0, 0.0)], 0.25),
        ([(1, 1.0, 0.0), (1, 2.0, 0.0)], 0.0),
        ([], 0.0),
    ],
)
def test_prediction_drift(spark, rows, expected):
    data = frame(spark, rows, TEMPORAL)
    assert sm.spark_prediction_drift(pred="p", data=data, timestamp_col="t", label="l") == pytest.approx(expected)


@pytest.mark.parametrize(
    "rows, expected",
    [
        # window RMSEs 1.0, 2.0, 1.5 in timestamp order, whatever the row order
        ([(3, 1.5, 0.0), (1, 1.0, 0.0), (2, 0.0, 2.0), (1, 0.0, 1.0)], 0.75),
        ([(1, 1.0, 0.0), (1, 2.0, 0.0)], 0.0),
        ([], 0.0),
        # a window whose errors are all missing is skipped: 1.0 then 2.0
        ([(1, 1.0, 0.0), (2, None, 1.0), (3, 2.0, 0.0)], 1.0),
        # ties round to even: |0.125 - 0|
        ([(1, 0.0, 0.0), (2, 0.125, 0.0)], 0.12),
    ],
)
def test_concept_drift(spark, rows, expected):
    data = frame(spark, rows, TEMPORAL)
    assert sm.spark_concept_drift("p", "l", data, timestamp_col="t") == pytest.approx(expected)
    assert core.concept_drift(pred="p", label="l", data=data, timestamp_col="t").value == pytest.approx(expected)


def test_reconstruction_loss(spark):
    data = frame(spark, [(0, 1.0, 1.0), (0, 2.0, 2.0), (0, 3.0, 5.0)], TEMPORAL)
    assert sm.spark_reconstruction_loss("p", "l", data.withColumn("l", F.col("p")), timestamp_col="t") == 0.0


# -- agreement with the in-memory family -------------------------------------------------


@pytest.fixture(scope="module")
def shared_data(spark):
    """Every user has exactly k = 3 rows with distinct scores and a label for each pair, in the
    same row order in both frames: the shape on which both families define the same numbers."""
    rng = np.random.default_rng(7)
    users = np.repeat([f"u{i}" for i in range(6)], 3)
    items = np.array([f"i{j}" for j in rng.permutation(10)[:3]] + [f"i{j}" for i in range(5) for j in rng.permutation(10)[:3]])
    scores = rng.permutation(np.arange(1, 19)) / 3.0
    engagement = rng.integers(1, 6, size=18).astype(float)
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": scores})
    label = pd.DataFrame({"user_id": users, "item_id": items, "engagement": engagement})
    meta = pd.DataFrame({"item_id": [f"i{j}" for j in range(10)], "f1": rng.random(10), "f2": rng.random(10) - 0.3})
    return (pred, label, meta), tuple(spark.createDataFrame(f) for f in (pred, label, meta))


@pytest.mark.parametrize(
    "metric, kwargs",
    [
        (core.precision, {"relevance_threshold": 3.0}),
        (core.recall_score, {"relevance_threshold": 3.0}),
        (core.f1_score, {"relevance_threshold": 3.0}),
        (core.map_at_k, {"relevance_threshold": 3.0}),
        (core.mar_at_k, {"relevance_threshold": 3.0}),
        (core.ndcg, {}),
        (core.mae, {}),
        (core.rmse, {}),
        (core.coverage, {"relevance_threshold": 3.0}),
        (core.personalisation, {}),
        (core.intra_list_similarity, {}),
    ],
)
def test_spark_agrees_with_pandas(shared_data, metric, kwargs):
    (pred, label, meta), (spred, slabel, smeta) = shared_data
    in_memory = metric(pred=pred, label=label, item_metadata=meta, k=3, **kwargs)
    on_spark = metric(pred=spred, label=slabel, item_metadata=smeta, k=3, **kwargs)
    assert on_spark.name == in_memory.name
    assert not math.isnan(in_memory.value)
    assert on_spark.value == pytest.approx(in_memory.value, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("metric, expected", [(core.mae, 0.375), (core.rmse, 0.3952847075210474)])
def test_rating_errors_when_score_and_label_columns_share_a_name(spark, metric, expected):
    pred = pd.DataFrame({"user_id": ["u", "u"], "item_id": ["a", "b"], "rating": [1.0, 2.0]})
    label = pd.DataFrame({"user_id": ["u", "u"], "item_id": ["a", "b"], "rating": [1.5, 2.25]})
    in_memory = metric(pred=pred, label=label)
    on_spark = metric(pred=spark.createDataFrame(pred), label=spark.createDataFrame(label))
    assert in_memory.value == pytest.approx(expected, rel=1e-12)
    assert on_spark.value == pytest.approx(expected, rel=1e-12)
