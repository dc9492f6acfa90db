"""Write the sample data sets shipped in vemo_ostrel/core/sample_data.

Usage: python tools/make_sample_data.py [OUTPUT_DIR]

Every set is drawn from its own fixed-seed NumPy generator, so running the
script twice writes byte-identical files.
"""

from __future__ import annotations

import sys
from functools import reduce
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240611
DEFAULT_OUTPUT = Path(__file__).resolve().parents[1] / "vemo_ostrel" / "core" / "sample_data"


def _rng(stream: int) -> np.random.Generator:
    # One stream per data set: changing one set leaves the others unchanged.
    return np.random.default_rng([SEED, stream])


def _sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


# --------------------------------------------------------------------------- credit

HISTORIES = np.array(["good", "fair", "poor"])
EMPLOYMENTS = np.array(["employed", "self-employed", "unemployed", "retired"])
HOUSINGS = np.array(["own", "rent", "free"])
PURPOSES = np.array(["car", "education", "home", "business", "other"])
DURATIONS = np.array([6, 12, 18, 24, 36, 48, 60])


def _credit(rng: np.random.Generator, n: int, drifted: bool) -> pd.DataFrame:
    female = rng.random(n) < 0.45
    age_shift = 5.0 if drifted else 0.0
    age = np.clip(np.round(19 + age_shift + rng.gamma(4.0, 5.0, n)), 19, 80).astype(int)

    income_mean = 10.72 if drifted else 10.6
    income_sigma = 0.55 if drifted else 0.45
    # Women earn slightly less in this population: a proxy path for the bias.
    income = np.exp(rng.normal(income_mean, income_sigma, n) - 0.08 * female)
    income = np.round(income / 10) * 10

    history_p = [0.45, 0.33, 0.22] if drifted else [0.55, 0.30, 0.15]
    history = rng.choice(HISTORIES, n, p=history_p)
    employment = rng.choice(EMPLOYMENTS, n, p=[0.68, 0.14, 0.10, 0.08])
    employment = np.where((age >= 62) & (rng.random(n) < 0.7), "retired", employment)
    housing = rng.choice(HOUSINGS, n, p=[0.48, 0.42, 0.10])
    purpose_p = [0.22, 0.12, 0.30, 0.21, 0.15] if drifted else [0.32, 0.14, 0.24, 0.12, 0.18]
    purpose = rng.choice(PURPOSES, n, p=purpose_p)
    loan_amount = np.round(np.exp(rng.normal(8.8, 0.6, n)) / 50) * 50
    duration = rng.choice(DURATIONS, n)
    existing_loans = rng.poisson(0.8, n)

    def score(income_coef: float, loan_coef: float) -> np.ndarray:
        return (
            0.9
            + 0.9 * (history == "good")
            - 1.0 * (history == "poor")
            + income_coef * np.log(income / 40_000)
            + loan_coef * np.log(loan_amount / 7_000)
            - 0.015 * (duration - 24)
            - 0.8 * (employment == "unemployed")
            - 0.2 * existing_loans
            + 0.01 * (age - 40)
        )

    # The drifted population repays differently: income matters less, the
    # size of the loan more (concept drift).
    true_score = score(0.1, -0.8) if drifted else score(0.5, -0.35)
    direct_bias = -0.5 * female
    target = (rng.random(n) < _sigmoid(2.0 * (true_score - 0.35) + direct_bias)).astype(int)

    # The model was trained on the original population and leans a little
    # further against women than the data does.
    model_score = 2.0 * (score(0.5, -0.35) - 0.35) - 0.3 * female + rng.normal(0.0, 0.5, n)
    prediction = (model_score > 0.0).astype(int)

    return pd.DataFrame(
        {
            "age": age,
            "gender": np.where(female, "female", "male"),
            "income": income.astype(int),
            "employment": employment,
            "housing": housing,
            "credit_history": history,
            "purpose": purpose,
            "loan_amount": loan_amount.astype(int),
            "duration_months": duration,
            "existing_loans": existing_loans,
            "target": target,
            "prediction": prediction,
        }
    )


# --------------------------------------------------------------------------- recommender

CATEGORIES = np.array(["books", "music", "movies", "games", "electronics"])
N_USERS = 200
N_ITEMS = 300
TOP_K = 10
N_COMPONENTS = 16


def _ids(prefix: str, count: int) -> np.ndarray:
    return np.char.add(prefix, np.char.zfill(np.arange(1, count + 1).astype(str), 4))


def _items(rng: np.random.Generator) -> tuple[pd.DataFrame, np.ndarray]:
    category_index = rng.integers(0, len(CATEGORIES), N_ITEMS)
    centres = rng.normal(0.0, 1.0, (len(CATEGORIES), N_COMPONENTS))
    factors = centres[category_index] + rng.normal(0.0, 0.45, (N_ITEMS, N_COMPONENTS))
    base_price = np.array([12.0, 9.0, 15.0, 40.0, 120.0])[category_index]
    price = np.round(base_price * np.exp(rng.normal(0.0, 0.4, N_ITEMS)), 2)
    popularity = np.round(rng.beta(1.2, 4.0, N_ITEMS), 4)
    items = pd.DataFrame(
        {
            "item_id": _ids("i", N_ITEMS),
            "category": CATEGORIES[category_index],
            "price": price,
            "popularity": popularity,
        }
    )
    return items, factors


def _recommendations(rng: np.random.Generator, items: pd.DataFrame, factors: np.ndarray) -> pd.DataFrame:
    user_factors = rng.normal(0.0, 1.0, (N_USERS, N_COMPONENTS)) / np.sqrt(N_COMPONENTS)
    affinity = user_factors @ factors.T  # users x items

    # Top-k with the Gumbel trick: the recommender favours popular items and
    # what it thinks the user likes, without looking at every user alike.
    logits = 2.0 * affinity + np.log(items["popularity"].to_numpy() + 1e-3)
    keys = logits + rng.gumbel(0.0, 1.0, logits.shape)
    chosen = np.argsort(-keys, axis=1)[:, :TOP_K]
    rows = np.repeat(np.arange(N_USERS), TOP_K)
    cols = chosen.ravel()

    true_affinity = affinity[rows, cols]
    recommendation_score = np.round(_sigmoid(keys[rows, cols] - 2.0), 4)
    engaged = rng.random(rows.size) < _sigmoid(2.5 * true_affinity - 0.3)
    engagement_score = np.where(
        engaged, np.clip(np.round(_sigmoid(true_affinity + rng.normal(0.0, 0.5, rows.size)), 4), 0.0, 1.0), 0.0
    )
    start = np.datetime64("2024-03-01T00:00:00")
    offsets = rng.integers(0, 30 * 24 * 3600, rows.size).astype("timedelta64[s]")
    timestamp = pd.to_datetime(start + offsets).strftime("%Y-%m-%d %H:%M:%S")

    frame = pd.DataFrame(
        {
            "user_id": _ids("u", N_USERS)[rows],
            "item_id": items["item_id"].to_numpy()[cols],
            "recommendation_score": recommendation_score,
            "engagement_score": engagement_score,
            "timestamp": timestamp,
        }
    )
    return frame.sort_values(["user_id", "recommendation_score"], ascending=[True, False], kind="stable").reset_index(
        drop=True
    )


def _embeddings(items: pd.DataFrame, factors: np.ndarray) -> pd.DataFrame:
    unit = factors / np.linalg.norm(factors, axis=1, keepdims=True)
    frame = pd.DataFrame(np.round(unit, 5), columns=[f"emb_{i:02d}" for i in range(N_COMPONENTS)])
    frame.insert(0, "item_id", items["item_id"].to_numpy())
    return frame


# --------------------------------------------------------------------------- time series


def _timeseries(rng: np.random.Generator) -> pd.DataFrame:
    days = pd.date_range("2022-01-01", "2023-12-31", freq="D")
    t = np.arange(days.size, dtype=float)
    signal = 100.0 + 0.05 * t + 10.0 * np.sin(2 * np.pi * t / 365.25) + 4.0 * np.sin(2 * np.pi * t / 7.0)
    value = signal + rng.normal(0.0, 2.0, t.size)
    prediction = signal + rng.normal(0.0, 2.5, t.size)
    return pd.DataFrame(
        {
            "timestamp": days.strftime("%Y-%m-%d"),
            "value": np.round(value, 3),
            "prediction": np.round(prediction, 3),
        }
    )


# --------------------------------------------------------------------------- messy

FIRST_NAMES = np.array(["anna", "ben", "chloé", "dmitri", "emma", "farid", "greta", "hiro", "ines", "jamal"])
LAST_NAMES = np.array(["smith", "müller", "garcia", "nguyen", "okafor", "rossi", "tanaka", "novak"])
DOMAINS = np.array(["example.com", "mail.example.org", "test.net", "corp.example"])
BAD_EMAILS = np.array(["n/a", "john.doe@", "@example.com", "anna(at)example.com", "", "not an email"])
# Numeric formats only: month names from strftime would follow the locale.
DATE_FORMATS = ("%Y-%m-%d", "%d/%m/%Y", "%m-%d-%Y", "%Y%m%d", "%Y-%m-%dT%H:%M:%S", "%d.%m.%y")
MONTHS = np.array(["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"])
SUBJECTS = np.array(["The delivery", "Customer service", "The product", "Our order", "The app", "Billing"])
VERBS = np.array(["was", "seemed", "has been", "is", "felt"])
ADJECTIVES = np.array(["late again", "excellent", "confusing", "fine, I guess", "très bien", "broken", "slow"])
ENDINGS = np.array(["", "!", "...", " :(", " - will call back", "?"])
WORD_NUMBERS = np.array(["twelve", "one hundred", "seven", "a few", "zero"])
MIXED_WORDS = np.array(["two", "N/A", "none", "TRUE", "3 pcs", "?"])
HEX = np.array([f"{i:02x}" for i in range(256)])


def _uuid4_texts(rng: np.random.Generator, n: int) -> pd.Series:
    raw = rng.integers(0, 256, (n, 16), dtype=np.uint8)
    raw[:, 6] = (raw[:, 6] & 0x0F) | 0x40  # version 4
    raw[:, 8] = (raw[:, 8] & 0x3F) | 0x80  # RFC 4122 variant
    digits = pd.Series(reduce(np.char.add, HEX[raw].T))
    return (
        digits.str[0:8] + "-" + digits.str[8:12] + "-" + digits.str[12:16] + "-" + digits.str[16:20] + "-" + digits.str[20:32]
    )


def _messy(rng: np.random.Generator, n: int = 500) -> pd.DataFrame:
    record_id = _uuid4_texts(rng, n)
    record_id = record_id.where(rng.random(n) > 0.1, record_id.str.upper())
    record_id = record_id.where(rng.random(n) > 0.05, record_id.str.replace("-", "", regex=False))

    email = pd.Series(
        np.char.add(
            np.char.add(np.char.add(rng.choice(FIRST_NAMES, n), "."), rng.choice(LAST_NAMES, n)),
            np.char.add("@", rng.choice(DOMAINS, n)),
        )
    )
    email = email.where(rng.random(n) > 0.1, pd.Series(rng.choice(BAD_EMAILS, n)))
    email = email.where(rng.random(n) > 0.1, email.str.upper())

    moments = pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 5 * 365 * 24 * 3600, n), unit="s")
    moments = pd.DatetimeIndex(moments)
    spelled = np.char.add(np.char.add(MONTHS[moments.month - 1], " "), moments.strftime("%d, %Y").to_numpy().astype(str))
    which_format = rng.integers(0, len(DATE_FORMATS) + 1, n)
    signup_date = np.select(
        [which_format == i for i in range(len(DATE_FORMATS))],
        [moments.strftime(fmt).to_numpy().astype(str) for fmt in DATE_FORMATS],
        default=spelled,
    )
    signup_date = np.where(rng.random(n) < 0.04, "unknown", signup_date)

    amount = np.round(np.exp(rng.normal(6.5, 1.2, n)), 2)
    cents = np.char.mod("%.2f", amount)
    whole = pd.Series(np.char.mod("%d", np.floor(amount).astype(np.int64)))
    with_commas = whole.str.replace(r"\B(?=(\d{3})+(?!\d))", ",", regex=True).to_numpy().astype(str)
    amount_style = rng.integers(0, 6, n)
    amount_text = np.select(
        [amount_style == 0, amount_style == 1, amount_style == 2, amount_style == 3, amount_style == 4],
        [
            cents,
            np.char.add(with_commas, np.char.add(".", np.char.rpartition(cents, ".")[:, 2])),
            np.char.add("$", with_commas),
            np.char.mod("%.3e", amount),
            np.char.add(cents, " EUR"),
        ],
        default=rng.choice(WORD_NUMBERS, n),
    )

    mixed_style = rng.integers(0, 4, n)
    quantity = np.select(
        [mixed_style == 0, mixed_style == 1, mixed_style == 2],
        [
            rng.integers(0, 50, n).astype(str),
            np.char.mod("%.1f", rng.uniform(0, 50, n)),
            np.where(rng.random(n) < 0.5, "true", "false"),
        ],
        default=rng.choice(MIXED_WORDS, n),
    )

    comment = np.char.add(
        np.char.add(np.char.add(rng.choice(SUBJECTS, n), " "), np.char.add(rng.choice(VERBS, n), " ")),
        np.char.add(rng.choice(ADJECTIVES, n), rng.choice(ENDINGS, n)),
    )
    comment = np.where(rng.random(n) < 0.08, "", comment)

    return pd.DataFrame(
        {
            "record_id": record_id,
            "email": email,
            "signup_date": signup_date,
            "amount": amount_text,
            "quantity": quantity,
            "comment": comment,
        }
    )



# --------------------------------------------------------------------------- customers
# A customer table with known faults planted in it, for the data-quality scans: rows loaded
# twice, a column with gaps, a zero-heavy column, typing slips in the ages and a feature that
# leaks the target; its later extract brings a region the first one never showed.

REGIONS = np.array(["North", "South", "East", "West"])
PLANS = np.array(["basic", "plus", "premium"])


def _customers(rng: np.random.Generator, n: int, regions: np.ndarray) -> pd.DataFrame:
    churned = (rng.random(n) < 0.38).astype(int)
    # set once the customer has left, bar a few clerical slips
    late_payment = np.where(rng.random(n) < 0.02, 1 - churned, churned)
    referral = rng.integers(1000, 10000, n).astype(float)
    referral[rng.random(n) < 0.75] = np.nan
    overdraft = np.where(rng.random(n) < 0.78, 0.0, rng.uniform(150, 250, n).round(2))
    prediction = np.where(rng.random(n) < 0.15, 1 - churned, churned)
    return pd.DataFrame(
        {
            "customer_age": rng.integers(20, 71, n),
            "tenure_months": rng.integers(1, 121, n),
            "monthly_spend": rng.uniform(20, 200, n).round(2),
            "overdraft": overdraft,
            "referral_code": referral,
            "region": rng.choice(regions, n),
            "plan": rng.choice(PLANS, n),
            "late_payment": late_payment,
            "churned": churned,
            "prediction": prediction,
        }
    )


def _faulty_customers(rng: np.random.Generator) -> pd.DataFrame:
    base = _customers(rng, 600, REGIONS)
    base.loc[[11, 12, 13], "customer_age"] = [190, 205, 230]
    with_code = base.index[base["referral_code"].notna() & (base.index > 20)]
    # three customers loaded twice, the first of them three times
    copies = base.loc[[with_code[0], with_code[0], with_code[1], with_code[2]]]
    return pd.concat([base, copies], ignore_index=True)


# --------------------------------------------------------------------------- main


def build() -> dict[str, pd.DataFrame]:
    items, factors = _items(_rng(3))
    return {
        "credit": _credit(_rng(1), 2000, drifted=False),
        "credit_drifted": _credit(_rng(2), 1500, drifted=True),
        "recommender_items": items,
        "recommender": _recommendations(_rng(4), items, factors),
        "embeddings": _embeddings(items, factors),
        "timeseries": _timeseries(_rng(5)),
        "messy": _messy(_rng(6)),
        "customers": _faulty_customers(_rng(7)),
        "customers_later": _customers(_rng(8), 300, np.append(REGIONS, "Central")),
    }


def write(output: Path) -> list[Path]:
    output.mkdir(parents=True, exist_ok=True)
    written = []
    for name, frame in build().items():
        path = output / f"{name}.csv"
        frame.to_csv(path, index=False, lineterminator="\n", encoding="utf-8")
        written.append(path)
    return written


def main(argv: list[str]) -> int:
    output = Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    for path in write(output):
        print(f"{path} ({path.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
