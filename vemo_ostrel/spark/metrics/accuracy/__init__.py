from vemo_ostrel.spark.metrics.accuracy.metrics import spark_accuracy, spark_true_neg_rate, spark_true_pos_rate

__all__ = ["spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"]
