"""Recommender metrics computed inside Spark.

Each function is registered, under the name of the core recommender metric it stands for, as
that metric's handler for both Spark frame classes; the core dispatch hands it the caller's
arguments unchanged. Joins, rankings and aggregates run in Spark: only one-row aggregates, or
one row per time window, reach the driver.
"""

import math
from functools import reduce
from operator import add
from typing import Callable, List, Sequence, Tuple

import numpy as np

from pyspark.ml.feature import PCA, VectorAssembler
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.column import Column
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.window import Window

from vemo_ostrel.core.metrics.recommender.metrics import proxy_recommender_metric

# The smallest divisor of a relative change: a previous value of about 0 makes the change huge
# but finite.
_DIVISOR_FLOOR = 1e-10


def _spark_handler(name: str) -> Callable:
    """Registers a function as the handler of the core metric `name` for both Spark frame classes."""

    def register(function: Callable) -> Callable:
        function = proxy_recommender_metric(name, ClassicDataFrame)(function)
        return proxy_recommender_metric(name, DataFrame)(function)

    return register


def _quote(name: str) -> str:
    # A dot or a backtick in a column name must not be read as a path or as syntax.
    return "`" + name.replace("`", "``") + "`"


def _col(name: str, side: str = "") -> Column:
    return F.col(f"{side}.{_quote(name)}" if side else _quote(name))


def _mynorm(cols: Sequence[Column]) -> Column:
    return F.sqrt(reduce(add, [F.pow(c, F.lit(2)) for c in cols]))


def _mydot(a_cols: Sequence[Column], b_cols: Sequence[Column]) -> Column:
    return reduce(add, [a * b for a, b in zip(a_cols, b_cols)])


def _cos_sim_ps(a_cols: Sequence[Column], b_cols: Sequence[Column]) -> Column:
    return _mydot(a_cols, b_cols) / (_mynorm(a_cols) * _mynorm(b_cols))


def _check_key_columns(pred: DataFrame, label, user_col: str, item_col: str) -> None:
    if user_col not in pred.columns:
        raise ValueError(f'Unable to find user column "{user_col}" in predictions.')
    if item_col not in pred.columns:
        raise ValueError(f'Unable to find item column "{item_col}" in predictions.')
    if label is None:
        return
    if user_col not in label.columns:
        raise ValueError(f'Unable to find user column "{user_col}" in labels/ground truth.')
    if item_col not in label.columns:
        raise ValueError(f'Unable to find item column "{item_col}" in labels/ground truth.')


def _check_k(k) -> None:
    if k <= 0:
        raise ValueError("k must be a positive number.")


def _first_other(frame: DataFrame, user_col: str, item_col: str) -> str:
    """The first column that is neither the user nor the item column (IndexError when none)."""
    return [c for c in frame.columns if c != user_col and c != item_col][0]


def _first_remaining(frame: DataFrame, user_col: str, item_col: str) -> str:
    """The first column left once the user and then the item column are removed from the names."""
    names = list(frame.columns)
    names.remove(user_col)
    names.remove(item_col)
    return names[0]


def _nan_if_none(value) -> float:
    return float("nan") if value is None else float(value)


def _first_value(frame: DataFrame, field=0) -> float:
    row = frame.first()
    return float("nan") if row is None else _nan_if_none(row[field])


def _relevant(column: str, threshold) -> Column:
    # A null value makes the condition null, which `otherwise` turns into "not relevant".
    return F.when(_col(column) >= F.lit(threshold), 1).otherwise(0)


# -- relevance ---------------------------------------------------------------------------


def _relevance_sums(pred, label, relevance_threshold, user_col, item_col, score_rule) -> Tuple:
    """(relevant predictions, relevant labels, relevant on both sides) over the joined pairs."""
    _check_key_columns(pred, label, user_col, item_col)
    score_col = score_rule(pred, user_col, item_col)
    engagement_col = score_rule(label, user_col, item_col)
    # Distinct suffixes keep two flags apart even when both value columns share a name.
    score_flag, engagement_flag = score_col + "_relevance", engagement_col + "_erelevance"
    pred_positives = pred.withColumn(score_flag, _relevant(score_col, relevance_threshold)).select(
        _col(user_col), _col(item_col), _col(score_flag)
    )
    label_positives = label.withColumn(engagement_flag, _relevant(engagement_col, relevance_threshold)).select(
        _col(user_col), _col(item_col), _col(engagement_flag)
    )
    joined = label_positives.join(pred_positives, on=[user_col, item_col], how="inner").select(
        _col(score_flag), _col(engagement_flag)
    )
    both = F.when((_col(engagement_flag) == _col(score_flag)) & (_col(score_flag) == F.lit(1)), 1).otherwise(0)
    row = joined.agg(F.sum(_col(score_flag)), F.sum(_col(engagement_flag)), F.sum(both)).first()
    return row[0], row[1], row[2]


def _share(numerator, denominator) -> float:
    # An empty join sums to null; no positive on the dividing side leaves the ratio undefined.
    if numerator is None or denominator is None or not denominator > 0:
        return float("nan")
    return float(numerator / denominator)


@_spark_handler("precision")
def spark_precision(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate precision for recommendations."""
    predicted, _labelled, correct = _relevance_sums(pred, label, relevance_threshold, user_col, item_col, _first_other)
    return _share(correct, predicted)


@_spark_handler("recall_score")
def spark_recall_score(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate recall score for recommendations."""
    _predicted, labelled, correct = _relevance_sums(
        pred, label, relevance_threshold, user_col, item_col, _first_remaining
    )
    return _share(correct, labelled)


@_spark_handler("f1_score")
def spark_f1_score(pred, label, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate F1 score for recommendations."""
    predicted, labelled, correct = _relevance_sums(
        pred, label, relevance_threshold, user_col, item_col, _first_remaining
    )
    precision, recall = _share(correct, predicted), _share(correct, labelled)
    if math.isnan(precision) or math.isnan(recall) or precision + recall == 0:
        return float("nan")
    return (2.0 * (precision * recall)) / (precision + recall)


# -- ranking -----------------------------------------------------------------------------


def _ranked(pred, label, k, user_col, item_col, how) -> Tuple[DataFrame, str, str]:
    """Each user's joined rows ranked by descending score and cut at k, with the value columns."""
    _check_k(k)
    _check_key_columns(pred, label, user_col, item_col)
    score_col = _first_remaining(pred, user_col, item_col)
    engagement_col = _first_remaining(label, user_col, item_col)
    values = [engagement_col, score_col] if how == "left" else [score_col, engagement_col]
    joined = pred.join(label, on=[user_col, item_col], how=how).select(
        _col(user_col), _col(item_col), *[_col(v) for v in values]
    )
    by_score = Window.partitionBy(_col(user_col)).orderBy(_col(score_col).desc())
    kept = joined.withColumn("score_rank", F.row_number().over(by_score)).filter(F.col("score_rank") <= k)
    return kept, score_col, engagement_col


@_spark_handler("map_at_k")
def spark_map_at_k(pred, label, k=3, relevance_threshold=3.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate Mean Average Precision at K for recommendations."""
    flagged, flag = _correct_at_rank(pred, label, k, relevance_threshold, user_col, item_col)
    per_row = flagged.withColumn(
        "ap_at_k", F.col("cumulative_correct_relevance") / F.col("score_rank") * _col(flag)
    )
    return _mean_over_relevant(per_row, "ap_at_k", "apk", flag, user_col)


@_spark_handler("mar_at_k")
def spark_mar_at_k(pred, label, k=3, relevance_threshold=3.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate Mean Average Recall at K for recommendations."""
    flagged, flag = _correct_at_rank(pred, label, k, relevance_threshold, user_col, item_col)
    # The relevant items among the user's kept rows only, not all of the user's relevant items.
    totals = flagged.withColumn("total_relevant_items", F.sum(_col(flag)).over(Window.partitionBy(_col(user_col))))
    per_row = totals.withColumn(
        "ar_at_k", F.col("cumulative_correct_relevance") / F.col("total_relevant_items") * _col(flag)
    )
    return _mean_over_relevant(per_row, "ar_at_k", "ark", flag, user_col)


def _correct_at_rank(pred, label, k, relevance_threshold, user_col, item_col) -> Tuple[DataFrame, str]:
    kept, score_col, engagement_col = _ranked(pred, label, k, user_col, item_col, "inner")
    flag = engagement_col + "_erelevance"
    both = (_col(score_col) >= F.lit(relevance_threshold)) & (_col(engagement_col) >= F.lit(relevance_threshold))
    flagged = kept.withColumns(
        {flag: _relevant(engagement_col, relevance_threshold), "correct_relevance": F.when(both, 1).otherwise(0)}
    ).select(_col(user_col), F.col("correct_relevance"), F.col("score_rank"), _col(flag))
    in_rank_order = Window.partitionBy(_col(user_col)).orderBy("score_rank")
    flagged = flagged.withColumn("cumulative_correct_relevance", F.sum("correct_relevance").over(in_rank_order))
    return flagged, flag


def _mean_over_relevant(per_row: DataFrame, value: str, per_user: str, flag: str, user_col: str) -> float:
    users = (
        per_row.filter(_col(flag) > 0)
        .groupBy(_col(user_col))
        .agg(F.mean(value).alias(per_user))
        .filter(F.col(per_user).isNotNull())
    )
    return _first_value(users.agg(F.mean(per_user)))


@_spark_handler("ndcg")
def spark_ndcg(pred, label, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate Normalized Discounted Cumulative Gain (NDCG) for recommendations."""
    kept, _score_col, engagement_col = _ranked(pred, label, k, user_col, item_col, "left")
    dcg = (
        kept.withColumn("dcg", _col(engagement_col) / F.log2(F.col("score_rank") + 1.0))
        .groupBy(_col(user_col))
        .agg(F.sum("dcg").alias("dcg"))
    )
    # The ideal order competes all of a user's label rows, recommended or not.
    by_engagement = Window.partitionBy(_col(user_col)).orderBy(_col(engagement_col).desc())
    idcg = (
        label.select(_col(user_col), _col(item_col), _col(engagement_col))
        .withColumn("engagement_rank", F.row_number().over(by_engagement))
        .filter(F.col("engagement_rank") <= k)
        .withColumn("idcg", _col(engagement_col) / F.log2(F.col("engagement_rank") + 1.0))
        .groupBy(_col(user_col))
        .agg(F.sum("idcg").alias("idcg"))
    )
    ratios = dcg.join(idcg, on=[user_col], how="left").withColumn("ndcg", F.col("dcg") / F.col("idcg"))
    return _first_value(ratios.agg(F.mean("ndcg").alias("mean_ndcg")), "mean_ndcg")


# -- rating errors -----------------------------------------------------------------------


def _mean_error(pred, label, user_col, item_col, name: str, error: Callable[[Column], Column]):
    _check_key_columns(pred, label, user_col, item_col)
    score_col = _first_other(pred, user_col, item_col)
    engagement_col = _first_other(label, user_col, item_col)
    # each side's value under a name of its own: the two columns may share a name
    labels = label.select(_col(user_col), _col(item_col), _col(engagement_col).alias("__label_value"))
    scores = pred.select(_col(user_col), _col(item_col), _col(score_col).alias("__predicted_value"))
    joined = labels.join(scores, on=[user_col, item_col], how="inner")
    errors = joined.withColumn(name, error(F.col("__label_value") - F.col("__predicted_value")))
    row = errors.agg(F.mean(name)).first()
    return row[0]


@_spark_handler("mae")
def spark_mae(pred, label, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate Mean Absolute Error for recommendations."""
    return _nan_if_none(_mean_error(pred, label, user_col, item_col, "mae", F.abs))


@_spark_handler("rmse")
def spark_rmse(pred, label, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate Root Mean Squared Error for recommendations."""
    mean = _mean_error(pred, label, user_col, item_col, "rmse", lambda diff: F.pow(diff, 2.0))
    return float("nan") if mean is None else float(mean) ** 0.5


@_spark_handler("coverage")
def spark_coverage(pred, relevance_threshold=0.5, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate coverage for recommendations."""
    _check_key_columns(pred, None, user_col, item_col)
    item_count = pred.select(_col(item_col)).distinct().count()
    score_col = _first_other(pred, user_col, item_col)
    relevant = pred.filter(_col(score_col) >= F.lit(relevance_threshold)).select(_col(item_col)).distinct().count()
    return relevant / item_count if item_count else float("nan")


# -- list diversity ----------------------------------------------------------------------


def _top_lists(pred, item_metadata, k, user_col, item_col) -> Tuple[DataFrame, str, List[str]]:
    """Each user's k best-scored rows, the score column and the item metadata's feature columns."""
    score_col = _first_other(pred, user_col, item_col)
    if not isinstance(item_metadata, DataFrame):
        raise ValueError("metadata is not a dataframe.")
    features = list(item_metadata.columns)
    try:
        features.remove(item_col)
    except ValueError as err:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from err
    if not features:
        raise ValueError(f"Item metadata does not contain any columns other than {item_col}.")
    by_score = Window.partitionBy(_col(user_col)).orderBy(_col(score_col).desc())
    kept = (
        pred.select(_col(user_col), _col(item_col), _col(score_col))
        .withColumn("score_rank", F.row_number().over(by_score))
        .filter(F.col("score_rank") <= k)
    )
    return kept, score_col, features


def _pair_similarity(frame: DataFrame, condition: Callable, features: List[str]) -> DataFrame:
    """Self-join of `frame` on `condition(a, b)` with the cosine similarity of each pair's features."""
    a, b = frame.alias("a"), frame.alias("b")
    pairs = a.join(b, on=condition(a, b), how="inner")
    return pairs.withColumn(
        "cosine_similarity",
        _cos_sim_ps([_col(c, "a") for c in features], [_col(c, "b") for c in features]),
    )


@_spark_handler("personalisation")
def spark_personalisation(pred, item_metadata, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate personalisation for recommendations."""
    kept, score_col, features = _top_lists(pred, item_metadata, k, user_col, item_col)
    # Taken before the metadata join: an item without metadata still weighs in the total.
    weighted = kept.withColumn("sum_weights", F.sum(_col(score_col)).over(Window.partitionBy(_col(user_col))))
    weighted = weighted.withColumn("weighted_predicted_score", _col(score_col) / F.col("sum_weights"))
    rows = weighted.join(item_metadata, on=[item_col], how="left").withColumns(
        {c: _col(c) * F.col("weighted_predicted_score") for c in features}
    )
    profiles = rows.groupBy(_col(user_col)).agg(*[F.sum(_col(c)).alias(c) for c in features])
    pairs = _pair_similarity(profiles, lambda a, b: _col(user_col, "a") < _col(user_col, "b"), features)
    mean = _first_value(pairs.agg(F.mean("cosine_similarity").alias("avg_cosine_similarity")))
    return 1.0 - mean


@_spark_handler("intra_list_similarity")
def spark_intra_list_similarity(pred, item_metadata, k=3, user_col="user_id", item_col="item_id", **_) -> float:
    """Calculate intra-list similarity for recommendations."""
    kept, _score_col, features = _top_lists(pred, item_metadata, k, user_col, item_col)
    rows = kept.join(item_metadata, on=[item_col], how="left")
    pairs = _pair_similarity(
        rows,
        lambda a, b: (_col(user_col, "a") == _col(user_col, "b")) & (_col(item_col, "a") < _col(item_col, "b")),
        features,
    )
    per_user = pairs.groupBy(_col(user_col, "a")).agg(F.mean("cosine_similarity").alias("avg_similarity"))
    # Each user weighs the same, whatever the number of pairs in the list.
    return _first_value(per_user.agg(F.mean("avg_similarity").alias("overall_similarity")))


# -- temporal ----------------------------------------------------------------------------


def _windows(data: DataFrame, timestamp_col: str, *aggregates: Column) -> list:
    """One row per distinct timestamp, in ascending timestamp order."""
    return data.groupBy(_col(timestamp_col)).agg(*aggregates).orderBy(_col(timestamp_col)).collect()


def _relative_change(values: np.ndarray) -> np.ndarray:
    """Each window's change from the one before, relative to the previous value's magnitude (a
    negative previous value must not be floored into a huge change)."""
    previous = values[:-1]
    return np.abs(values[1:] - previous) / np.maximum(np.abs(previous), _DIVISOR_FLOOR)


def _or_zero(value) -> float:
    return 0.0 if value is None else float(value)


@_spark_handler("concept_drift")
def spark_concept_drift(pred, label, data, timestamp_col="timestamp", **_) -> float:
    """Calculate concept drift by measuring changes in prediction error over time."""
    with_error = data.withColumn("error", F.abs(_col(pred) - _col(label)))
    windows = _windows(with_error, timestamp_col, F.sqrt(F.avg(F.col("error") * F.col("error"))).alias("rmse"))
    # A window without any error (every prediction or label missing) has nothing to compare.
    errors = np.array([row["rmse"] for row in windows if row["rmse"] is not None], dtype=np.float64)
    if len(errors) < 2:
        return 0.0
    return round(float(np.mean(np.abs(np.diff(errors)))), 2)


@_spark_handler("prediction_drift")
def spark_prediction_drift(pred, data, timestamp_col="timestamp", **_) -> float:
    """Calculate prediction drift i.e. changes in prediction distribution over time."""
    windows = _windows(data, timestamp_col, F.mean(_col(pred)).alias("mean"), F.stddev(_col(pred)).alias("std"))
    if len(windows) < 2:
        return 0.0
    means = np.array([_or_zero(row["mean"]) for row in windows])
    stds = np.array([_or_zero(row["std"]) for row in windows])
    drifts = (_relative_change(means) + _relative_change(stds)) / 2
    return round(float(np.mean(drifts)), 2)


@_spark_handler("reconstruction_loss")
def spark_reconstruction_loss(pred, label, data, **kwargs) -> float:
    """Reconstruction Loss for Spark Dataframes using PCA"""
    assembler = VectorAssembler(inputCols=[pred, label], outputCol="features")
    data_assembled = assembler.transform(data)
    pca = PCA(k=1, inputCol="features", outputCol="pcaFeatures")
    transformed = pca.fit(data_assembled).transform(data_assembled)
    row = transformed.select(F.avg(F.pow(_col(pred) - _col(label), 2)).alias("loss")).collect()[0]
    return round(row["loss"], 2)
