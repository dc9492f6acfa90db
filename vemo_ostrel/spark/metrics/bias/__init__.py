from vemo_ostrel.spark.metrics.bias.metrics import (
    spark_demographic_parity,
    spark_equal_odds_tnr,
    spark_equal_odds_tpr,
    spark_equal_opportunity,
    spark_metric_diff,
)

__all__ = [
    "spark_equal_odds_tnr",
    "spark_demographic_parity",
    "spark_equal_opportunity",
    "spark_equal_odds_tpr",
    "spark_metric_diff",
]
