from pyspark.sql.classic.dataframe import DataFrame as _ClassicDataFrame
from pyspark.sql.dataframe import DataFrame as _DataFrame

from vemo_ostrel.core.calculation_handlers import register_histogram_handler
from vemo_ostrel.spark.calculation_handlers import spark_histogram_handler
import vemo_ostrel.spark.metrics as _  # noqa: E402  (its import registers the metric families)
import vemo_ostrel.spark.models  # noqa: E402,F401  (registers "predictions" for user models)

register_histogram_handler(_DataFrame, spark_histogram_handler)
register_histogram_handler(_ClassicDataFrame, spark_histogram_handler)
