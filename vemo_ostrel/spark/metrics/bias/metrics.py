"""Bias metric calculations for spark dataframes."""

from typing import Optional

import numpy as np
import pandas as pd
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import BooleanType, NumericType
from sklearn.neighbors import NearestNeighbors

from vemo_ostrel.core.calculation_handlers import proxy_calculation_for_type
from vemo_ostrel.core.metrics.bias import proxy_bias_metric
from vemo_ostrel.core.metrics.bias.metrics import NUMBER_OF_NEAREST_NEIGHBORS, non_finite_columns, warn_unmeasurable
from vemo_ostrel.spark.metrics.accuracy.metrics import rate_within

_GROUP_FREE_METRIC = "individual_fairness_cf"


def _spark_true_pos_rate(pred: str, label: str, positive_outcome_label, data: DataFrame, **kwargs) -> float:
    return rate_within(pred, label, positive_outcome_label, data)


@proxy_bias_metric("demographic_parity", DataFrame)
@proxy_bias_metric("demographic_parity", ClassicDataFrame)
def spark_demographic_parity(pred: str, positive_outcome_label, data: DataFrame, **kwargs) -> float:
    avg_row = data.select(F.avg(F.when(F.col(pred) == F.lit(positive_outcome_label), 1).otherwise(0))).first()
    if avg_row is None or avg_row[0] is None:
        return float("nan")
    return float(avg_row[0])


@proxy_bias_metric("equal_odds_tpr", DataFrame)
@proxy_bias_metric("equal_odds_tpr", ClassicDataFrame)
def spark_equal_odds_tpr(pred: str, label: str, positive_outcome_label, data: DataFrame, **kwargs) -> float:
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


@proxy_bias_metric("equal_odds_tnr", DataFrame)
@proxy_bias_metric("equal_odds_tnr", ClassicDataFrame)
def spark_equal_odds_tnr(pred: str, label: str, negative_outcome_label, data: DataFrame, **kwargs) -> float:
    return rate_within(pred, label, negative_outcome_label, data)


@proxy_bias_metric("equal_opportunity", DataFrame)
@proxy_bias_metric("equal_opportunity", ClassicDataFrame)
def spark_equal_opportunity(pred: str, label: str, positive_outcome_label, data: DataFrame, **kwargs) -> float:
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


@proxy_bias_metric("individual_fairness", DataFrame)
@proxy_bias_metric("individual_fairness", ClassicDataFrame)
def spark_individual_fairness(pred: str, label: str, data: DataFrame, protected: Optional[str] = None,
                              **kwargs) -> float:
    # the protected attribute is what fairness is judged against, never a feature of it
    input_cols = [c for c in data.columns if c not in (pred, label, protected)]
    kinds = {field.name: field.dataType for field in data.schema.fields}
    # a text column cannot be cast (and fails the query under ANSI mode): nothing to measure
    text = [c for c in input_cols if not isinstance(kinds[c], (NumericType, BooleanType))]
    if warn_unmeasurable("individual_fairness", text, []):
        return float("nan")
    # one double column per feature, so that whole batches turn into matrices without a row loop
    features = [F.col(c).cast("double").alias(f"f{i}") for i, c in enumerate(input_cols)]
    data_vecs = data.select(F.col(pred).cast("double").alias("p"), *features).cache()
    collected = data_vecs.toPandas()
    if len(collected) < NUMBER_OF_NEAREST_NEIGHBORS:
        data_vecs.unpersist()
        return float("nan")
    pred_array = collected["p"].to_numpy(dtype=np.float64)
    matrix = collected.drop(columns="p").to_numpy(dtype=np.float64)
    if warn_unmeasurable("individual_fairness", [], non_finite_columns(matrix, input_cols)):
        data_vecs.unpersist()
        return float("nan")
    knnobj = NearestNeighbors(n_neighbors=NUMBER_OF_NEAREST_NEIGHBORS, algorithm="ball_tree")
    knnobj.fit(matrix)
    bc_knnobj = data.sparkSession.sparkContext.broadcast((knnobj, pred_array))

    def deviations(batches):
        knn, predictions = bc_knnobj.value
        for batch in batches:
            indices = knn.kneighbors(batch.drop(columns="p").to_numpy(dtype=np.float64), return_distance=False)
            yield pd.DataFrame({"d": np.abs(batch["p"].to_numpy() - predictions[indices].mean(axis=1))})

    mean_row = data_vecs.mapInPandas(deviations, "d double").agg(F.avg("d")).first()
    data_vecs.unpersist()
    return float(1.0 - mean_row[0])


@proxy_calculation_for_type("metric_diff", DataFrame)
@proxy_calculation_for_type("metric_diff", ClassicDataFrame)
def spark_metric_diff(metric, pred: str, label: str, protected: str, data: DataFrame, privileged, unprivileged,
                      positive_outcome_label, negative_outcome_label, *args, **kwargs) -> float:
    if metric.__name__ == _GROUP_FREE_METRIC:
        return float("nan")

    def group_value(group):
        groups = group if isinstance(group, (list, tuple, set)) else [group]
        return metric(data=data.filter(F.col(protected).isin(list(groups))), pred=pred, label=label,
                      protected=protected, positive_outcome_label=positive_outcome_label,
                      negative_outcome_label=negative_outcome_label).value

    # as in memory: a NaN on either side gives NaN by itself, a zero is a real value
    return group_value(privileged) - group_value(unprivileged)
