"""Features and a target with gaps in both; the tested frame is the features alone."""
import numpy as np
import pandas as pd

rng = np.random.default_rng(3)
df = pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120), "target": rng.integers(0, 2, 120) * 1.0})
df.loc[::2, "a"] = np.nan
df.loc[::3, "target"] = np.nan
X = df.drop(columns="target")
