"""A home-made threshold classifier declared as a dataclass, used on a scored frame."""
from dataclasses import dataclass

import pandas as pd


@dataclass
class ThresholdModel:
    cut: float = 0.5

    def fit(self, x, y):
        return self

    def predict(self, x):
        return x["score"] > self.cut


frame = pd.DataFrame({"score": [0.2, 0.9]})
model = ThresholdModel()
flags = model.predict(frame)
finished = True
