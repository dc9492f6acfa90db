import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from vemo_ostrel.core.utils import _get_sample_data_path, load_sample

CREDIT_COLUMNS = [
    "age",
    "gender",
    "income",
    "employment",
    "housing",
    "credit_history",
    "purpose",
    "loan_amount",
    "duration_months",
    "existing_loans",
    "target",
    "prediction",
]
CUSTOMER_COLUMNS = [
    "customer_age",
    "tenure_months",
    "monthly_spend",
    "overdraft",
    "referral_code",
    "region",
    "plan",
    "late_payment",
    "churned",
    "prediction",
]
SAMPLES = {
    "credit": CREDIT_COLUMNS,
    "credit_drifted": CREDIT_COLUMNS,
    "recommender": ["user_id", "item_id", "recommendation_score", "engagement_score", "timestamp"],
    "recommender_items": ["item_id", "category", "price", "popularity"],
    "embeddings": ["item_id"] + [f"emb_{i:02d}" for i in range(16)],
    "timeseries": ["timestamp", "value", "prediction"],
    "messy": ["record_id", "email", "signup_date", "amount", "quantity", "comment"],
    "customers": CUSTOMER_COLUMNS,
    "customers_later": CUSTOMER_COLUMNS,
}
GENERATOR = Path(__file__).resolve().parents[2] / "tools" / "make_sample_data.py"


@pytest.mark.parametrize("name, columns", SAMPLES.items())
def test_sample_loads_by_name(name, columns):
    frame = load_sample(name)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == columns
    assert 200 <= len(frame) <= 5000


def test_samples_are_small_csv_files():
    files = sorted(_get_sample_data_path().iterdir())
    assert {f.name for f in files} == {f"{name}.csv" for name in SAMPLES}
    assert sum(f.stat().st_size for f in files) < 2_000_000


@pytest.mark.skipif(not GENERATOR.is_file(), reason="generator script is not part of this checkout")
def test_generator_reproduces_the_shipped_files(tmp_path):
    subprocess.run([sys.executable, str(GENERATOR), str(tmp_path)], check=True, capture_output=True)
    for name in SAMPLES:
        assert (tmp_path / f"{name}.csv").read_bytes() == (_get_sample_data_path() / f"{name}.csv").read_bytes(), name


def test_credit_has_modest_bias_against_the_protected_group():
    credit = load_sample("credit")
    assert set(credit["gender"]) == {"female", "male"}
    assert set(credit["target"]) == {0, 1} and set(credit["prediction"]) == {0, 1}
    rates = credit.groupby("gender")["target"].mean()
    assert 0.02 < rates["male"] - rates["female"] < 0.15
    accuracy = (credit["target"] == credit["prediction"]).mean()
    assert 0.7 < accuracy < 0.95


def test_drifted_credit_shares_schema_but_shifts():
    base, drifted = load_sample("credit"), load_sample("credit_drifted")
    assert (base.dtypes == drifted.dtypes).all()
    assert drifted["income"].mean() > 1.1 * base["income"].mean()
    assert drifted["age"].mean() > base["age"].mean() + 3
    poor_share = lambda frame: (frame["credit_history"] == "poor").mean()  # noqa: E731
    assert poor_share(drifted) > poor_share(base) + 0.03


def test_recommender_and_embeddings_refer_to_known_items():
    items = load_sample("recommender_items")
    recommendations = load_sample("recommender")
    embeddings = load_sample("embeddings")
    assert items["item_id"].is_unique
    assert set(recommendations["item_id"]) <= set(items["item_id"])
    assert list(embeddings["item_id"]) == list(items["item_id"])
    assert not recommendations.duplicated(["user_id", "item_id"]).any()
    assert recommendations[["recommendation_score", "engagement_score"]].stack().between(0, 1).all()
    pd.to_datetime(recommendations["timestamp"], format="%Y-%m-%d %H:%M:%S")
    norms = np.linalg.norm(embeddings.filter(like="emb_").to_numpy(), axis=1)
    np.testing.assert_allclose(norms, 1.0, atol=1e-3)


def test_timeseries_is_daily_with_trend():
    series = load_sample("timeseries")
    stamps = pd.to_datetime(series["timestamp"], format="%Y-%m-%d")
    assert (stamps.diff().dropna() == pd.Timedelta(days=1)).all()
    yearly = series.groupby(stamps.dt.year)["value"].mean()
    assert yearly.iloc[-1] > yearly.iloc[0] + 10
    assert np.corrcoef(series["value"], series["prediction"])[0, 1] > 0.8


def test_messy_set_is_messy():
    messy = load_sample("messy")
    text = messy.fillna("")
    uuid = r"^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?4[0-9a-fA-F]{3}-?[89abAB][0-9a-fA-F]{3}-?[0-9a-fA-F]{12}$"
    assert text["record_id"].str.match(uuid).all()
    emails = text["email"].str.match(r"^[^@\s]+@[^@\s]+\.[a-zA-Z]+$")
    assert 0.7 < emails.mean() < 1.0
    date_shapes = text["signup_date"].str.replace(r"\d", "9", regex=True).str.replace(r"[A-Za-z]{3} ", "Mon ", regex=True)
    assert date_shapes.nunique() >= 6
    amounts_numeric = pd.to_numeric(text["amount"], errors="coerce").notna().mean()
    assert 0.2 < amounts_numeric < 0.8
    assert text["amount"].str.contains(",").any() and text["amount"].str.contains(r"[a-z]{3,}").any()
    quantity_kinds = {
        "int": text["quantity"].str.fullmatch(r"\d+").any(),
        "float": text["quantity"].str.fullmatch(r"\d+\.\d+").any(),
        "bool": text["quantity"].isin(["true", "false"]).any(),
        "word": text["quantity"].str.fullmatch(r"[A-Za-z/ ]+").any(),
    }
    assert all(quantity_kinds.values())
    assert text["comment"].str.split().str.len().max() >= 4


def test_customers_carry_the_planted_faults_and_no_others():
    customers, later = load_sample("customers"), load_sample("customers_later")
    table = customers.drop(columns="prediction")
    repeated = table[table.duplicated(keep=False)]
    assert sorted(repeated.groupby(list(table.columns)).size()) == [2, 2, 3]
    missing_or_zero = (table.isna() | (table == 0)).mean()
    assert list(missing_or_zero[missing_or_zero > 0.7].index) == ["overdraft", "referral_code"]
    numeric = table[["customer_age", "tenure_months", "monthly_spend", "overdraft", "referral_code"]]
    z_scores = ((numeric - numeric.mean()) / numeric.std(ddof=0)).abs()
    assert (z_scores > 3).sum().to_dict() == {
        "customer_age": 3, "tenure_months": 0, "monthly_spend": 0, "overdraft": 0, "referral_code": 0
    }
    assert (customers["late_payment"] == customers["churned"]).mean() > 0.97
    for column in ("region", "plan", "late_payment", "churned"):
        assert set(customers[column]) <= set(later[column]), column
    assert set(later["region"]) - set(customers["region"]) == {"Central"}
