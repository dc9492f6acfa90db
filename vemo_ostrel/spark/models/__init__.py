from vemo_ostrel.spark.models.model import SparkPrecalculatedModel, predictions_from_sklearn

__all__ = ["SparkPrecalculatedModel", "predictions_from_sklearn"]
