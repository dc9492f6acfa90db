"""Histogram and two-sample test on Spark frames; only per-bucket or per-value aggregates reach the driver."""

import logging
import math
from collections import Counter
from typing import List, Optional, Tuple

import numpy as np
import scipy as sp
import scipy.stats  # noqa: F401  (kstwobign through sp.stats)
from pyspark.sql import Window
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.dataframe import DataFrame

from vemo_ostrel.core.calculation_handlers import proxy_calculation_for_type, scale_range, sturges_bins

logger = logging.getLogger(__name__)


def id_func(x):
    return x


def _column(column_name: str):
    """The column by its exact name: backquoted, inner backquotes doubled, so dots and spaces are plain."""
    return F.col("`" + column_name.replace("`", "``") + "`")


def _checked_edges(edges) -> List[float]:
    edges = [float(e) for e in edges]
    if len(edges) < 2:
        raise ValueError(f"a histogram needs at least two breakpoints, got {edges}")
    if not all(math.isfinite(e) for e in edges):
        raise ValueError(f"histogram breakpoints must be finite, got {edges}")
    if any(lo > hi for lo, hi in zip(edges, edges[1:])):
        raise ValueError(f"histogram breakpoints must ascend, got {edges}")
    return edges


def _bucket_counts(df: DataFrame, column_name: str, edges: List[float]) -> List[int]:
    """Counts per bucket [e_i, e_i+1), the last one closed, as numpy.histogram buckets them.

    A value's bucket is the number of interior edges at or below it, so uneven and repeated edges
    (quantiles, constant columns) bucket as in memory; values outside [first, last], null or NaN
    are not counted.
    """
    value = _column(column_name).cast("double")
    inside = df.select(value.alias("v")).where(F.col("v").between(edges[0], edges[-1]))
    # one flat array filter, not a chain of additions: long edge lists must not nest the plan deeply
    interior = F.array(*[F.lit(e) for e in edges[1:-1]]).cast("array<double>")
    bucket = F.size(F.filter(interior, lambda e: e <= F.col("v")))
    rows = inside.groupBy(bucket.alias("bucket")).count().collect()
    counts = [0] * (len(edges) - 1)
    for row in rows:  # one row per bucket
        counts[row["bucket"]] = row["count"]
    return counts


def computeNumericHistogram(df: DataFrame, value_col: str, max_val: float, min_val: float,
                            bins: int) -> Tuple[List[float], List[int]]:
    """Equal-width histogram of one column; the last bucket includes max_val."""
    edges = _checked_edges([min_val, max_val])
    step = (edges[1] - edges[0]) / bins
    grid = [edges[0] + i * step for i in range(bins + 1)]
    grid[-1] = edges[1]
    return grid, _bucket_counts(df, value_col, grid)


def _shares(counts) -> List[float]:
    total = sum(counts)
    return [c / total for c in counts] if total > 0 else []


def _categorical_shares(expected_dist: DataFrame, new_dist: DataFrame, column_name: str):
    def counts_of(df):
        return Counter({row[0]: row[1] for row in df.groupBy(_column(column_name)).agg(F.count(_column(column_name))).collect()})

    expected_counts, new_counts = counts_of(expected_dist), counts_of(new_dist)
    combined = expected_counts + new_counts  # drops the null group, whose count is 0
    expected_total, new_total = sum(expected_counts.values()), sum(new_counts.values())
    expected_percents = [expected_counts[c] / expected_total for c in combined] if expected_total else []
    actual_percents = [new_counts[c] / new_total for c in combined] if new_total else []
    return expected_percents, actual_percents


def _derived_edges(combined: DataFrame, column_name: str, number_of_bins: Optional[int],
                   bucket_type: str) -> Optional[List[float]]:
    if number_of_bins is None:
        rows = combined.count()
        if rows == 0:
            return None
        number_of_bins = sturges_bins(rows)
    grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
    column = _column(column_name)
    if bucket_type == "bins":
        low, high = combined.agg(F.min(column), F.max(column)).first()
        if low is None:
            return None
        edges = scale_range(grid, float(low), float(high))
        edges[-1] = max(edges[-1], float(high))  # rounding must not leave the maximum outside
        return edges.tolist()
    if bucket_type == "quantiles":
        # plain floats: Spark cannot make literals of NumPy scalars
        fractions = [float(p) / 100 for p in grid]
        edges = combined.agg(F.percentile_approx(column.cast("double"), fractions)).first()[0]
        return None if edges is None else [float(e) for e in edges]
    return grid.tolist()


def spark_histogram_handler(expected_dist: DataFrame, new_dist: DataFrame, number_of_bins: Optional[int] = None,
                            bucket_type: str = "bins", is_categorical: bool = False,
                            breakpoints: Optional[List[float]] = None, **kwargs) -> Tuple[List[float], List[float]]:
    column_name = expected_dist.schema.fields[0].name
    if is_categorical:
        return _categorical_shares(expected_dist, new_dist, column_name)
    # numbers are binned without their missing values (null, NaN), as in memory
    number = _column(column_name).cast("double")
    present = number.isNotNull() & ~F.isnan(number)
    expected_dist, new_dist = expected_dist.where(present), new_dist.where(present)
    if breakpoints is None:
        breakpoints = _derived_edges(expected_dist.union(new_dist), column_name, number_of_bins, bucket_type)
        if breakpoints is None:
            return [], []
    edges = _checked_edges(breakpoints)
    return _shares(_bucket_counts(expected_dist, column_name, edges)), \
        _shares(_bucket_counts(new_dist, column_name, edges))


def get_cdf(df: DataFrame, col_name: str) -> DataFrame:
    """One row per distinct non-missing value with the sample's distribution function there."""
    value_name = df.schema.fields[0].name
    values = df.select(_column(value_name)).na.drop()
    window = Window.orderBy(_column(value_name))
    return values.withColumn(col_name, F.cume_dist().over(window)).distinct()


@proxy_calculation_for_type("ks_2samp", DataFrame)
@proxy_calculation_for_type("ks_2samp", ClassicDataFrame)
def spark_ks_2samp(df1: DataFrame, df2: DataFrame) -> Tuple[float, float]:
    value_name = df1.schema.fields[0].name
    # Count each distinct value per sample, then run both distribution functions over the pooled
    # values in one window: below a sample's smallest value its function is 0, not missing.
    first = df1.select(_column(value_name).alias("v")).na.drop().withColumn("s", F.lit(1))
    second = df2.select(_column(value_name).alias("v")).na.drop().withColumn("s", F.lit(2))
    per_value = first.union(second).groupBy("v").agg(
        F.sum(F.when(F.col("s") == 1, 1).otherwise(0)).alias("c1"),
        F.sum(F.when(F.col("s") == 2, 1).otherwise(0)).alias("c2"),
    )
    running = Window.orderBy("v").rowsBetween(Window.unboundedPreceding, Window.currentRow)
    whole = Window.partitionBy()

    def cdf(counts):
        total = F.sum(counts).over(whole)
        return F.when(total > 0, F.sum(counts).over(running) / total)

    distances = per_value.select(
        F.abs(cdf("c1") - cdf("c2")).alias("d"),
        F.sum("c1").over(whole).alias("n1"),
        F.sum("c2").over(whole).alias("n2"),
    )
    row = distances.agg(F.max("d"), F.first("n1"), F.first("n2")).first()
    n1, n2 = (row[1] or 0), (row[2] or 0)
    if n1 == 0 or n2 == 0:
        logger.warning("Kolmogorov-Smirnov test of column %r skipped: a sample has no values", value_name)
        return float("nan"), float("nan")
    ks_stat = float(row[0])
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    try:
        prob = float(sp.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * ks_stat))
    except Exception:
        prob = 1.0
    return ks_stat, prob

