"""Accuracy metric calculations for spark dataframes."""

from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.dataframe import DataFrame

from vemo_ostrel.core.metrics.accuracy import proxy_accuracy_metric


def _average(data: DataFrame, indicator) -> float:
    """Mean of a 0/1 column over all rows of `data`; NaN when there is none."""
    avg_row = data.select(F.avg(indicator)).first()
    if avg_row is None or avg_row[0] is None:
        return float("nan")
    return float(avg_row[0])


def _matches(pred: str, label: str):
    # a null on either side falls to otherwise: a mismatch that stays in the denominator
    return F.when(F.col(pred) == F.col(label), 1).otherwise(0)


def rate_within(pred: str, label: str, outcome_label, data: DataFrame) -> float:
    """Share of the rows labelled `outcome_label` that are predicted as labelled."""
    return _average(data.filter(F.col(label) == F.lit(outcome_label)), _matches(pred, label))


@proxy_accuracy_metric(calculation_name="accuracy", atype=DataFrame)
@proxy_accuracy_metric(calculation_name="accuracy", atype=ClassicDataFrame)
def spark_accuracy(pred: str, label: str, data: DataFrame, **kwargs) -> float:
    return _average(data, _matches(pred, label))


@proxy_accuracy_metric(calculation_name="true_pos_rate", atype=DataFrame)
@proxy_accuracy_metric(calculation_name="true_pos_rate", atype=ClassicDataFrame)
def spark_true_pos_rate(pred: str, label: str, positive_outcome_label, data: DataFrame, **kwargs) -> float:
    return rate_within(pred, label, positive_outcome_label, data)


@proxy_accuracy_metric(calculation_name="true_neg_rate", atype=DataFrame)
@proxy_accuracy_metric(calculation_name="true_neg_rate", atype=ClassicDataFrame)
def spark_true_neg_rate(pred: str, label: str, negative_outcome_label, data: DataFrame, **kwargs) -> float:
    return rate_within(pred, label, negative_outcome_label, data)
