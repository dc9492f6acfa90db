"""Histogram and two-sample test on Spark frames; only per-bucket or per-value aggregates reach the driver."""

import logging
import math
from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import scipy as sp
import scipy.stats  # noqa: F401  (kstwobign through sp.stats)
from pyspark.sql import Window
from pyspark.sql import functions as F
from pyspark.sql import types as T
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
    bucket = df.select(_bucket_of(value, edges).alias("bucket")).where(F.col("bucket").isNotNull())
    rows = bucket.groupBy("bucket").count().collect()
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
    present = _present(number)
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
    return _ks_result(value_name, row[0], (row[1] or 0), (row[2] or 0))



# ---------------------------------------------------------------------------------------------
# Drift inputs of many columns at once: the number of Spark jobs does not grow with the columns.
# ---------------------------------------------------------------------------------------------

_EXACT_DOUBLES = (T.ByteType, T.ShortType, T.IntegerType, T.FloatType, T.DoubleType, T.BooleanType)
_DATES = (T.TimestampType, T.TimestampNTZType, T.DateType)
_LARGEST_EXACT_INTEGER = 2 ** 53


def number_of(column_name: str, data_type):
    """The column as the double the drift measures read: dates and times on their nanoseconds."""
    column = _column(column_name)
    if isinstance(data_type, T.DateType):
        column = column.cast("timestamp")
    if isinstance(data_type, _DATES):
        return (F.unix_micros(column) * 1000).cast("double")
    return column.cast("double")


def _present(value):
    return value.isNotNull() & ~F.isnan(value)


def _bucket_of(value, edges: List[float]):
    """The bucket of _bucket_counts (interior edges at or below the value), null outside the edges or
    missing. Equal-width edges give the bucket by arithmetic, checked against the edges; a value the
    arithmetic misplaces (uneven or repeated edges) falls back to counting the edges."""
    buckets = len(edges) - 1
    # one flat array filter, not a chain of additions: long edge lists must not nest the plan deeply
    interior = F.array(*[F.lit(e) for e in edges[1:-1]]).cast("array<double>")
    counted = F.size(F.filter(interior, lambda e: e <= value))
    bucket = counted
    if edges[-1] > edges[0] and math.isfinite(buckets / (edges[-1] - edges[0])):
        every = F.array(*[F.lit(e) for e in edges]).cast("array<double>")
        guess = F.least(F.greatest(F.floor((value - F.lit(edges[0])) * F.lit(buckets / (edges[-1] - edges[0])))
                                   .cast("int"), F.lit(0)), F.lit(buckets - 1))
        fits = (F.element_at(every, guess + 1) <= value) & (
            (guess == buckets - 1) | (value < F.element_at(every, guess + 2)))
        bucket = F.when(fits, guess).otherwise(counted)
    return F.when(value.between(edges[0], edges[-1]), bucket)


def _grouped_counts(frame: DataFrame, keys: List[Tuple[int, Any]]) -> Dict[int, Dict[str, int]]:
    """Per column number, the count of each non-null key, in one grouped count over the frame."""
    counts: Dict[int, Dict[str, int]] = {i: {} for i, _ in keys}
    if not keys:
        return counts
    pairs = F.explode(F.array(*[F.struct(F.lit(i).alias("f"), key.cast("string").alias("k")) for i, key in keys]))
    rows = frame.select(pairs.alias("p")).select("p.f", "p.k").where(F.col("k").isNotNull()) \
        .groupBy("f", "k").count().collect()
    for row in rows:
        counts[row["f"]][row["k"]] = row["count"]
    return counts


def _ks_statistics(first: DataFrame, second: DataFrame, keys: List[Tuple[int, Any, Any]],
                   totals: Dict[int, Tuple[int, int]]) -> Dict[int, float]:
    """Per column number, the largest distance of the two distribution functions, as spark_ks_2samp
    finds it, for every column in one job: each column is ordered by its number or by its text.
    `totals` holds each column's (n1, n2), the values present on each side."""
    keys = [key for key in keys if all(totals[key[0]])]
    if not keys:
        return {}

    def values(frame, side):
        pairs = F.explode(F.array(*[F.struct(F.lit(i).alias("f"), number.alias("x"), text.alias("t"))
                                    for i, number, text in keys]))
        return frame.select(pairs.alias("p")).select("p.f", "p.x", "p.t").withColumn("s", F.lit(side))

    pooled = values(first, 1).union(values(second, 2)).where(
        (F.col("x").isNotNull() & ~F.isnan("x")) | F.col("t").isNotNull())
    # one exchange by column serves the running counts and the largest distance; equal values are
    # peers of one range, so each row holds the counts up to and with its value, as its distinct value would
    running = Window.partitionBy("f").orderBy("x", "t").rangeBetween(Window.unboundedPreceding, Window.currentRow)

    def total(side):
        return F.element_at(F.create_map(*[F.lit(v) for i, _, _ in keys for v in (i, totals[i][side])]), F.col("f"))

    def below(side):
        return F.count(F.when(F.col("s") == side, 1)).over(running)

    distances = pooled.repartition(len(keys), "f").select(
        "f", F.abs(below(1) / total(0) - below(2) / total(1)).alias("d"))
    return {row[0]: row[1] for row in distances.groupBy("f").agg(F.max("d")).collect()}


def _ks_result(column_name: str, statistic, n1: int, n2: int) -> Tuple[float, float]:
    if n1 == 0 or n2 == 0:
        logger.warning("Kolmogorov-Smirnov test of column %r skipped: a sample has no values", column_name)
        return float("nan"), float("nan")
    ks_stat = float(statistic)
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    try:
        prob = float(sp.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * ks_stat))
    except Exception:
        prob = 1.0
    return ks_stat, prob


def spark_drift_inputs(first: DataFrame, second: DataFrame, rows: int, numeric: List[str], categorical: List[str],
                       with_ks: bool, breakpoints: Callable) -> Dict[str, dict]:
    """Breakpoints, histogram shares and Kolmogorov-Smirnov test of many columns of two frames.

    One aggregate over both frames for every numeric column's bounds and spread, then one grouped count
    per frame for every column's buckets or categories, and one job for every column's distribution
    functions. `breakpoints(rows, spread, high, low)` turns a column's aggregates into its edges.
    Columns whose Kolmogorov-Smirnov test is not taken here have no "ks" entry.
    """
    types = {field.name: field.dataType for field in first.schema.fields}
    numbers = {name: number_of(name, types[name]) for name in numeric}
    names = list(numeric) + list(categorical)
    results: Dict[str, dict] = {name: {} for name in names}

    def tagged(frame, side):
        return frame.select(*[numbers[n].alias(f"c{i}") for i, n in enumerate(numeric)],
                            *[_column(n).alias(f"c{len(numeric) + j}") for j, n in enumerate(categorical)],
                            F.lit(side).alias("side"))

    def present(i, name):
        value = F.col(f"c{i}")
        return _present(value) if i < len(numeric) or isinstance(types[name], (T.FloatType, T.DoubleType)) \
            else value.isNotNull()

    # one aggregate over both frames: bounds and spread of the numbers, values present on each side
    aggregates = []
    for i, name in enumerate(names):
        if i < len(numeric):
            value = F.when(_present(F.col(f"c{i}")), F.col(f"c{i}"))
            aggregates += [F.min(value), F.max(value), F.stddev(value)]
        aggregates += [F.count(F.when(present(i, name) & (F.col("side") == side), 1)) for side in (1, 2)]
    row = tagged(first, 1).union(tagged(second, 2)).agg(*aggregates).first()
    position = 0
    for i, name in enumerate(names):
        if i < len(numeric):
            low, high, spread = row[position:position + 3]
            position += 3
            if low is not None and not (math.isfinite(low) and math.isfinite(high)):
                raise ValueError(f"Column '{name}' holds infinite values: its histogram has no finite bins")
            edges = None if low is None else [float(e) for e in breakpoints(rows, spread, high, low)]
            results[name].update(breakpoints=edges, low=low, high=high)
        results[name]["present"] = tuple(row[position:position + 2])
        position += 2
    binned = [(i, name) for i, name in enumerate(numeric) if results[name]["breakpoints"] is not None]
    for i, name in binned:
        _checked_edges(results[name]["breakpoints"])

    def keys(frame):
        return [(i, _bucket_of(numbers[name], results[name]["breakpoints"])) for i, name in binned] + \
            [(len(numeric) + j, _column(name)) for j, name in enumerate(categorical)]

    shares = [_grouped_counts(frame, keys(frame)) for frame in (first, second)]
    for i, name in enumerate(numeric):
        edges = results[name]["breakpoints"]
        if edges is None:
            results[name]["histograms"] = ([], [])
            continue
        results[name]["histograms"] = tuple(
            _shares([counts[i].get(str(b), 0) for b in range(len(edges) - 1)]) for counts in shares)
    for j, name in enumerate(categorical):
        expected, new = (counts[len(numeric) + j] for counts in shares)
        # categories in one fixed order: first the base frame's, then the comparison frame's others
        order = sorted(expected) + sorted(set(new) - set(expected))
        expected_total, new_total = sum(expected.values()), sum(new.values())
        results[name]["histograms"] = (
            [expected.get(c, 0) / expected_total for c in order] if expected_total else [],
            [new.get(c, 0) / new_total for c in order] if new_total else [])
    if with_ks:
        keys = []
        for i, name in enumerate(names):
            data_type = types[name]
            if isinstance(data_type, T.StringType):
                keys.append((i, F.lit(None).cast("double"), _column(name)))
            elif isinstance(data_type, _DATES):
                keys.append((i, F.unix_micros(_column(name).cast("timestamp")).cast("double"),
                             F.lit(None).cast("string")))
            elif isinstance(data_type, _EXACT_DOUBLES) or (
                    isinstance(data_type, T.LongType) and name in results and results[name].get("low") is not None
                    and -_LARGEST_EXACT_INTEGER <= results[name]["low"] <= results[name]["high"]
                    <= _LARGEST_EXACT_INTEGER):
                keys.append((i, _column(name).cast("double"), F.lit(None).cast("string")))
        totals = {i: results[names[i]]["present"] for i, _, _ in keys}
        statistics = _ks_statistics(first, second, keys, totals)
        for i, _, _ in keys:
            results[names[i]]["ks"] = _ks_result(names[i], statistics.get(i), *totals[i])
    return results


@proxy_calculation_for_type("drift_inputs", DataFrame)
@proxy_calculation_for_type("drift_inputs", ClassicDataFrame)
def spark_dataset_drift_inputs(base, comparison, numeric: List[str], categorical: List[str], with_ks: bool,
                               breakpoints: Callable) -> Dict[str, dict]:
    """spark_drift_inputs over all rows of two Spark datasets."""
    names = list(numeric) + list(categorical)
    first, second = (dataset._select(dataset._all_data, names) for dataset in (base, comparison))
    return spark_drift_inputs(first, second, base.number_of_samples + comparison.number_of_samples, numeric,
                              categorical, with_ks, breakpoints)
