"""Spark frame utilities: an order-independent content hash, the guess of
categorical and continuous columns, and equal-width numeric histograms.

All row work runs inside Spark; only single aggregate rows (or one row per
histogram bucket) come back to the driver.
"""

import math
from typing import Any, List, Tuple

from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import (
    ByteType,
    DecimalType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    ShortType,
)

__all__ = ["hash_df", "guess_cont_cat_col", "computeNumericHistogram", "computeNumericHistogram2", "quote_name", "signed_hex", "numeric_type_names", "floating_type_names"]

# An integer or decimal column with fewer distinct values per row than this is categorical.
DISTINCT_SHARE_THRESHOLD = 0.001


def numeric_type_names() -> List[str]:
    """Spark type names that count as numeric: byte, short, integer, long, float, double, decimal."""
    return [kind().typeName() for kind in (ByteType, ShortType, IntegerType, LongType, FloatType, DoubleType, DecimalType)]


def floating_type_names() -> List[str]:
    return [FloatType().typeName(), DoubleType().typeName()]


def quote_name(name: str) -> str:
    """``name`` as a backtick-quoted Spark identifier, inner backticks doubled,
    so a dot or a quote in the name is never read as syntax."""
    return "`" + name.replace("`", "``") + "`"


def signed_hex(value: int) -> str:
    """Lower-case hexadecimal without prefix, "-" before the magnitude of a negative value."""
    return format(value, "x")


def hash_df(df: DataFrame) -> int:
    """Signed 64-bit sum of the rows' xxhash64 values; 0 for a frame without rows.

    A sum does not depend on row order or partitioning."""
    if not df.count() > 0:
        return 0
    hashed = df.select(F.xxhash64(*[F.col(quote_name(name)) for name in df.columns]).alias("hash"))
    # Summed exactly and wrapped here: a long sum overflows under ANSI arithmetic (Spark 4's default)
    # and wraps silently without it; both settings must give the same checksum.
    row = hashed.select(F.sum(F.col("hash").cast("decimal(38,0)"))).first()
    if row is None or row[0] is None:
        return 0
    return (int(row[0]) + 2**63) % 2**64 - 2**63


def guess_cont_cat_col(data: DataFrame) -> Tuple[List[str], List[str]]:
    """(categorical names, continuous names), each sorted: non-numeric columns are
    categorical, floating ones continuous, integer and decimal ones categorical
    when they have fewer than one distinct value per thousand rows."""
    columns = data.columns
    categorical: List[str] = []
    numeric_kinds = numeric_type_names()
    floating_kinds = floating_type_names()
    fields = data.schema.fields
    total = data.count()
    for field in fields:
        kind = field.dataType.typeName()
        if kind not in numeric_kinds:
            categorical.append(field.name)
        elif kind not in floating_kinds:
            distinct = data.select(F.col(quote_name(field.name))).distinct().count()
            if float(distinct) / float(total) < DISTINCT_SHARE_THRESHOLD:
                categorical.append(field.name)
    categorical_set = set(categorical)
    continuous = sorted({name for name in columns if name not in categorical_set})
    return sorted(categorical_set), continuous


def _bucket_counts(df: DataFrame, value_col: str, lowest: Any, highest: Any, bins: int, buckets: int) -> List[int]:
    """Rows per width bucket 1 .. ``buckets`` of ``value_col`` over [lowest, highest)."""
    session = df.sparkSession
    table = session.sql("select id+1 as bucket from range(" + str(int(buckets)) + ")")
    # Literals, not pasted text: the bounds reach Spark exactly as computed here.
    bucket = F.width_bucket(F.col(quote_name(value_col)), F.lit(lowest), F.lit(highest), F.lit(bins))
    counted = df.select(bucket.alias("bucket")).groupBy("bucket").count()
    rows = (
        counted.join(table, "bucket", "right_outer")
        .select("bucket", F.expr("nvl(count, 0) as count"))
        .orderBy("bucket")
        .collect()
    )
    return [row["count"] for row in rows]


def _edges(lowest: Any, step: Any, bins: int) -> List[Any]:
    return [lowest + i * step for i in range(bins + 1)]


def computeNumericHistogram(df: DataFrame, value_col: str, bins: int) -> Tuple[List[Any], List[int]]:
    """Equal-width histogram of ``value_col`` over its own minimum and maximum.

    Returns ``bins`` + 1 edges and ``bins`` counts; the maximum counts in the
    last bin and nulls nowhere. A constant column puts every row in the first
    bin (width buckets cannot number values of an empty range)."""
    target = F.col(quote_name(value_col))
    lowest = df.select(F.min(target)).first()[0]
    highest = df.select(F.max(target)).first()[0]
    for bound in (lowest, highest):
        # width buckets over an infinite range would count nothing under labels "inf" and "nan"
        if isinstance(bound, float) and not math.isfinite(bound):
            raise ValueError(f"Column {value_col!r} holds infinite values: an equal-width histogram needs finite "
                             "values.")
    step = (highest - lowest) / bins
    if lowest == highest and bins >= 1:
        present = df.select(F.count(target)).first()[0]
        return _edges(lowest, step, bins), [present] + [0] * (bins - 1)
    counts = _bucket_counts(df, value_col, lowest, highest, bins, bins + 1)
    if counts[-1] != 0:
        counts[-2] += counts[-1]
    counts = counts[:-1]
    return _edges(lowest, step, bins), counts


def computeNumericHistogram2(
    df: DataFrame, value_col: str, max_val: Any, min_val: Any, bins: int
) -> Tuple[List[Any], List[int]]:
    """Equal-width histogram of ``value_col`` over [min_val, max_val): values
    outside the range, the upper bound itself and nulls are not counted."""
    step = (max_val - min_val) / bins
    counts = _bucket_counts(df, value_col, min_val, max_val, bins, bins)
    return _edges(min_val, step, bins), counts
