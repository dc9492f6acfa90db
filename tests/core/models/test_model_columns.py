"""A fitted model that expects columns its input lacks is refused with the columns named and why,
instead of an error from deep inside the model; a model that records no columns is left alone."""
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.models.model import check_model_for_dataset

FRAME = pd.DataFrame({"a": np.arange(20.0), "b": np.tile([1.0, 2.0], 10), "city": ["x", "y"] * 10,
                      "sex": np.repeat(["m", "f"], 10), "y": np.tile([0, 1], 10)})


def plain(columns):
    return LogisticRegression().fit(FRAME[columns], FRAME["y"])


def named(columns):
    encode = ColumnTransformer([("text", OneHotEncoder(), [c for c in columns if FRAME[c].dtype == object])],
                               remainder="passthrough")
    return make_pipeline(encode, LogisticRegression()).fit(FRAME[columns], FRAME["y"])


@pytest.mark.parametrize(
    "fit, trained_on, given, missing",
    [
        (plain, ["a", "b"], ["a"], "['b']"),
        (named, ["a", "b", "city", "sex"], ["a", "b", "city"], "['sex']"),
        (named, ["a", "b", "city", "sex"], ["b", "city"], "['a', 'sex']"),
    ],
)
def test_predict_names_the_columns_the_model_expects(fit, trained_on, given, missing):
    model = Model(model_fitted=fit(trained_on))
    with pytest.raises(ValueError) as refused:
        model.predict(FRAME[given])
    message = str(refused.value)
    assert f"The model expects the columns {missing}" in message
    assert "keeps its target, predictions and protected attribute apart from its features" in message
    assert f"Fit the model on the dataset's features {given}" in message


@pytest.mark.parametrize("model, data", [
    (named(["a", "city"]), FRAME[["a", "city", "b"]]),  # a column the model never saw: its own business
    (LogisticRegression().fit(FRAME[["a", "b"]].to_numpy(), FRAME["y"]), FRAME[["a", "b"]]),  # no names recorded
    (LogisticRegression().fit(FRAME[["a", "b"]], FRAME["y"]), FRAME[["a", "b"]].to_numpy()),  # an array in
    (LogisticRegression().fit(FRAME[["a", "b"]], FRAME["y"]), pd.DataFrame(FRAME[["a", "b"]].to_numpy())),
])
def test_models_with_their_columns_present_or_unrecorded_predict(model, data):
    assert len(Model(model_fitted=model).predict(data)) == len(FRAME)


def test_a_dataset_names_the_role_of_each_column_its_features_lack():
    bias = BiasParams("sex", "m", "f", 1, 0)
    dataset = BiasDatasetBuilder.dataset(FRAME, label="y", cat_col=["city", "sex", "y"], bias_params=bias)
    with pytest.raises(ValueError, match=r"expects the columns \['sex', 'y'\].*'sex' is the protected attribute, "
                                         r"'y' is the target, which the dataset keeps apart"):
        check_model_for_dataset(Model(model_fitted=named(["a", "b", "city", "sex", "y"])), dataset)
    simple = SimpleDatasetBuilder.dataset(FRAME.drop(columns="sex"), label="y", cat_col=["city", "y"])
    check_model_for_dataset(Model(model_fitted=named(["a", "b", "city"])), simple)
    check_model_for_dataset(None, simple)


@pytest.mark.parametrize("model, data, dtype", [
    (Model(model_fitted=named(["a", "city"])), FRAME[["a", "city"]].iloc[:0], np.int64),
    (Model(model_fitted=plain(["a", "b"])), FRAME[["a", "b"]].to_numpy()[:0], np.int64),
    (Model(model_fitted=make_pipeline(OneHotEncoder(), LogisticRegression()).fit(FRAME[["city"]], FRAME["sex"])),
     FRAME[["city"]].iloc[:0], object),
], ids=["named pipeline", "array", "text classes"])
def test_an_empty_split_predicts_nothing_of_the_classes_kind(model, data, dtype):
    # a fitted estimator refuses an input of no rows; an empty split has nothing to predict
    predictions = model.predict(data)
    assert predictions.shape == (0,) and predictions.dtype == dtype
