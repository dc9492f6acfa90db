"""Stored predictions joined back, and fitted models run inside the executors."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor  # noqa: E402

from vemo_ostrel.spark.models import SparkPrecalculatedModel, predictions_from_sklearn  # noqa: E402


def test_precalculated_model_joins_stored_predictions(spark):
    stored = spark.createDataFrame([(1, 2, 0.7), (1, 2, 0.7), (3, 4, 0.1), (3, 4, 0.9)], "a long, b long, p double")
    model = SparkPrecalculatedModel(stored, "p")
    asked = spark.createDataFrame([("x", 1, 2), ("y", 3, 4), ("z", 5, 6), ("w", None, 2)], "c string, a long, b long")
    result = model.predict(asked)
    assert result.columns == ["c", "a", "b", "p"]
    got = sorted((r.c, r.p) for r in result.collect())
    assert got == sorted([("x", 0.7), ("y", 0.1), ("y", 0.9), ("z", None), ("w", None)])
    assert model.isfitted and model.fit(None, None) is None
    assert model.model_label.startswith("SparkPrecalculated_")
    assert SparkPrecalculatedModel(stored, "p", model_label="mine").model_label == "mine"
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        model.predict(pd.DataFrame({"a": [1]}))
    frame, name = predictions_from_sklearn(model, asked, prediction_label="ignored")
    assert name == "p" and frame.columns == result.columns


TRAIN = pd.DataFrame({"f1": [0.0, 1, 2, 3, 4, 5, 6, 7], "f2": [1.0, 0, 1, 0, 1, 0, 1, 0]})


@pytest.mark.parametrize("labels, target_type, expected_type", [
    (["no", "no", "no", "no", "yes", "yes", "yes", "yes"], "string", str),  # text labels
    ([0, 0, 0, 0, 1, 1, 1, 1], "long", int),  # doubles cast back to the target's type
    ([False] * 4 + [True] * 4, "boolean", bool),
])
def test_predictions_from_a_fitted_classifier(spark, labels, target_type, expected_type):
    model = DecisionTreeClassifier(random_state=0).fit(TRAIN, labels)
    rows = [(i, float(a), float(b), y) for i, (a, b, y) in enumerate(zip(TRAIN.f1, TRAIN.f2, labels))]
    df = spark.createDataFrame(rows, f"id long, f1 double, f2 double, target {target_type}")
    frame, name = predictions_from_sklearn(model, df, prediction_label="pred", target_label="target",
                                           exclude_labels=["id"])
    got = frame.orderBy("id").select(name).toPandas()[name].tolist()
    assert got == list(model.predict(TRAIN)) and all(isinstance(v, expected_type) for v in got)


def test_predictions_without_target_are_the_models_numbers(spark):
    model = DecisionTreeRegressor(random_state=0).fit(TRAIN[["f2", "f1"]], TRAIN.f1 * 0.5)
    df = spark.createDataFrame(TRAIN.assign(other=1))
    # the given feature columns go to the model by name, in the given order
    frame, name = predictions_from_sklearn(model, df, feature_cols=["f2", "f1"])
    assert name == "predictions"
    assert np.allclose(frame.toPandas()[name], model.predict(TRAIN[["f2", "f1"]]))
    logistic = LogisticRegression().fit(TRAIN, [0, 0, 0, 0, 1, 1, 1, 1])
    frame, _ = predictions_from_sklearn(logistic, spark.createDataFrame(TRAIN))
    assert frame.toPandas()["predictions"].tolist() == list(logistic.predict(TRAIN))
