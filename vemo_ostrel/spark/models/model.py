"""Models over Spark frames: stored predictions, and any fitted model run inside the executors."""

import uuid
from typing import List, Optional

import numpy as np
import pandas as pd
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame

from vemo_ostrel.core.calculation_handlers import proxy_calculation_for_type
from vemo_ostrel.core.models import BaseModel


class SparkPrecalculatedModel(BaseModel):
    NAME = "SparkPrecalculated"

    def __init__(self, features: DataFrame, prediction_label: str, model_label: Optional[str] = None) -> None:
        self.features = features.persist()
        self.prediction_label = prediction_label
        self.model_architecture = None
        self.model_fitted = self
        self._model_fit_run = False
        # uuid4, as for the other models: a time-based uuid would leak the host's MAC address
        self.model_label = model_label if model_label is not None else f"{type(self).NAME}_{uuid.uuid4()}"

    def fit(self, x, y) -> None:
        return None

    def predict(self, x: DataFrame) -> DataFrame:
        if not isinstance(x, DataFrame):
            raise ValueError(f"{self.NAME} can only predict on a spark dataframe")
        stored_columns = self.features.columns
        join_columns = list(set(stored_columns) & set(x.columns))
        stored = self.features.dropDuplicates(subset=stored_columns)
        joined = x.join(stored, on=join_columns, how="left")
        return joined.select(*x.columns, self.prediction_label)


_SPARK_TYPES = {"b": "boolean", "i": "long", "u": "long", "f": "double"}


def _prediction_type(model) -> str:
    """Spark type of what the model predicts: its classes' type when it has them, else double."""
    classes = getattr(model, "classes_", None)
    if classes is None:
        return "double"
    return _SPARK_TYPES.get(np.asarray(classes).dtype.kind, "string")


@proxy_calculation_for_type("predictions", DataFrame)
@proxy_calculation_for_type("predictions", ClassicDataFrame)
def predictions_from_sklearn(model, df: DataFrame, feature_cols: Optional[List[str]] = None,
                             prediction_label: Optional[str] = None, target_label: Optional[str] = None,
                             exclude_labels: Optional[List[str]] = None):
    if type(model) is SparkPrecalculatedModel:
        return model.predict(df), model.prediction_label
    prediction_label = "predictions" if prediction_label is None else prediction_label
    exclude_labels = [] if exclude_labels is None else exclude_labels
    if feature_cols is None:
        feature_cols = [f.name for f in df.schema.fields if f.name != target_label and f.name not in exclude_labels]
    clf_model = df.sparkSession.sparkContext.broadcast(model)
    names = list(feature_cols)

    @F.pandas_udf(_prediction_type(model))
    def predict_pandas_udf(*columns: pd.Series) -> pd.Series:
        frame = pd.concat(columns, axis=1)
        frame.columns = names
        return pd.Series(clf_model.value.predict(frame))

    df = df.withColumn(prediction_label, predict_pandas_udf(*[F.col(c) for c in feature_cols]))
    if target_label is not None:
        label_datatype = df.schema[target_label].dataType
        df = df.withColumn(prediction_label, F.col(prediction_label).cast(label_datatype))
    return df, prediction_label
