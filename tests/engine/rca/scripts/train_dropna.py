"""A held-out training script whose data passes df -> df.dropna() -> X before the model."""
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(0)
df = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200), "label": rng.integers(0, 2, 200)})
df.loc[::9, "a"] = np.nan
clean = df.dropna()
X = clean[["a", "b"]]
y = clean["label"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
model.predict(X_test)
