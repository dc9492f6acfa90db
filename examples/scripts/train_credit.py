"""Train a credit-default classifier on the bundled credit sample."""
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

from vemo_ostrel.core.utils import load_sample

NUMERIC = ["age", "income", "loan_amount", "duration_months", "existing_loans"]


def add_features(frame):
    out = frame.copy()
    out["loan_to_income"] = out["loan_amount"] / out["income"]
    out["long_loan"] = (out["duration_months"] > 24).astype(int)
    return out


credit = load_sample("credit")
credit = credit.dropna()
features = add_features(credit)
X = features[NUMERIC + ["loan_to_income", "long_loan"]]
y = features["target"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
model = LogisticRegression(max_iter=1000)
model.fit(X_train, y_train)
predictions = model.predict(X_test)
accuracy = float((predictions == y_test).mean())
print(f"accuracy {accuracy:.3f}")
