"""Frame hash, column-kind guess and numeric histograms of the Spark utilities."""
from decimal import Decimal

import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as F  # noqa: E402
from pyspark.sql.types import (  # noqa: E402
    BooleanType,
    DecimalType,
    DoubleType,
    IntegerType,
    StringType,
    StructField,
    StructType,
)

from vemo_ostrel.spark.datasets.utils import (  # noqa: E402
    computeNumericHistogram,
    computeNumericHistogram2,
    guess_cont_cat_col,
    hash_df,
)


def _row_hash(spark, row, schema):
    return spark.createDataFrame([row], schema).select(F.xxhash64("*")).first()[0]


def test_hash_is_a_row_order_free_sum(spark):
    schema = "a long, b string"
    rows = [(1, "x"), (2, "y"), (3, None)]
    base = hash_df(spark.createDataFrame(rows, schema))
    assert base == hash_df(spark.createDataFrame(rows[::-1], schema).repartition(3))
    assert hash_df(spark.createDataFrame(rows + [rows[0]], schema)) == base + _row_hash(spark, rows[0], schema)
    assert hash_df(spark.createDataFrame([], schema)) == 0
    # Other column order, other row hashes.
    assert hash_df(spark.createDataFrame([(r[1], r[0]) for r in rows], "b string, a long")) != base


@pytest.mark.parametrize("ansi", ["true", "false"])
def test_hash_wraps_like_a_long_sum_whatever_the_arithmetic_mode(spark, ansi):
    frame = spark.range(2000).select((F.col("id") * 7919).alias("v"))
    hashes = [row[0] for row in frame.select(F.xxhash64("v")).collect()]
    expected = (sum(hashes) + 2**63) % 2**64 - 2**63
    previous = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", ansi)
    try:
        assert hash_df(frame) == expected
    finally:
        spark.conf.set("spark.sql.ansi.enabled", previous)


def test_hash_reads_names_that_look_like_syntax(spark):
    frame = spark.createDataFrame([(1, 2)], "`a.b` long, `c``d` long")
    assert hash_df(frame) == frame.select(F.xxhash64(F.col("`a.b`"), F.col("`c``d`"))).first()[0]


@pytest.mark.parametrize(
    "rows, distinct, categorical",
    [
        (1000, 1, False),  # a share of exactly 0.001 is not below it
        (1001, 1, True),
        (10, 10, False),
    ],
)
def test_guess_integer_columns_by_distinct_share(spark, rows, distinct, categorical):
    frame = spark.range(rows).select((F.col("id") % distinct).alias("n"))
    assert guess_cont_cat_col(frame) == ((["n"], []) if categorical else ([], ["n"]))


def test_guess_by_type_and_sorted(spark):
    schema = StructType(
        [
            StructField("text", StringType()),
            StructField("b", BooleanType()),
            StructField("amount", DoubleType()),
            StructField("dec", DecimalType(10, 2)),
            StructField("a", StringType()),
        ]
    )
    rows = [("t", True, 1.0, Decimal(i), "x") for i in range(5)]
    assert guess_cont_cat_col(spark.createDataFrame(rows, schema)) == (["a", "b", "text"], ["amount", "dec"])
    assert guess_cont_cat_col(spark.createDataFrame([], StructType([]))) == ([], [])
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(spark.createDataFrame([], "s string, n long"))


@pytest.fixture(scope="module")
def eleven(spark):
    """0 .. 10 and a null, as longs."""
    return spark.createDataFrame([(v,) for v in list(range(11)) + [None]], "v long")


def test_histogram_over_own_range(eleven):
    edges, counts = computeNumericHistogram(eleven, "v", 10)
    assert edges == [float(i) for i in range(11)]
    assert counts == [1] * 9 + [2]  # the maximum joins the last bin, the null none
    assert computeNumericHistogram(eleven, "v", 1) == ([0.0, 10.0], [11])


def test_histogram_over_given_range(eleven):
    assert computeNumericHistogram2(eleven, "v", 10, 0, 10) == ([float(i) for i in range(11)], [1] * 10)
    assert computeNumericHistogram2(eleven, "v", 4, 2, 2) == ([2.0, 3.0, 4.0], [1, 1])
    assert computeNumericHistogram2(eleven, "v", 20, -20, 4) == ([-20.0, -10.0, 0.0, 10.0, 20.0], [0, 0, 10, 1])
    empty = eleven.limit(0)
    assert computeNumericHistogram2(empty, "v", 1.0, 0.0, 2) == ([0.0, 0.5, 1.0], [0, 0])


def test_constant_column_puts_every_row_in_one_bin(spark):
    frame = spark.createDataFrame([(2.5,), (2.5,), (None,), (2.5,)], "v double")
    edges, counts = computeNumericHistogram(frame, "v", 3)
    assert edges == [2.5] * 4
    assert counts == [3, 0, 0]


def test_histogram_number_kinds_and_exact_bounds(spark):
    decimals = spark.createDataFrame([(Decimal("0.10"),), (Decimal("0.30"),)], StructType([StructField("d", DecimalType(4, 2))]))
    edges, counts = computeNumericHistogram(decimals, "d", 2)
    assert edges == [Decimal("0.10"), Decimal("0.20"), Decimal("0.30")] and counts == [1, 1]
    # Bounds that no short decimal text would give back exactly still bucket their own extremes.
    tiny = spark.createDataFrame([(0.1 + 0.2,), (1e-7,), (1e17,)], "x double")
    assert sum(computeNumericHistogram(tiny, "x", 4)[1]) == 3
    dotted = spark.createDataFrame([(1,), (3,)], StructType([StructField("a.b`c", IntegerType())]))
    assert computeNumericHistogram(dotted, "a.b`c", 2) == ([1.0, 2.0, 3.0], [1, 1])


@pytest.mark.parametrize("call", [
    lambda df: computeNumericHistogram(df, "v", 0),
    lambda df: computeNumericHistogram2(df, "v", 1, 0, 0),
])
def test_zero_bins_fail(eleven, call):
    with pytest.raises(ZeroDivisionError):
        call(eleven)

