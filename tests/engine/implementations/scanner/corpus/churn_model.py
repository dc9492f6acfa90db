"""Churn model: load, clean, engineer features, fit and score a classifier."""
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split

RAW_COLUMNS = ["tenure", "monthly", "total", "contract", "churn"]


def load(path: str) -> pd.DataFrame:
    frame = pd.read_csv(path, usecols=RAW_COLUMNS)
    frame.columns = [c.strip().lower() for c in frame.columns]
    return frame


def clean(frame):
    def to_number(col):
        return pd.to_numeric(frame[col], errors="coerce")

    out = frame.copy()
    for col in ["monthly", "total"]:
        out[col] = to_number(col)
    out = out.dropna().reset_index(drop=True)
    return out


df = pd.DataFrame({
    "tenure": [1, 5, 12, 30, 2, 48],
    "monthly": [20.0, 35.5, 50.0, 80.0, 25.0, 99.0],
    "total": [20.0, 177.5, 600.0, 2400.0, 50.0, 4752.0],
    "contract": ["m", "m", "y", "y", "m", "y"],
    "churn": [1, 0, 0, 0, 1, 0],
})
df = clean(df)
df["ratio"] = df["total"] / df["tenure"]
df: pd.DataFrame = df.assign(long=df["tenure"] > 12)
features = [c for c in df.columns if c not in ("churn", "contract")]
dummies = pd.get_dummies(df["contract"], prefix="contract")
X = pd.concat([df[features], dummies], axis=1)
y = df["churn"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5, random_state=0)

scores = {}
models = {"logit": LogisticRegression(max_iter=200), "forest": RandomForestClassifier(n_estimators=10)}
for name, model in models.items():
    model.fit(X_train, y_train)
    proba = model.predict_proba(X_test)[:, 1]
    scores[name] = roc_auc_score(y_test, proba) if len(set(y_test)) > 1 else float("nan")

total_rows = 0
total_rows += len(X_train)
total_rows += len(
    X_test
)
best, best_score = max(scores.items(), key=lambda kv: (not np.isnan(kv[1]), kv[1]))
summary = df.groupby("contract").agg(churn=("churn", "mean"), n=("churn", "size"))
assert len(summary) > 0, summary
print(best, best_score, total_rows); print(summary)
