"""Sales pipeline: helpers calling helpers, a closure made per factor, a recursive split, tuple
returns and a fitted classifier."""
import pandas as pd
from sklearn.linear_model import LogisticRegression


def add_ratio(frame):
    out = frame.assign(ratio=frame["price"] / frame["qty"])
    return out


def prepare(frame):
    def double(part):
        return part * 2

    doubled = double(frame)
    return add_ratio(doubled)


def make_scaler(factor):
    def scale(frame):
        return frame * factor

    return scale


def halve(frame, depth):
    if depth == 0:
        return frame
    return halve(frame.iloc[: len(frame) // 2], depth - 1)


def split(frame):
    return frame.iloc[:4], frame.iloc[4:]


raw = pd.DataFrame({"price": [3.0, 5.0, 2.0, 8.0, 1.0, 4.0], "qty": [1.0, 2.0, 1.0, 4.0, 1.0, 2.0]})
prepared = prepare(raw)
for factor in (1, 10):
    scaler = make_scaler(factor)
    scaled = scaler(raw)
smallest = halve(raw, 2)
train, test = split(prepared)
features, labels = train[["price", "qty"]], train["ratio"] > 2.5
model = LogisticRegression()
model.fit(features, labels)
predictions = model.predict(test[["price", "qty"]])
print(len(predictions))
