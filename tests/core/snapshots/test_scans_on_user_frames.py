"""The model-based snapshot scans on a frame as a data scientist has it (text categories with gaps,
a missing number, a protected attribute) and with their own fitted scikit-learn pipeline: each scan runs,
its model's own encoding steps taking the text and the gaps, or refuses before any work with an error
that names the columns and says what to do."""
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from vemo_ostrel.core.biasparams import BiasParams
from vemo_ostrel.core.datasets import BiasDatasetBuilder
from vemo_ostrel.core.models import Model
from vemo_ostrel.core.projects import Project

FEATURES = ["age", "income", "purpose", "region", "owns_home"]
TEXT_BIAS = BiasParams("sex", "male", "female", 1, 0)
CODED_BIAS = BiasParams("sex", 1, 0, 1, 0)


def loan_frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": rng.integers(18, 70, n).astype(float),
        "income": rng.normal(40000, 9000, n).round(),
        "purpose": rng.choice(["car", "home", "education"], n).astype(object),
        "region": rng.choice(["east", "west"], n),
        "owns_home": (rng.random(n) < 0.4).astype(int),
        "sex": rng.choice(["male", "female"], n),
    })
    frame.loc[rng.random(n) < 0.05, "age"] = np.nan
    frame.loc[rng.random(n) < 0.05, "purpose"] = None
    frame["target"] = ((frame["income"] > 40000) ^ (rng.random(n) < 0.2)).astype(int)
    return frame


def coded(frame):
    """The frame as the clustering scans take it: categories as integer codes, gaps filled."""
    frame = frame.copy()
    frame["age"] = frame["age"].fillna(frame["age"].median())
    for column in ("purpose", "region"):
        frame[column] = frame[column].fillna("none").astype("category").cat.codes
    frame["sex"] = (frame["sex"] == "male").astype(int)
    return frame


def users_pipeline(frame, columns):
    """A pipeline of the user's own: it imputes and one-hot encodes its columns, picked by name."""
    text = [c for c in ("purpose", "region", "sex") if c in columns and frame[c].dtype == object]
    numbers = [c for c in columns if c not in text]
    encode = ColumnTransformer([
        ("numbers", SimpleImputer(), numbers),
        ("text", make_pipeline(SimpleImputer(strategy="most_frequent"), OneHotEncoder(handle_unknown="ignore")), text),
    ])
    return make_pipeline(encode, LogisticRegression(max_iter=5000)).fit(frame[columns], frame["target"])


def snapshot_of(frame, model, bias, name="loans"):
    def dataset(data):
        return BiasDatasetBuilder.dataset(data, label="target", cat_col=["purpose", "region", "sex", "target"],
                                          bias_params=bias)

    return Project("user frames").snapshots.create(name=name, dataset=dataset(frame),
                                                   comparison_dataset=dataset(frame.sample(frac=1, random_state=1)),
                                                   model=Model(model_fitted=model), bias_params=bias)


@pytest.fixture(scope="module")
def frame():
    return loan_frame()


CLUSTERING_SCANS = [
    ("scan_leakage", lambda s: s.scan_leakage(), "['purpose', 'region', 'sex']"),
    ("scan_target_leakage_comparison", lambda s: s.scan_target_leakage_comparison(), "['purpose', 'region']"),
    ("scan_bias_sources", lambda s: s.scan_bias_sources(), "['purpose', 'region']"),
    ("scan_bias_sources", lambda s: s.scan_bias_sources(auto=True), "['purpose', 'region', 'sex']"),
]


@pytest.mark.parametrize("with_protected", [True, False])
@pytest.mark.parametrize("name, scan, text", CLUSTERING_SCANS)
def test_clustering_scans_refuse_text_and_gaps_up_front(frame, with_protected, name, scan, text):
    columns = FEATURES + (["sex"] if with_protected else [])
    snapshot = snapshot_of(frame, users_pipeline(frame, columns), TEXT_BIAS)
    with pytest.raises(ValueError) as refused:
        scan(snapshot)
    message = str(refused.value)
    assert message.startswith(name) and f"the text columns {text}" in message
    assert "missing or infinite values in ['age']" in message and "Encode text columns as numbers" in message
    assert snapshot.get_all_scans() == []  # refused before the scan was announced


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_accuracy_metrics_rca(),
    lambda s: s.scan_bias_metrics_rca(),
    lambda s: s.scan_leakage(),
    lambda s: s.scan_bias_sources(),
], ids=["accuracy root cause", "bias root cause", "leakage", "bias sources"])
def test_a_model_trained_with_the_protected_column_is_refused_up_front(frame, scan):
    # coded data, so that only the model stands in the way
    data = coded(frame)
    snapshot = snapshot_of(data, users_pipeline(data, FEATURES + ["sex"]), CODED_BIAS)
    with pytest.raises(ValueError, match=r"expects the columns \['sex'\].*'sex' is the protected attribute, which "
                                         r"the dataset keeps apart from its features.*Fit the model on the "
                                         r"dataset's features \['age', 'income', 'purpose', 'region', 'owns_home'\]"):
        scan(snapshot)
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_accuracy_metrics(thresholds={"accuracy": (0.9, 1.0)}),
    lambda s: s.scan_bias_metrics(thresholds=None),
], ids=["accuracy", "bias"])
def test_metric_scans_name_the_protected_column_a_model_expects(frame, scan):
    snapshot = snapshot_of(frame, users_pipeline(frame, FEATURES + ["sex"]), TEXT_BIAS)
    with pytest.raises(ValueError, match=r"expects the columns \['sex'\].*'sex' is the protected attribute"):
        scan(snapshot)


@pytest.mark.parametrize("scan, issue", [
    (lambda s: s.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.85, 1.0)}), "accuracy_RCA_below_threshold"),
    (lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"],
                                       thresholds={"demographic_parity": (-1.0, 0.05)}),
     "demographic_parity_RCA_above_threshold"),
], ids=["accuracy", "bias"])
def test_root_cause_scans_run_the_users_pipeline_on_text_and_gaps(frame, scan, issue):
    snapshot = snapshot_of(frame, users_pipeline(frame, FEATURES), TEXT_BIAS)
    segments, issues, aggregates = scan(snapshot)
    assert issue in set(aggregates["name"]) and len(segments) > 1
    assert set(issues["name"]) <= set(aggregates["name"])
    assert all(rule == "all" or any(f"`{feature}`" in rule for feature in FEATURES)
               for rule in segments["business_rule"])
    assert snapshot.get_all_scans()[-1].status.name == "COMPLETED"


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_leakage(),
    lambda s: s.scan_target_leakage_comparison(),
    lambda s: s.scan_bias_sources(),
    lambda s: s.scan_bias_sources(auto=True),
], ids=["leakage", "target leakage comparison", "bias sources", "bias sources auto"])
def test_clustering_scans_run_the_users_pipeline_on_coded_data(frame, scan):
    data = coded(frame)
    # the user's pipeline picks its columns by name, on the rows of every segment too
    snapshot = snapshot_of(data, users_pipeline(data, FEATURES), CODED_BIAS)
    segments, _, aggregates = scan(snapshot)
    assert len(segments) >= 1 and len(aggregates) >= 1
    assert [scan.status.name for scan in snapshot.get_all_scans()] == ["COMPLETED"]


def test_bias_sources_refuse_more_groups_than_training_rows_up_front():
    data = coded(loan_frame(n=15))
    snapshot = snapshot_of(data, users_pipeline(data, FEATURES), CODED_BIAS, name="fifteen rows")
    rows = snapshot.dataset.number_of_training_samples
    assert rows < 20
    with pytest.raises(ValueError, match=rf"^scan_bias_sources clusters the {rows} training rows into nr_groups=20 "
                                         rf"segments, more than there are rows: pass nr_groups of at most {rows} "):
        snapshot.scan_bias_sources()
    assert snapshot.get_all_scans() == []
    snapshot.scan_bias_sources(nr_groups=3)
    assert [scan.status.name for scan in snapshot.get_all_scans()] == ["COMPLETED"]
