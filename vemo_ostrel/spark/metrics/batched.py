"""Scores of many row conditions in one Spark aggregation.

A segment tree scores every candidate split of a node; one Spark job per side and metric made a small
search take minutes. The built-in Spark accuracy and group metrics are each a share of matching rows
among the rows one filter keeps, so all sides of a node are summed in a single pass. Sums of 0/1 values
and counts are exact, so a score is the same float the metric gives on the filtered frame.
"""
from typing import Any, Callable, List, Optional, Sequence, Tuple

from pyspark.sql import Column
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.dataframe import DataFrame

from vemo_ostrel.core.calculation_handlers import get_calculation_handler, proxy_calculation_for_type
from vemo_ostrel.core.metrics.accuracy.metrics import get_proxy_metric_handler as accuracy_handler
from vemo_ostrel.core.metrics.bias.metrics import get_proxy_metric_handler as bias_handler
from vemo_ostrel.spark.metrics.accuracy.metrics import (
    _matches,
    spark_accuracy,
    spark_true_neg_rate,
    spark_true_pos_rate,
)
from vemo_ostrel.spark.metrics.bias.metrics import (
    spark_demographic_parity,
    spark_equal_odds_tnr,
    spark_equal_odds_tpr,
    spark_equal_opportunity,
    spark_metric_diff,
)

# (rows the metric looks at or None for all, 0/1 value averaged over them)
RatioForm = Tuple[Optional[Column], Column]


def _labelled(outcome_key: str) -> Callable[..., RatioForm]:
    def form(pred: str, label: str, labels: dict) -> RatioForm:
        return F.col(label) == F.lit(labels[outcome_key]), _matches(pred, label)
    return form


def _parity(pred: str, label: str, labels: dict) -> RatioForm:
    return None, F.when(F.col(pred) == F.lit(labels["positive_outcome_label"]), 1).otherwise(0)


# keyed by the handler itself: a handler registered over a built-in one is not what these sums compute
_RATIO_FORMS = {
    spark_accuracy: lambda pred, label, labels: (None, _matches(pred, label)),
    spark_true_pos_rate: _labelled("positive_outcome_label"),
    spark_equal_odds_tpr: _labelled("positive_outcome_label"),
    spark_equal_opportunity: _labelled("positive_outcome_label"),
    spark_true_neg_rate: _labelled("negative_outcome_label"),
    spark_equal_odds_tnr: _labelled("negative_outcome_label"),
    spark_demographic_parity: _parity,
}


def ratio_form(metric: Callable, atype: type) -> Optional[Callable[..., RatioForm]]:
    """The ratio form of the handler the metric dispatches to on `atype`, or None."""
    name = getattr(metric, "__name__", None)
    handlers = {h for h in (accuracy_handler(name, atype), bias_handler(name, atype)) if h is not None}
    if len(handlers) != 1:
        return None
    return _RATIO_FORMS.get(handlers.pop())


def _groups(group: Any) -> list:
    return list(group) if isinstance(group, (list, tuple, set)) else [group]


def _condition(condition: str) -> Column:
    return F.lit(True) if condition == "" else F.expr(condition)


@proxy_calculation_for_type("metric_scores", DataFrame)
@proxy_calculation_for_type("metric_scores", ClassicDataFrame)
def spark_metric_scores(metric: Callable, data: DataFrame, pred: str, label: str, conditions: Sequence[str],
                        use_metric_diff: bool = False, protected: Optional[str] = None, privileged: Any = None,
                        unprivileged: Any = None, **labels: Any) -> Optional[Tuple[List[int], List[float]]]:
    """Row counts and metric values of `data` under each condition, in one job; None when the metric
    has no ratio form here and has to be computed condition by condition."""
    form = ratio_form(metric, type(data))
    if form is None:
        return None
    if use_metric_diff and get_calculation_handler("metric_diff", type(data)) is not spark_metric_diff:
        return None
    if not conditions:
        return [], []
    keep, indicator = form(pred, label, labels)
    if use_metric_diff:
        side = (F.when(F.col(protected).isin(_groups(privileged)), 0)
                .when(F.col(protected).isin(_groups(unprivileged)), 1))
    else:
        side = F.lit(0)
    kept = F.lit(True) if keep is None else keep
    # one row per (condition, row) it holds on, then counts by what the metric sums: a wide
    # aggregation of a few columns per condition takes Spark far longer to plan and compile
    which = F.filter(F.array(*[F.when(_condition(c), F.lit(i)) for i, c in enumerate(conditions)]),
                     lambda k: k.isNotNull())
    grouped = (data.select(F.explode(which).alias("k"), F.coalesce(kept, F.lit(False)).alias("kept"),
                           indicator.alias("hit"), side.alias("side"))
               .groupBy("k", "kept", "hit", "side").count().collect())
    counts = [0] * len(conditions)
    sums = [[[0, 0], [0, 0]] for _ in conditions]  # [side][sum, count] of the kept rows
    for row in grouped:
        counts[row["k"]] += row["count"]
        if row["kept"] and row["side"] is not None:
            total = sums[row["k"]][row["side"]]
            total[0] += row["hit"] * row["count"]
            total[1] += row["count"]
    def mean(total):
        return float("nan") if total[1] == 0 else float(total[0]) / total[1]
    scores = [mean(s[0]) - mean(s[1]) if use_metric_diff else mean(s[0]) for s in sums]
    return counts, scores
